// Stands in for the platform's main-bundle query: the bundle is found from /proc/self/exe and
// its identifier read from the bundle's XML Info.plist.

#include "src/platform/bundle_identifier.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvend_remote::platform {
namespace {

constexpr std::uintmax_t kMaxInfoPlistBytes = 1 << 20;

}  // namespace

std::optional<std::string> main_bundle_identifier() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto info_plist = enclosing_bundle_info_plist(exe.string());
  if (!info_plist) return std::nullopt;
  auto size = std::filesystem::file_size(*info_plist, ec);
  if (ec || size > kMaxInfoPlistBytes) return std::nullopt;
  std::ifstream in(*info_plist, std::ios::binary);
  if (!in) return std::nullopt;
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bundle_identifier_from_info_plist(xml);
}

}  // namespace corvend_remote::platform
