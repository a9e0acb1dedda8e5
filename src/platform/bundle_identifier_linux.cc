// Stands in for the platform's main-bundle query: the bundle is found from /proc/self/exe and
// its identifier read from the bundle's XML Info.plist.

#include "src/platform/bundle_identifier.h"

#include <cstddef>
#include <filesystem>
#include <system_error>

#include "libs/trov_common/src/fs/read_file.h"

namespace corvend_remote::platform {
namespace {

// An Info.plist is a few KiB; anything far larger is not one worth reading.
constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

}  // namespace

std::optional<std::string> main_bundle_identifier() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto info_plist = enclosing_bundle_info_plist(exe.string());
  if (!info_plist) return std::nullopt;
  auto xml = trov_common::fs::read_small_file(*info_plist, kMaxInfoPlistBytes);
  if (!xml) return std::nullopt;
  return bundle_identifier_from_info_plist(*xml);
}

}  // namespace corvend_remote::platform
