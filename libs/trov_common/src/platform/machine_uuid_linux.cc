// Stands in for the IOPlatformUUID that ioreg reports on macOS.
#include "libs/trov_common/src/platform/machine_uuid.h"

namespace trov_common::platform {

Result<std::string> read_machine_uuid() {
  return read_first_id_file({"/sys/class/dmi/id/product_uuid", "/etc/machine-id"});
}

}  // namespace trov_common::platform
