#include "src/updater/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "src/platform/macos/dmg_installer.h"
#include "src/platform/macos/private_temp_dir.h"
#include "src/updater/allowlist.h"
#include "src/updater/gui_sessions.h"
#include "src/updater/session_gate.h"

namespace corvend_remote::updater {

using trov_common::Error;
using trov_common::Status;
using trov_common::tls::TlsType;

namespace {

constexpr char kLogTarget[] = "corvend_remote::updater";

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
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The strict client's choice: a remembered one that does not accept invalid certificates is
// used as it is; otherwise the built-in stack, then the platform one, each probed first.
tl::expected<TlsType, Error> choose_tls(const std::string& url, const FetchSettings& settings) {
  {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) return tl::unexpected(Error("failed to parse the URL"));
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        rc != CURLUE_OK) {
      return tl::unexpected(Error(curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    const bool https = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                       std::string_view(scheme) == "https";
    curl_free(scheme);
    if (!https) return tl::unexpected(Error("Strict HTTP client requires HTTPS: " + url));
  }
  // Without a proxy the key URL is the target itself.
  const std::string& key_url = url;
  const auto remembered = trov_common::tls::cached_tls_type(key_url);
  const auto accept_invalid = trov_common::tls::cached_accept_invalid(key_url);
  if (remembered && accept_invalid && !*accept_invalid) return *remembered;

  TlsType chosen = TlsType::BuiltinTls;
  for (const TlsType candidate : {TlsType::BuiltinTls, TlsType::NativeTls}) {
    chosen = candidate;
    auto probed = probe(url, candidate, settings);
    if (probed) {
      LOG_INFO(kLogTarget, "Successfully connected to server {} with {}", key_url,
               trov_common::tls::tls_type_name(candidate));
      trov_common::tls::remember_tls_choice(key_url, candidate, false);
      break;
    }
    if (!probed.error().send_failure) {
      LOG_WARN(kLogTarget, "Failed to connect to server {} with {}, err: {}.", key_url,
               trov_common::tls::tls_type_name(candidate), probed.error().error.message);
      break;
    }
    if (candidate == TlsType::NativeTls) {
      LOG_ERROR(kLogTarget, "Failed to connect to server {} with {}, err: {}.", key_url,
                trov_common::tls::tls_type_name(candidate), probed.error().error.message);
    } else {
      LOG_WARN(kLogTarget, "Failed to connect to server {} with builtin-tls: {}, trying native-tls",
               key_url, probed.error().error.message);
    }
  }
  return chosen;
}

}  // namespace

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
  if (!allowlisted_download_path(release.url)) {
    return trov_common::fail("[root-update] URL failed allowlist check: " + release.url);
  }
  auto tls = choose_tls(release.url, env.fetch);
  if (!tls) return tl::unexpected(tls.error());

  auto dir = platform::macos::make_private_temp_dir(
      env.mktemp_path, env.tmp_dir + "/.corvend-remote-download-XXXXXX");
  if (!dir) return tl::unexpected(dir.error());
  const std::string destination = *dir + "/" + release.url.substr(release.url.rfind('/') + 1);

  int fd = -1;
  bool responded = false;
  FetchHandlers handlers;
  handlers.on_status = [&](long status) -> Status {
    responded = true;
    if (status < 200 || status > 299) {
      return trov_common::fail("[root-update] Failed to download: " + status_text(status));
    }
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return trov_common::fail_errno(errno);
    return {};
  };
  handlers.on_body = [&](std::string_view piece) { return write_all(fd, piece); };

  auto fetched = fetch(release.url, *tls, env.fetch, handlers);
  if (fd >= 0 && ::close(fd) != 0 && fetched) {
    fetched = tl::unexpected(FetchError{Error::from_errno(errno)});
  }
  if (!fetched) {
    // Without a response the folder stays for the stale-folder clean-up.
    if (responded) (void)remove_dir(*dir);
    return tl::unexpected(fetched.error().error);
  }
  LOG_INFO(kLogTarget, "[root-update] Downloaded to {}", destination);

  if (!env.no_active_session || !env.no_active_session()) {
    remove_dir_logged(*dir);
    return trov_common::fail(
        "[root-update] Active session started during download, deferring update.");
  }
  Status installed = env.install(destination, release.version);
  remove_dir_logged(*dir);
  return installed;
}

}  // namespace corvend_remote::updater
