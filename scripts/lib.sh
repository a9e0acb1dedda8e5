# Shared set-up for scripts/run and scripts/test. Sourced, not run.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 4)

# Installs whatever scripts/packages.txt lists and dpkg does not have yet.
ensure_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done <"$repo_root/scripts/packages.txt"
  if [[ ${#missing[@]} -eq 0 ]]; then
    stop_test_peer_services
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Run this script as root once, or install them with apt-get." >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  stop_test_peer_services
}

# Test peers (proxies, TLS servers) are started by the tests on loopback ports of their own.
# Some of their packages start a system service on install (tinyproxy listens on port 8888 on
# every interface, coturn on 3478); on a machine booted with systemd those services are stopped
# and disabled.
test_peer_services=(tinyproxy.service stunnel4.service coturn.service)
stop_test_peer_services() {
  [[ -d /run/systemd/system && $(id -u) -eq 0 ]] || return 0
  local unit
  for unit in "${test_peer_services[@]}"; do
    if systemctl is-enabled --quiet "$unit" 2>/dev/null || systemctl is-active --quiet "$unit"; then
      echo "Stopping and disabling $unit (a test peer, started by the tests themselves)"
      systemctl disable --now --no-ask-password "$unit" >/dev/null 2>&1 || true
    fi
  done
}

# configure_and_build <preset> [targets...]
configure_and_build() {
  local preset=$1
  shift
  cmake --preset "$preset" -S "$repo_root" >/dev/null
  cmake --build "$repo_root/build/$preset" -j "$jobs" ${1:+--target "$@"}
}
