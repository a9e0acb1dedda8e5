// The custom-client file's decoder and verifier. The first byte picks the input's role:
// even, the rest is the file's text as found on disk; odd, the rest is a message that is
// signed here with the test key, so the JSON reading and the routing are reached too.
// Either way nothing may change unless the file was applied.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/common/custom_client/custom_client.h"
#include "tests/common/custom_client/test_signing_key.h"

namespace {

namespace common = corvend_remote::common;
namespace config = trov_common::config;

std::map<std::string, config::OptionMap> all_maps() {
  return {{"override", config::override_options().copy()},
          {"default", config::default_options().copy()},
          {"override_local", config::override_local_options().copy()},
          {"default_local", config::default_local_options().copy()},
          {"override_display", config::override_display_options().copy()},
          {"default_display", config::default_display_options().copy()},
          {"builtin", config::builtin_options().copy()},
          {"hard", config::hard_options().copy()}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The fuzz build verifies with the test key; without it nothing here could be applied.
  if (common::custom_client_verification_key() != common::testing::kTestSigningPublicKey) {
    std::abort();
  }
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string name_before = trov_common::paths::app_name_setting();
  const auto maps_before = all_maps();

  bool applied = false;
  if (data[0] & 1) {
    applied =
        common::parse_custom_client_settings(common::testing::signed_custom_client_text(rest));
  } else if (trov_common::is_valid_utf8(rest)) {
    applied = common::parse_custom_client_settings(trov_common::trim_unicode_space(rest));
  }
  if (!applied &&
      (trov_common::paths::app_name_setting() != name_before || all_maps() != maps_before)) {
    std::abort();
  }
  config::ResetOptionMapsForTesting();
  trov_common::paths::set_app_name_setting(name_before);
  return 0;
}
