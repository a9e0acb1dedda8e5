#include "libs/trov_common/src/config/trusted_devices.h"

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/field_seal.h"

namespace trov_common::config {

void clear_trusted_devices() {
  std::string sealed = encrypt_unless_encrypted("[]", kTrustedDevicesSealLimit, "trusted_devices");
  update_config2([&](Config2& c) {
    c.trusted_devices = sealed;
    return true;
  });
}

}  // namespace trov_common::config
