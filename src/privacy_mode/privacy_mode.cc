/*
 * Keeps one current privacy backend, made on first use by a creator looked up in a registry, and
 * lets a single connection own the privacy mode it switches on. Switching, disabling and direct
 * use all go through lock_current, which creates the backend if needed and hands back the lock to
 * hold while using it. Locks nest in the order current, registry, native override. The backend has
 * no lock of its own and relies on the current one being held.
 */
#include "src/privacy_mode/privacy_mode.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "native/macos_privacy/mac_privacy.h"
#include "src/ui_interface/options_snapshot.h"

namespace corvend_remote::privacy_mode {
namespace {

using trov_common::fail;

constexpr char kOccupied[] = "Privacy occupied by another one.";
constexpr char kNotOwner[] = "Failed to turn off privacy mode that belongs to someone else.";

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, BackendCreator> creators;
};

// Apart from the registry: backends are made while the registry is locked.
struct NativeOverride {
  std::mutex mutex;
  NativePrivacySwitch native;
};

NativeOverride& native_override() {
  // Never destroyed, so it stays usable while other statics are torn down at exit.
  static NativeOverride* const o = new NativeOverride();
  return *o;
}

void register_mac_privacy_backend(Registry& r) {
  r.creators.clear();
  r.creators.emplace(kMacBackendKey, create_mac_privacy_backend);
}

Registry& registry() {
  static Registry* const r = [] {
    auto* made = new Registry();
    register_mac_privacy_backend(*made);
    return made;
  }();
  return *r;
}

NativePrivacySwitch native_switch() {
  NativeOverride& o = native_override();
  std::lock_guard lock(o.mutex);
  if (o.native) return o.native;
  return [](bool on) { return MacSetPrivacyMode(on); };
}

struct Current {
  std::mutex mutex;
  // Tells "not tried yet" from "tried without a result", so a null backend is not made again on
  // every use.
  bool created = false;
  std::unique_ptr<PrivacyModeBackend> backend;
};

Current& current() {
  static Current* const c = new Current();
  return *c;
}

std::unique_ptr<PrivacyModeBackend> init_current_privacy_backend() {
  std::string key = ui_interface::snapshot_option_value("privacy-mode-impl-key");
  if (key != kMacBackendKey) key = kMacBackendKey;
  BackendCreator creator;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.creators.find(key);
    if (it == r.creators.end()) return nullptr;
    // Copied so that the creator runs after the registry is unlocked.
    creator = it->second;
  }
  return creator(key);
}

// Locks the current backend, creating it first when needed.
std::unique_lock<std::mutex> lock_current() {
  Current& c = current();
  std::unique_lock lock(c.mutex);
  if (!c.created) {
    c.backend = init_current_privacy_backend();
    c.created = true;
  }
  return lock;
}

}  // namespace

// The switch is chosen once, here; a later test override does not reach an existing backend.
MacPrivacyModeBackend::MacPrivacyModeBackend(std::string key, NativePrivacySwitch native)
    : key_(std::move(key)), native_(native ? std::move(native) : native_switch()) {}

MacPrivacyModeBackend::~MacPrivacyModeBackend() {
  (void)native_(false);
  owner_conn_id_ = 0;
}

// Forgets the owner whatever the switch reports, unlike disable_for, which keeps it on failure.
void MacPrivacyModeBackend::clear_privacy_state() {
  (void)native_(false);
  owner_conn_id_ = 0;
}

// An owner id of 0 means none, so a connection needs a nonzero id to own the mode. With owner 7, 7
// gets true without a second switch and 9 gets kOccupied.
trov_common::Result<bool> MacPrivacyModeBackend::enable_for(ConnId conn_id) {
  if (conn_id == owner_conn_id_) return true;
  if (owner_conn_id_ != 0) return fail(kOccupied);
  if (!native_(true)) return fail("Failed to turn on privacy mode");
  owner_conn_id_ = conn_id;
  return true;
}

trov_common::Status MacPrivacyModeBackend::disable_for(ConnId conn_id, PrivacyModeState) {
  if (auto allowed = check_disable_allowed(conn_id); !allowed) return allowed;
  if (!native_(false)) return fail("Failed to turn off privacy mode");
  owner_conn_id_ = 0;
  return {};
}

trov_common::Result<bool> MacPrivacyModeBackend::check_enable_allowed(ConnId conn_id) const {
  if (conn_id == owner_conn_id_) return true;
  if (owner_conn_id_ != 0) return fail(kOccupied);
  return false;
}

// An id of 0 may turn off any connection's mode: with owner 7, both 7 and 0 pass and 9 gets
// kNotOwner.
trov_common::Status MacPrivacyModeBackend::check_disable_allowed(ConnId conn_id) const {
  if (conn_id != owner_conn_id_ && conn_id != 0 && owner_conn_id_ != 0) return fail(kNotOwner);
  return {};
}

std::unique_ptr<PrivacyModeBackend> create_mac_privacy_backend(const std::string& key) {
  return std::make_unique<MacPrivacyModeBackend>(key);
}

void register_privacy_backend(std::string key, BackendCreator creator) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.creators.insert_or_assign(std::move(key), std::move(creator));
}

void switch_privacy_backend(std::string_view key) {
  auto lock = lock_current();
  Current& c = current();
  if (c.backend && c.backend->backend_key() == key) return;
  Registry& r = registry();
  std::lock_guard registry_lock(r.mutex);
  auto it = r.creators.find(std::string(key));
  if (it == r.creators.end()) return;
  // Runs with the current and registry locks held, so a creator must not call back into functions
  // here that take them.
  std::unique_ptr<PrivacyModeBackend> made = it->second(std::string(key));
  c.backend.reset();  // the old one turns its privacy mode off
  c.backend = std::move(made);
}

std::optional<trov_common::Status> disable_current_privacy_backend(ConnId conn_id,
                                                                   PrivacyModeState state) {
  auto lock = lock_current();
  Current& c = current();
  if (!c.backend) return std::nullopt;
  return c.backend->disable_for(conn_id, state);
}

// The callback must not call a function that locks the current backend again, as the mutex is not
// recursive, nor keep the pointer past its return.
void with_current_privacy_backend(const std::function<void(PrivacyModeBackend*)>& use) {
  auto lock = lock_current();
  use(current().backend.get());
}

void ResetPrivacyBackendsForTesting(NativePrivacySwitch native) {
  Current& c = current();
  {
    std::lock_guard lock(c.mutex);
    // The old backend turns off through the switch it was built with, before the new one is set.
    c.backend.reset();
    c.created = false;
  }
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    register_mac_privacy_backend(r);
  }
  NativeOverride& o = native_override();
  std::lock_guard lock(o.mutex);
  o.native = std::move(native);
}

}  // namespace corvend_remote::privacy_mode
