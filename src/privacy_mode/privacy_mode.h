#pragma once

// Privacy-mode backends: the interface, a registry creating them by key, the one current
// backend, and the backend of this system, which records the owning connection and drives the
// native module. Any thread may call these; backend operations run under the current backend's
// lock (taken before the registry's and before the native state lock) and block for as long as
// the native call takes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"
#include "src/ipc/data/nested_types.h"

namespace corvend_remote::privacy_mode {

using ConnId = std::int32_t;
using ipc::PrivacyModeState;

inline constexpr char kMacBackendKey[] = "privacy_mode_impl_macos";

class PrivacyModeBackend {
 public:
  virtual ~PrivacyModeBackend() = default;
  virtual bool works_asynchronously() const = 0;
  virtual trov_common::Status prepare() = 0;
  virtual void clear_privacy_state() = 0;
  virtual trov_common::Result<bool> enable_for(ConnId conn_id) = 0;
  virtual trov_common::Status disable_for(ConnId conn_id, PrivacyModeState state) = 0;
  virtual ConnId owner_connection() const = 0;
  virtual const std::string& backend_key() const = 0;
  virtual trov_common::Result<bool> check_enable_allowed(ConnId conn_id) const = 0;
  virtual trov_common::Status check_disable_allowed(ConnId conn_id) const = 0;
};

// The native switch the backend drives (MacSetPrivacyMode).
using NativePrivacySwitch = std::function<bool(bool on)>;

class MacPrivacyModeBackend : public PrivacyModeBackend {
 public:
  explicit MacPrivacyModeBackend(std::string key, NativePrivacySwitch native = {});
  // Turns privacy mode off and clears the owner.
  ~MacPrivacyModeBackend() override;

  bool works_asynchronously() const override { return false; }
  trov_common::Status prepare() override { return {}; }
  void clear_privacy_state() override;
  trov_common::Result<bool> enable_for(ConnId conn_id) override;
  trov_common::Status disable_for(ConnId conn_id, PrivacyModeState state) override;
  ConnId owner_connection() const override { return owner_conn_id_; }
  const std::string& backend_key() const override { return key_; }
  trov_common::Result<bool> check_enable_allowed(ConnId conn_id) const override;
  trov_common::Status check_disable_allowed(ConnId conn_id) const override;

 private:
  std::string key_;
  ConnId owner_conn_id_ = 0;
  NativePrivacySwitch native_;
};

using BackendCreator = std::function<std::unique_ptr<PrivacyModeBackend>(const std::string& key)>;

// A new backend of this system with `key` and no owner.
std::unique_ptr<PrivacyModeBackend> create_mac_privacy_backend(const std::string& key);

// Adds or replaces a creator in the registry (only this system's is registered at start).
void register_privacy_backend(std::string key, BackendCreator creator);

// Makes the backend registered under `key` current, unless the current one has that key; the
// old backend is destroyed (which turns its privacy mode off). An unknown key changes nothing.
void switch_privacy_backend(std::string_view key);

// None without a current backend, else the result of its disable_for.
std::optional<trov_common::Status> disable_current_privacy_backend(ConnId conn_id,
                                                                   PrivacyModeState state);

// Runs `use` on the current backend (none: nullptr) under its lock.
void with_current_privacy_backend(const std::function<void(PrivacyModeBackend*)>& use);

// Destroys and forgets the current backend (the next use creates it again), restores the
// registry to its one entry, and makes `native` the switch of this system's backends created
// afterwards (empty: MacSetPrivacyMode).
void ResetPrivacyBackendsForTesting(NativePrivacySwitch native);

}  // namespace corvend_remote::privacy_mode
