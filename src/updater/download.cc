/*
 * Downloads a release image into a private temporary folder and hands it to the installer. The
 * link becomes an image URL that must pass the allow-list and the https check before a client is
 * chosen or a folder made. The body is streamed through a sink that checks the status, opens the
 * file on the first piece and writes each piece. Only after the file is closed and the sessions
 * have been checked again does the installer run, and the folder is removed afterwards whatever it
 * returns.
 */
#include "src/updater/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "src/platform/macos/dmg_installer.h"
#include "src/platform/macos/private_temp_dir.h"
#include "src/trovs_http/http_client/http_client.h"
#include "src/trovs_http/http_client/http_request.h"
#include "src/updater/allowlist.h"
#include "src/updater/gui_sessions.h"
#include "src/updater/http_status.h"
#include "src/updater/session_gate.h"

namespace corvend_remote::updater {

using trov_common::Error;
using trov_common::Status;
using trov_common::tls::TlsType;
namespace http = trovs_http::http_client;

namespace {

constexpr char kLogTarget[] = "corvend_remote::updater";

// Returns the error text, or an empty string on success; a folder that is already gone counts as
// success.
std::string remove_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ec ? ec.message() : std::string();
}

void remove_dir_logged(const std::string& dir) {
  if (const std::string error = remove_dir(dir); !error.empty()) {
    LOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", dir, error);
  }
}

// Writes all of `piece`, repeating interrupted writes.
Status write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return trov_common::fail_errno(errno);
    if (n == 0) return trov_common::fail("failed to write whole buffer");
    // write may take only part of the data, so the rest goes round again: 10 bytes with 4 written
    // leaves 6.
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The scheme check of the strict client, through the same URL parser the request uses.
Status require_https(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return trov_common::fail("failed to parse the URL");
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    return trov_common::fail(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  // The scheme is compared only after a successful read, as a string_view must not be built from
  // the null pointer a failure leaves.
  const bool https = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                     std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!https) return trov_common::fail("Strict HTTP client requires HTTPS: " + url);
  return {};
}

// The strict client: a remembered choice that does not accept invalid certificates is used as
// it is; otherwise the walk probes from the built-in stack on. Never accepts an invalid
// certificate.
http::HttpClient strict_client(const std::string& url) {
  const std::string key_url = http::tls_key_url(url);
  const auto remembered = trov_common::tls::cached_tls_type(key_url);
  const auto accept_invalid = trov_common::tls::cached_accept_invalid(key_url);
  // A missing entry in either cache counts as not known, just like a remembered choice that
  // accepts invalid certificates.
  const bool known = remembered && accept_invalid && !*accept_invalid;
  return http::connect_with_tls_fallback(url, key_url, known ? *remembered : TlsType::BuiltinTls,
                                         known, false, false);
}

// The download's own limits replace the client's 30 s total: the body may take as long as it
// keeps moving.
void set_download_limits(CURL* handle, const DownloadEnv& env) {
  // Zero means no total limit in libcurl. The low-speed pair below takes its place, ending a
  // transfer that stays under 1 byte per second for low_speed_time.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(env.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(env.low_speed_time.count()));
  // Both protocol options are needed: this one governs the request itself, the next one the
  // redirects it follows.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
}

}  // namespace

// The session check is wired in twice: once for download_update to call after the transfer, and
// once inside the installer's options. Replacing the `no_active_session` member changes only the
// first.
DownloadEnv::DownloadEnv()
    : mktemp_path("/usr/bin/mktemp"),
      tmp_dir("/tmp"),
      no_active_session([] { return updater::no_active_session(); }),
      install([](const std::string& image, const std::string& version) {
        platform::macos::InstallerOptions options;
        options.no_active_session = [] { return updater::no_active_session(); };
        options.gui_session_uids = [] { return gui_session_uids(); };
        return platform::macos::install_update_from_dmg(image, version, options);
      }) {}

Status download_update(std::string_view link) { return download_update(link, DownloadEnv()); }

Status download_update(std::string_view link, const DownloadEnv& env) {
  const ReleaseImage release = release_image_for_link(link);
  LOG_INFO(kLogTarget, "[root-update] New version: {}, downloading from {}", release.version,
           release.url);
  // Only the verdict is used; the path it returns is dropped in favour of the private folder made
  // below.
  if (!allowlisted_download_path(release.url)) {
    return trov_common::fail("[root-update] URL failed allowlist check: " + release.url);
  }
  if (Status https = require_https(release.url); !https) return https;
  const http::HttpClient client = strict_client(release.url);

  auto dir = platform::macos::make_private_temp_dir(
      env.mktemp_path, env.tmp_dir + "/.corvend-remote-download-XXXXXX");
  if (!dir) return tl::unexpected(dir.error());
  // The allow-list has already required the last segment to be a plain file name and refused
  // queries, so this cannot lead out of the folder.
  const std::string destination = *dir + "/" + release.url.substr(release.url.rfind('/') + 1);

  http::HttpRequest get;
  get.url = release.url;
  auto request = http::EasyRequest::create(client, std::move(get));
  if (!request) return trov_common::fail(request.error().full());
  // Must come after create, which sets up the handle from the client's settings, so that these
  // limits replace them.
  set_download_limits(request->handle(), env);

  int fd = -1;
  // The first failure of the status check, the file or a write; the transfer's own otherwise.
  std::optional<Error> stopped;
  // Checks the status before the file is created, so the page sent with a 404 never reaches the
  // disk. Once the file is open, later calls only check the status again.
  auto accept_status = [&](long status) -> Status {
    if (status < 200 || status > 299) {
      return trov_common::fail("[root-update] Failed to download: " + http_status_text(status));
    }
    if (fd >= 0) return {};
    // O_EXCL makes the open fail if anything already has that name, a symbolic link included.
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return trov_common::fail_errno(errno);
    return {};
  };
  request->set_body_sink([&](long status, std::string_view piece) -> Status {
    Status s = accept_status(status);
    if (s) s = write_all(fd, piece);
    // Kept here so the original error is reported below rather than the transfer failure that
    // stopping in the sink causes.
    if (!s) stopped = s.error();
    return s;
  });

  // The sink refers to `fd`, `stopped` and `destination` on this stack frame, which is sound
  // because the transfer ends before this call returns.
  auto response = http::perform_blocking(*request);
  // An empty body reaches no sink; the status still decides.
  Status outcome;
  if (stopped) {
    outcome = tl::unexpected(*stopped);
  } else if (!response) {
    outcome = trov_common::fail(response.error().full());
  } else {
    // For a 200 without a body this creates the empty file; for a 404 without one it yields the
    // failure.
    outcome = accept_status(response->status);
  }
  // Closed before the installer reads the file. A close error can report a late write failure, but
  // it counts only when nothing failed earlier.
  if (fd >= 0 && ::close(fd) != 0 && outcome) outcome = trov_common::fail_errno(errno);
  if (!outcome) {
    // Without any answer the folder stays for the stale-folder clean-up.
    if (stopped || response || !response.error().is_send()) (void)remove_dir(*dir);
    return outcome;
  }
  LOG_INFO(kLogTarget, "[root-update] Downloaded to {}", destination);

  // A missing predicate is treated like an active session: the update is put off, not installed.
  if (!env.no_active_session || !env.no_active_session()) {
    remove_dir_logged(*dir);
    return trov_common::fail(
        "[root-update] Active session started during download, deferring update.");
  }
  // The result is held while the folder is removed, so a failed clean-up is only logged and does
  // not change what the caller gets.
  Status installed = env.install(destination, release.version);
  remove_dir_logged(*dir);
  return installed;
}

}  // namespace corvend_remote::updater
