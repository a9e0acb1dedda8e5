/*
 * Supplies the device id and the key-confirmed flag on top of the Config record. device_id returns
 * the stored id or else generates one and stores it; generation uses the host name when a built-in
 * option allows it, and otherwise, or when that name cannot be read, a number cut from a hardware
 * address. Both system lookups pass through replaceable functions. Record access goes through
 * read_config and update_config, whose locks are not recursive, so a read has to end before a
 * store begins.
 */
#include "libs/trov_common/src/config/device_id.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/platform/host_name.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common::config";
constexpr std::size_t kHardwareAddressBytes = 6;

// An empty function means that the platform call is used.
struct Sources {
  std::shared_mutex lock;
  std::function<Result<std::vector<platform::LinkLayerAddress>>()> addresses;
  std::function<Result<std::string>()> host_name;
};

Sources& sources() {
  static Sources* s = new Sources();
  return *s;
}

Result<std::vector<platform::LinkLayerAddress>> read_addresses() {
  std::function<Result<std::vector<platform::LinkLayerAddress>>()> fake;
  {
    std::shared_lock guard(sources().lock);
    // Copied out so that the call below runs without the lock, however long it takes.
    fake = sources().addresses;
  }
  return fake ? fake() : platform::link_layer_addresses();
}

Result<std::string> read_host_name() {
  std::function<Result<std::string>()> fake;
  {
    std::shared_lock guard(sources().lock);
    fake = sources().host_name;
  }
  return fake ? fake() : platform::host_name();
}

}  // namespace

// The order of `addresses` decides which entry wins. For 00:1A:FF:3C:4D:5E, byte 2 is masked from
// 0xFF to 0x1F, giving 0x1F3C4D5E, or 524045662. The largest result is 0x1FFFFFFF, 536870911, so
// an id has at most nine digits.
std::optional<std::uint32_t> id_number_from_addresses(
    const std::vector<platform::LinkLayerAddress>& addresses) {
  for (const auto& entry : addresses) {
    const auto& m = entry.address;
    if (entry.loopback || m.size() != kHardwareAddressBytes) continue;
    if (std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; })) continue;
    return (static_cast<std::uint32_t>(m[2] & 0x1F) << 24) |
           (static_cast<std::uint32_t>(m[3]) << 16) | (static_cast<std::uint32_t>(m[4]) << 8) |
           static_cast<std::uint32_t>(m[5]);
  }
  return std::nullopt;
}

std::optional<std::string> mac_based_device_id() {
  auto addresses = read_addresses();
  if (!addresses) return std::nullopt;
  auto number = id_number_from_addresses(*addresses);
  if (!number) return std::nullopt;
  LOG_INFO(kLogTarget, "Generated id {}", *number);
  return std::to_string(*number);
}

std::optional<std::string> generate_device_id() {
  // An unset option compares unequal too, so only an exact "Y" enables the host name.
  if (builtin_options().get("allow-hostname-as-id") != std::optional<std::string>("Y")) {
    return mac_based_device_id();
  }
  auto name = read_host_name();
  if (!name) {
    LOG_WARN(kLogTarget, "Failed to get hostname, \"{}\", fallback to auto id",
             name.error().message);
    return mac_based_device_id();
  }
  // Only spaces are replaced: "My PC 1" becomes "My-PC-1".
  std::replace(name->begin(), name->end(), ' ', '-');
  return std::move(*name);
}

std::string device_id() {
  std::string id;
  // The read lock is released before store_device_id below asks for the write lock; storing from
  // inside this callback would deadlock.
  read_config([&](const Config& c) { id = c.id; });
  if (!id.empty()) return id;
  auto generated = generate_device_id();
  if (!generated) return {};
  store_device_id(*generated);
  return *generated;
}

std::string device_id_or(const std::string& fallback) {
  std::string id;
  read_config([&](const Config& c) { id = c.id; });
  return id.empty() ? fallback : id;
}

void store_device_id(const std::string& id) {
  update_config([&](Config& c) {
    if (c.id == id) return false;
    c.id = id;
    return true;
  });
}

bool is_key_confirmed() {
  bool confirmed = false;
  read_config([&](const Config& c) { confirmed = c.key_confirmed; });
  return confirmed;
}

void store_key_confirmed(bool confirmed) {
  update_config([&](Config& c) {
    if (c.key_confirmed == confirmed) return false;
    c.key_confirmed = confirmed;
    // Cleared in the same update, so the flag and the map reach the file together.
    if (!confirmed) c.keys_confirmed.clear();
    return true;
  });
}

void SetDeviceIdSourcesForTesting(
    std::function<Result<std::vector<platform::LinkLayerAddress>>()> addresses,
    std::function<Result<std::string>()> host_name) {
  // One exclusive lock covers both assignments, so no lookup reads a function while it is being
  // replaced.
  std::unique_lock guard(sources().lock);
  sources().addresses = std::move(addresses);
  sources().host_name = std::move(host_name);
}

}  // namespace trov_common::config
