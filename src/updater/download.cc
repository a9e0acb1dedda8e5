#include "src/updater/download.h"

namespace corvend_remote::updater {

// The release download and the disk-image installer are not part of this build. The link
// lookup never yields a link here, so this is reached only if a link producer is added first.
trov_common::Status download_update(std::string_view /*link*/) {
  return trov_common::fail("[root-update] The update download path is not built");
}

}  // namespace corvend_remote::updater
