#pragma once

// The device id: made once per device from the host name (when the built-in switch
// "allow-hostname-as-id" is "Y") or from a network interface's hardware address, then kept in
// `Config`; and the key-confirmation flags of the same record. Any thread may call these.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/platform/network_interfaces.h"

namespace trov_common::config {

// A new id, none when no source yields one.
std::optional<std::string> generate_device_id();
// The id made from the first qualifying interface address, none when none qualifies.
std::optional<std::string> mac_based_device_id();
// The number made from the first qualifying entry of `addresses`: a 6-byte address that is
// neither loopback nor all zeros, its bytes 2 to 5 read big-endian with the top 3 bits cleared.
std::optional<std::uint32_t> id_number_from_addresses(
    const std::vector<platform::LinkLayerAddress>& addresses);

// The current id; generated and stored first when empty; empty when none can be generated.
std::string device_id();
// The current id, or `fallback` when it is empty (nothing is generated).
std::string device_id_or(const std::string& fallback);
// Sets the id and saves Config when it changed.
void store_device_id(const std::string& id);

bool is_key_confirmed();
// Sets key_confirmed (false also empties keys_confirmed) and saves when it changed.
void store_key_confirmed(bool confirmed);

// Replaces the interface list and the host name (empty functions restore the system's).
void SetDeviceIdSourcesForTesting(
    std::function<Result<std::vector<platform::LinkLayerAddress>>()> addresses,
    std::function<Result<std::string>()> host_name);

}  // namespace trov_common::config
