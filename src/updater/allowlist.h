#pragma once

// From an update link to the release image's URL, and the allow-list that URL must pass.
// Pure functions (they read TMPDIR); any thread may call them.

#include <optional>
#include <string>
#include <string_view>

namespace corvend_remote::updater {

// The public code host releases come from (a build setting).
std::string_view update_code_host();

struct ReleaseImage {
  std::string version;
  std::string url;
};

// Every "tag" of the link becomes "download"; the version is what follows the last "/".
ReleaseImage release_image_for_link(std::string_view link);

// For a release download URL of the upstream repository on the code host, the temporary folder
// joined with the file name; nullopt for any other URL. The URL is read by libcurl's parser.
std::optional<std::string> allowlisted_download_path(std::string_view url);

// A non-empty name without "/", "\\" or ":" that is one ordinary path component.
bool is_plain_file_name(std::string_view name);

}  // namespace corvend_remote::updater
