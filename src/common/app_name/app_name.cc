/*
 * Reads the name setting at each call and compares it exactly, so letter case matters.
 */
#include "src/common/app_name/app_name.h"

#include <string>

#include "libs/trov_common/src/paths/paths.h"

namespace corvend_remote::common {

bool has_custom_app_name() {
  const std::string name = trov_common::paths::app_name_setting();
  return name != "CorvendRemote" && name != "Pallidor";
}

}  // namespace corvend_remote::common
