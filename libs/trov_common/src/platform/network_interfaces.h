#pragma once

// Link-layer (hardware) addresses of the machine's network interfaces. Any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::platform {

struct LinkLayerAddress {
  std::string interface_name;
  std::vector<std::uint8_t> address;  // as long as the system reports it
  bool loopback = false;

  bool operator==(const LinkLayerAddress&) const = default;
};

// Every link-layer address in the order the system lists its interfaces.
Result<std::vector<LinkLayerAddress>> link_layer_addresses();

}  // namespace trov_common::platform
