#!/bin/sh
# Swaps the staged application bundle in as one transaction. Run as root by /bin/bash in a
# process group of its own, so it outlives the service it stops. Every exit before the commit
# runs the rollback; every message goes to the log in the work folder.
# Functions reached only by name (wait_for's conditions, the exit trap) look unreachable:
# shellcheck disable=SC2317

PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH

agent_plist='{{agent_plist}}'
agent_label='{{agent_label}}'
app_name='{{app_name}}'
daemon_label='{{daemon_label}}'
daemon_plist='{{daemon_plist}}'
work_dir='{{work_dir}}'
app_path='{{app_path}}'
daemon_plist_backup='{{daemon_plist_backup}}'
agent_plist_backup='{{agent_plist_backup}}'
staged_app='{{staged_app}}'

log_file="$work_dir/corvend_remote_root_update.log"
plist_writer_log="$work_dir/write-plists.log"
second_stage="$work_dir/staged.app"
backup_app="$app_path.bak"
failed_app="$app_path.failed-update"
failure_marker=/var/root/.corvend-remote-update_failed
daemon_socket="/tmp/$app_name-service/ipc_service"

rollback_done=0
bundle_swapped=0
stopping_loginwindow_asid=
stopping_agent_pids=
agent_pids=
daemon_pid=
stopping_daemon_pid=
gui_uids=

log() {
  echo "$1" >> "$log_file"
}

fail() {
  log "$1"
  exit 1
}

# The uids of the graphical sessions, one a line; the installer passes them as a bare list.
session_uids() {
  for su_uid in {{gui_uids}}; do
    echo "$su_uid"
  done
}

agent_socket() {
  echo "/tmp/$app_name-$1/ipc"
}

pid_alive() {
  kill -0 "$1" 2>/dev/null
}

process_command() {
  ps -o command= -p "$1" 2>/dev/null
}

has_word() {
  printf '%s\n' "$1" | grep -Eq -- "(^|[[:space:]])$2([[:space:]]|\$)"
}

named_processes() {
  pgrep -u "$1" -x -- "$app_name" 2>/dev/null
}

# Waits up to 30 passes for $1; a pass that sees it sleeps 2 s and must then see $2. A pass
# that fails runs $3 (if given) and sleeps 1 s.
wait_for() {
  for wf_pass in $(seq 1 30); do
    : "$wf_pass"
    if "$1"; then
      sleep 2
      if "$2"; then
        return 0
      fi
    fi
    if [ -n "$3" ]; then
      "$3"
    fi
    sleep 1
  done
  return 1
}

agent_command_matches() {
  case "$1" in
    *"$app_path/Contents/MacOS/$app_name"*) has_word "$1" --server ;;
    *) return 1 ;;
  esac
}

agent_process_matches() {
  am_uid=$(ps -o uid= -p "$2" 2>/dev/null | tr -d ' ')
  [ "$am_uid" = "$1" ] || return 1
  am_cmd=$(process_command "$2") || return 1
  agent_command_matches "$am_cmd"
}

find_agent_pid() {
  for fa_pid in $(named_processes "$1"); do
    fa_cmd=$(process_command "$fa_pid") || continue
    if agent_command_matches "$fa_cmd"; then
      echo "$fa_pid"
      return 0
    fi
  done
  return 1
}

launchd_agent_pid() {
  la_out=$(launchctl print "gui/$1/$agent_label" 2>/dev/null) ||
    la_out=$(launchctl print "user/$1/$agent_label" 2>/dev/null) || return 1
  printf '%s\n' "$la_out" | grep -q 'state = running' || return 1
  la_pid=$(printf '%s\n' "$la_out" | awk '/^[[:space:]]*pid = [0-9]+/ { print $3; exit }')
  [ -n "$la_pid" ] || return 1
  echo "$la_pid"
}

agent_pid_for_uid() {
  if [ "$1" = 0 ]; then
    find_agent_pid 0
  else
    launchd_agent_pid "$1"
  fi
}

loginwindow_asid() {
  lw_asid=$(launchctl print user/0 2>/dev/null |
    awk '/asid = [0-9]/ { print $3; exit }')
  case "$lw_asid" in
    '' | *[!0-9]*) return 1 ;;
  esac
  echo "$lw_asid"
}

bootstrap_agent() {
  if [ "$1" != 0 ]; then
    launchctl bootstrap "gui/$1" "$agent_plist" 2>/dev/null ||
      launchctl bootstrap "user/$1" "$agent_plist" 2>/dev/null ||
      launchctl load -w "$agent_plist" 2>/dev/null
  else
    launchctl load -w -S LoginWindow "$agent_plist" 2>/dev/null ||
      launchctl load -w "$agent_plist" 2>/dev/null
  fi
}

bootstrap_agents() {
  for ba_uid in $(session_uids); do
    bootstrap_agent "$ba_uid" || return 1
  done
  return 0
}

bootout_agents() {
  for bo_uid in $(session_uids); do
    if [ "$bo_uid" != 0 ]; then
      launchctl bootout "gui/$bo_uid/$agent_label" >/dev/null 2>&1 || true
      launchctl bootout "user/$bo_uid/$agent_label" >/dev/null 2>&1 || true
    else
      launchctl unload -w -S LoginWindow "$agent_plist" >/dev/null 2>&1 || true
      stopping_loginwindow_asid=$(loginwindow_asid) || stopping_loginwindow_asid=
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl bootout "login/$stopping_loginwindow_asid/$agent_label" >/dev/null 2>&1 || true
      fi
      launchctl bootout "user/0/$agent_label" >/dev/null 2>&1 || true
      launchctl bootout "system/$agent_label" >/dev/null 2>&1 || true
      launchctl unload -w "$agent_plist" >/dev/null 2>&1 || true
    fi
  done
}

capture_stopping_agent_pids() {
  stopping_agent_pids=
  for cs_uid in $(session_uids); do
    for cs_pid in $(named_processes "$cs_uid"); do
      if agent_process_matches "$cs_uid" "$cs_pid"; then
        stopping_agent_pids="$stopping_agent_pids $cs_pid"
      fi
    done
  done
}

terminate_agent_processes() {
  for ta_uid in $(session_uids); do
    for ta_pid in $(named_processes "$ta_uid"); do
      if agent_process_matches "$ta_uid" "$ta_pid"; then
        kill -9 "$ta_pid" 2>/dev/null || true
      fi
    done
  done
}

bundle_process_pids() {
  for bp_pid in $(named_processes "$1"); do
    bp_cmd=$(process_command "$bp_pid") || continue
    case "$bp_cmd" in
      *"$app_path/"*) echo "$bp_pid" ;;
    esac
  done
}

terminate_user_bundle_processes() {
  for tb_uid in $(session_uids); do
    for tb_pid in $(bundle_process_pids "$tb_uid"); do
      kill -9 "$tb_pid" 2>/dev/null || true
    done
  done
}

user_bundle_processes_absent() {
  for ub_uid in $(session_uids); do
    if [ -n "$(bundle_process_pids "$ub_uid")" ]; then
      return 1
    fi
  done
  return 0
}

stop_user_bundle_processes() {
  terminate_user_bundle_processes
  wait_for user_bundle_processes_absent user_bundle_processes_absent \
    terminate_user_bundle_processes
}

window_open() {
  for wo_pid in $(bundle_process_pids "$1"); do
    wo_cmd=$(process_command "$wo_pid") || continue
    if ! has_word "$wo_cmd" --server && ! has_word "$wo_cmd" --service &&
      ! has_word "$wo_cmd" --update; then
      return 0
    fi
  done
  return 1
}

agent_jobs_absent() {
  for aj_uid in $(session_uids); do
    if [ "$aj_uid" != 0 ]; then
      if launchctl print "gui/$aj_uid/$agent_label" >/dev/null 2>&1 ||
        launchctl print "user/$aj_uid/$agent_label" >/dev/null 2>&1; then
        return 1
      fi
    else
      if launchctl print "system/$agent_label" >/dev/null 2>&1 ||
        launchctl print "user/0/$agent_label" >/dev/null 2>&1; then
        return 1
      fi
      if [ -n "$stopping_loginwindow_asid" ] &&
        launchctl print "login/$stopping_loginwindow_asid/$agent_label" >/dev/null 2>&1; then
        return 1
      fi
    fi
    if find_agent_pid "$aj_uid" >/dev/null; then
      return 1
    fi
  done
  return 0
}

captured_agent_pids_gone() {
  for cg_pid in $stopping_agent_pids; do
    if pid_alive "$cg_pid"; then
      return 1
    fi
  done
  return 0
}

agents_stopped() {
  captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
  bootout_agents
  terminate_agent_processes
  wait_for agents_stopped agents_stopped terminate_agent_processes
}

capture_agent_snapshot() {
  agent_pids=
  for sn_uid in $(session_uids); do
    sn_pid=$(agent_pid_for_uid "$sn_uid") || return 1
    [ -S "$(agent_socket "$sn_uid")" ] || return 1
    pid_alive "$sn_pid" || return 1
    agent_process_matches "$sn_uid" "$sn_pid" || return 1
    agent_pids="$agent_pids $sn_uid:$sn_pid"
  done
  return 0
}

agent_snapshot_stable() {
  for ss_pair in $agent_pids; do
    ss_uid=${ss_pair%%:*}
    ss_pid=${ss_pair#*:}
    ss_now=$(agent_pid_for_uid "$ss_uid") || return 1
    [ "$ss_now" = "$ss_pid" ] || return 1
    [ -S "$(agent_socket "$ss_uid")" ] || return 1
    pid_alive "$ss_pid" || return 1
    agent_process_matches "$ss_uid" "$ss_pid" || return 1
  done
  return 0
}

agent_ready() {
  wait_for capture_agent_snapshot agent_snapshot_stable ""
}

# The pid launchctl shows for the daemon job while it is running.
daemon_job_pid() {
  dj_out=$(launchctl print "system/$daemon_label" 2>/dev/null) || return 1
  printf '%s\n' "$dj_out" | grep -q 'state = running' || return 1
  dj_pid=$(printf '%s\n' "$dj_out" | awk '/^[[:space:]]*pid = [0-9]+/ { print $3; exit }')
  [ -n "$dj_pid" ] || return 1
  echo "$dj_pid"
}

daemon_running() {
  daemon_pid=$(daemon_job_pid) || return 1
  [ -S "$daemon_socket" ] || return 1
  pid_alive "$daemon_pid"
}

daemon_snapshot_stable() {
  [ -n "$daemon_pid" ] || return 1
  ds_pid=$(daemon_job_pid) || return 1
  [ "$ds_pid" = "$daemon_pid" ] || return 1
  [ -S "$daemon_socket" ] || return 1
  pid_alive "$daemon_pid"
}

daemon_ready() {
  wait_for daemon_running daemon_snapshot_stable ""
}

capture_stopping_daemon_pid() {
  stopping_daemon_pid=$(launchctl print "system/$daemon_label" 2>/dev/null |
    awk '/^[[:space:]]*pid = [0-9]+/ { print $3; exit }')
}

daemon_stopped() {
  if [ -n "$stopping_daemon_pid" ] && pid_alive "$stopping_daemon_pid"; then
    return 1
  fi
  if launchctl print "system/$daemon_label" >/dev/null 2>&1; then
    return 1
  fi
  return 0
}

stop_daemon() {
  capture_stopping_daemon_pid
  launchctl bootout "system/$daemon_label" >/dev/null 2>&1 ||
    launchctl unload -w "$daemon_plist" >/dev/null 2>&1 || true
  wait_for daemon_stopped daemon_stopped "" || return 1
  # A socket the stopped daemon left behind would pass the next daemon's readiness check.
  rm -f -- "$daemon_socket"
}

register_daemon() {
  launchctl load -w "$daemon_plist" 2>/dev/null ||
    launchctl bootstrap system "$daemon_plist" 2>/dev/null
}

write_new_plists() {
  "$app_path/Contents/MacOS/service" --write-plists >"$plist_writer_log" 2>&1 &
  wp_pid=$!
  for wp_poll in $(seq 1 60); do
    : "$wp_poll"
    if ! kill -0 "$wp_pid" 2>/dev/null; then
      wait "$wp_pid"
      return $?
    fi
    sleep 1
  done
  kill -TERM "$wp_pid" 2>/dev/null
  sleep 1
  kill -KILL "$wp_pid" 2>/dev/null
  wait "$wp_pid" 2>/dev/null
  return 124
}

restore_old_bundle() {
  [ "$bundle_swapped" = 1 ] || return 0
  if [ ! -d "$backup_app" ] || [ -L "$backup_app" ]; then
    log "[root-update] CRITICAL: valid application backup is unavailable"
    return 1
  fi
  if [ -e "$app_path" ] || [ -L "$app_path" ]; then
    if [ -e "$failed_app" ] || [ -L "$failed_app" ] || ! mv -- "$app_path" "$failed_app"; then
      log "[root-update] CRITICAL: could not vacate failed bundle safely"
      return 1
    fi
  fi
  if ! mv -- "$backup_app" "$app_path"; then
    log "[root-update] CRITICAL: failed to restore application bundle"
    if [ ! -e "$app_path" ] && [ ! -L "$app_path" ]; then
      mv -- "$failed_app" "$app_path" 2>/dev/null || true
    fi
    return 1
  fi
  rm -rf -- "$failed_app" 2>/dev/null || true
  bundle_swapped=0
  return 0
}

rollback_transaction() {
  if [ "$rollback_done" = 1 ]; then
    return 0
  fi
  rollback_done=1
  rb_failed=0
  stop_daemon || rb_failed=1
  capture_stopping_agent_pids
  stop_agents || rb_failed=1
  restore_old_bundle || rb_failed=1
  cp -- "$daemon_plist_backup" "$daemon_plist" 2>/dev/null || rb_failed=1
  cp -- "$agent_plist_backup" "$agent_plist" 2>/dev/null || rb_failed=1
  touch -- "$failure_marker" 2>/dev/null || rb_failed=1
  register_daemon || rb_failed=1
  daemon_ready || rb_failed=1
  bootstrap_agents || rb_failed=1
  agent_ready || rb_failed=1
  if [ "$rb_failed" = 0 ]; then
    if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
      rb_failed=1
    fi
  fi
  if [ "$rb_failed" = 1 ]; then
    log "[root-update] CRITICAL: rollback restoration failed"
  else
    log "[root-update] Rollback daemon and agents verified healthy"
  fi
}

trap rollback_transaction EXIT

for gu_uid in $(session_uids); do
  if window_open "$gu_uid"; then
    gui_uids="$gui_uids $gu_uid"
  fi
done

capture_agent_snapshot ||
  fail "[root-update] old LaunchAgent readiness check failed before shutdown"
capture_stopping_agent_pids
stop_daemon || fail "[root-update] daemon did not stop before bundle swap"
stop_agents || fail "[root-update] old LaunchAgent did not stop before bundle swap"
stop_user_bundle_processes ||
  fail "[root-update] Corvend Remote GUI process did not stop before bundle swap"

if [ -e "$second_stage" ] || [ -L "$second_stage" ]; then
  fail "[root-update] staged bundle path already exists, aborting"
fi
if ! ditto "$staged_app" "$second_stage" 2>/dev/null; then
  rm -rf -- "$second_stage"
  fail "[root-update] ditto failed, aborting update"
fi
if [ ! -d "$second_stage/Contents/MacOS" ] ||
  [ ! -f "$second_stage/Contents/MacOS/$app_name" ] ||
  [ ! -f "$second_stage/Contents/MacOS/service" ] ||
  [ ! -f "$second_stage/Contents/Info.plist" ]; then
  rm -rf -- "$second_stage"
  fail "[root-update] staged bundle validation failed, aborting"
fi
# Owners and modes from the image must not reach /Applications: a user owning a folder of the
# copy could swap the binary that runs as root below.
if ! chown -R root:wheel -- "$second_stage" || ! chmod -R go-w -- "$second_stage"; then
  rm -rf -- "$second_stage"
  fail "[root-update] staged bundle validation failed, aborting"
fi
if ! mv -- "$app_path" "$backup_app"; then
  rm -rf -- "$second_stage"
  fail "[root-update] backup mv failed, aborting"
fi
bundle_swapped=1
mv -- "$second_stage" "$app_path" || fail "[root-update] replacement mv failed, restoring backup"
if ! chown -R root:wheel -- "$app_path" || ! chmod -R go-w -- "$app_path"; then
  fail "[root-update] chown failed, restoring backup"
fi
xattr -r -d com.apple.quarantine "$app_path" >/dev/null 2>&1 || true
for hd_path in "$app_path" "$app_path/Contents" "$app_path/Contents/MacOS" \
  "$app_path/Contents/MacOS/service" "$app_path/Contents/MacOS/$app_name"; do
  if ! chown root:wheel -- "$hd_path" || ! chmod 755 -- "$hd_path"; then
    fail "[root-update] hardening failed, restoring backup"
  fi
done

if ! write_new_plists; then
  log "[root-update] CRITICAL: new binary failed to write plists"
  cat -- "$plist_writer_log" >>"$log_file" 2>/dev/null
  exit 1
fi
log "[root-update] Plist definitions written by new binary"

register_daemon || fail "[root-update] CRITICAL: daemon reload failed, restoring backup"
daemon_ready || fail "[root-update] CRITICAL: daemon failed readiness check, restoring"
if ! bootstrap_agents || ! agent_ready; then
  fail "[root-update] CRITICAL: agent bootstrap failed, rolling back"
fi
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
  fail "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"
fi

rollback_done=1
bundle_swapped=0
if ! rm -rf -- "$backup_app"; then
  log "[root-update] WARNING: committed update but could not remove backup"
fi
for op_uid in $gui_uids; do
  launchctl asuser "$op_uid" open -a "$app_path" >/dev/null 2>&1 || true
done
log "[root-update] Done!"
rm -rf -- "$work_dir"
exit 0
