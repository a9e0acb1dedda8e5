/*
 * Derives a release image's URL from an update link and decides whether a URL may be downloaded.
 * The check first compares the raw text with the expected prefix, then takes the URL apart with
 * libcurl and tests each part, and lastly requires an exact six-segment path. Any mismatch, or a
 * failure of the parser, gives nullopt.
 */
#include "src/updater/allowlist.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "libs/trov_common/src/paths/paths.h"

namespace corvend_remote::updater {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// The part's text; nullopt when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  // With flags 0 libcurl adds no default port and decodes no percent escapes, so callers see the
  // parts as the URL wrote them.
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

// Keeps empty segments: "a//b" gives "a", "" and "b", so a doubled slash changes the count the
// allow-list compares.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  for (;;) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// `from` must not be empty, or the position would never advance. Inserted text is not searched
// again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t hit = text.find(from, pos);
    out.append(text.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    pos = hit + from.size();
  }
}

}  // namespace

std::string_view update_code_host() { return TROV_UPDATE_CODE_HOST; }

// A link ending in "/releases/tag/1.2.3" gives version "1.2.3" and a URL ending in
// "/releases/download/1.2.3/corvend-remote-1.2.3-aarch64.dmg".
ReleaseImage release_image_for_link(std::string_view link) {
  const std::string base = replace_all(link, "tag", "download");
  const std::size_t slash = base.rfind('/');
  std::string version = slash == std::string::npos ? base : base.substr(slash + 1);
  std::string url = base + "/corvend-remote-" + version + "-aarch64.dmg";
  return {std::move(version), std::move(url)};
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : {'/', '\\', ':'}) {
    if (name.find(c) != std::string_view::npos) return false;
  }
  // Without separators the name is one component; "." and ".." are not ordinary ones.
  return name != "." && name != "..";
}

std::optional<std::string> allowlisted_download_path(std::string_view url_text) {
  const std::string host(update_code_host());
  // The slash right after the host ends it, so a longer host name or a port already fails here.
  if (!url_text.starts_with("https://" + host + "/")) return std::nullopt;
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(url_text);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (part(url.get(), CURLUPART_SCHEME) != "https") return std::nullopt;
  if (part(url.get(), CURLUPART_HOST) != host) return std::nullopt;
  const auto user = part(url.get(), CURLUPART_USER);
  if ((user && !user->empty()) || part(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  // A port that is written out is refused even when it is 443.
  if (part(url.get(), CURLUPART_PORT)) return std::nullopt;
  if (part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT)) return std::nullopt;
  const auto path = part(url.get(), CURLUPART_PATH);
  if (!path || !path->starts_with('/')) return std::nullopt;
  // The leading slash is dropped first; otherwise an empty first segment would make seven out of a
  // valid path's six.
  const auto segments = split_path(std::string_view(*path).substr(1));
  if (segments.size() != 6 || segments[0] != "pallidor" || segments[1] != "pallidor" ||
      segments[2] != "releases" || segments[3] != "download" || segments[4].empty() ||
      !is_plain_file_name(segments[5])) {
    return std::nullopt;
  }
  // /tmp stands in only when TMPDIR is unset; a value that is set but empty is passed on as it is.
  const char* tmpdir = std::getenv("TMPDIR");
  return trov_common::paths::path_join(tmpdir != nullptr ? tmpdir : "/tmp", segments[5]);
}

}  // namespace corvend_remote::updater
