// An update link becomes an image URL, which the allow-list judges; an accepted URL must be a
// plain release download on the code host whatever the link was.
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/updater/allowlist.h"

namespace {

std::string get(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return "<none>";
  std::string text(raw);
  curl_free(raw);
  return text;
}

void check_accepted(const std::string& text) {
  using corvend_remote::updater::allowlisted_download_path;
  using corvend_remote::updater::is_plain_file_name;
  const auto path = allowlisted_download_path(text);
  // A refusal is a valid outcome, so only accepted texts are held to the rules below.
  if (!path) return;
  CURLU* url = curl_url();
  if (url == nullptr) return;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) std::abort();
  if (get(url, CURLUPART_SCHEME) != "https") std::abort();
  if (get(url, CURLUPART_HOST) != corvend_remote::updater::update_code_host()) std::abort();
  for (const CURLUPart p :
       {CURLUPART_PORT, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (get(url, p) != "<none>") std::abort();
  }
  const std::string user = get(url, CURLUPART_USER);
  if (user != "<none>" && !user.empty()) std::abort();
  const std::string url_path = get(url, CURLUPART_PATH);
  const std::string prefix = "/pallidor/pallidor/releases/download/";
  if (url_path.rfind(prefix, 0) != 0) std::abort();
  const std::string rest = url_path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  // What follows the prefix must be a non-empty segment, a slash and one file name: "v1/app.bin"
  // has its slash at 2 and the name "app.bin", while "v1/x/app.bin" fails the next check.
  if (slash == 0 || slash == std::string::npos) std::abort();
  const std::string name = rest.substr(slash + 1);
  if (!is_plain_file_name(name) || name.find('/') != std::string::npos) std::abort();
  if (path->size() < name.size() || path->compare(path->size() - name.size(), name.size(), name))
    std::abort();
  curl_url_cleanup(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_accepted(corvend_remote::updater::release_image_for_link(input).url);
  // The raw input is judged too, so the allow-list also meets texts that the link conversion would
  // not produce.
  check_accepted(input);
  return 0;
}
