#pragma once

// The download and installation step of an update cycle. Runs on the update scheduler's
// thread while it holds the update lock, and blocks it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::updater {

// The tools, folders, request limits and neighbours of the download; the defaults are the
// production values.
struct DownloadEnv {
  DownloadEnv();

  std::string mktemp_path;  // "/usr/bin/mktemp"
  std::string tmp_dir;      // "/tmp", for the private download folder
  // The request's own limits, in place of the blocking client's 30 s for the whole request: a
  // large image may take long, as long as it keeps moving.
  std::chrono::milliseconds connect_timeout{30000};
  // Less than a byte a second (libcurl's average over its last few seconds) for this long,
  // before the answer or within the body, fails.
  std::chrono::seconds low_speed_time{30};
  std::function<bool()> no_active_session;
  // install_update_from_dmg with the production installer options.
  std::function<trov_common::Status(const std::string& image, const std::string& version)> install;
};

// Downloads the release behind `link` and hands it to the installer; success means an
// installation was launched.
trov_common::Status download_update(std::string_view link);
trov_common::Status download_update(std::string_view link, const DownloadEnv& env);

}  // namespace corvend_remote::updater
