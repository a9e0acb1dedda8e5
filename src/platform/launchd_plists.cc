/*
 * Produces the daemon's and the agent's job definitions from templates and puts them on disk. Each
 * template is looked up, checked for UTF-8 and customized by text replacement, first the
 * identifier, then the application name. Both texts are complete before the first file is written.
 * The overloads with explicit arguments do the work; the short ones fill in the running bundle,
 * the settings and the default paths.
 */
#include "src/platform/launchd_plists.h"

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/fs/atomic_write.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/platform/bundle_identifier.h"
#include "src/platform/embedded_resources.h"

namespace corvend_remote::platform {
namespace {

constexpr char kLogTarget[] = "corvend_remote::platform::macos";

using trov_common::paths::kBuiltinAppName;
using trov_common::paths::kBundleId;

// Goes on after the inserted text, so a replacement that contains the search text is not replaced
// again: "A" to "AB" turns "A-A" into "AB-AB" and ends. An empty search text would match at every
// position without end, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The identifier comes from the bundle's own Info.plist; escaped, it stays one string value
// of the job definition whatever it holds.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

trov_common::Result<std::string> load_template(const ResourceLookup& resources,
                                               const std::string& name) {
  std::optional<std::string_view> bytes = resources(name);
  if (!bytes) return trov_common::fail(name + " not found in embedded resources");
  if (!trov_common::is_valid_utf8(*bytes)) return trov_common::fail("Failed to read " + name);
  return customize_plist_text(*bytes);
}

}  // namespace

LaunchdPlistTargets default_launchd_plist_targets() {
  return {"/Library/LaunchDaemons/" + std::string(kBundleId) + ".service.plist",
          "/Library/LaunchAgents/" + std::string(kBundleId) + ".agent.plist"};
}

std::string customize_plist_text(std::string_view template_text,
                                 const std::optional<std::string>& running_bundle_id,
                                 std::string_view app_name) {
  std::string text(template_text);
  // Without a usable identifier the template keeps the built-in one.
  if (running_bundle_id && trov_common::is_valid_utf8(*running_bundle_id)) {
    // The tags are part of the search text, so only a value that is exactly the built-in
    // identifier changes; a longer one, such as the identifier followed by ".service", stays.
    replace_all(text, "<string>" + std::string(kBundleId) + "</string>",
                "<string>" + xml_escape(*running_bundle_id) + "</string>");
  }
  // After the identifier on purpose: an application name inside it is replaced as well.
  replace_all(text, kBuiltinAppName, app_name);
  return text;
}

std::string customize_plist_text(std::string_view template_text) {
  return customize_plist_text(template_text, main_bundle_identifier(),
                              trov_common::paths::app_name_setting());
}

trov_common::Status write_launchd_plists() {
  return write_launchd_plists(find_embedded_resource, default_launchd_plist_targets());
}

// A missing or unreadable template fails the call while both targets are still untouched. When the
// agent's write fails, the new daemon file stays in place.
trov_common::Status write_launchd_plists(const ResourceLookup& resources,
                                         const LaunchdPlistTargets& targets) {
  auto daemon = load_template(resources, "daemon.plist");
  if (!daemon) return tl::unexpected(daemon.error());
  auto agent = load_template(resources, "agent.plist");
  if (!agent) return tl::unexpected(agent.error());
  if (auto written = write_file_atomically(targets.daemon_path, *daemon); !written) {
    return written;
  }
  if (auto written = write_file_atomically(targets.agent_path, *agent); !written) {
    return written;
  }
  LOG_INFO(kLogTarget, "[write-plists] Wrote daemon and agent plists");
  return {};
}

trov_common::Status write_file_atomically(const std::string& path, std::string_view bytes) {
  trov_common::fs::AtomicWriteOptions options;
  options.mode = 0644;
  options.temp_name = trov_common::fs::pid_suffix_temp_name(path);
  options.retry_on_clash = false;
  auto written = trov_common::fs::write_file_atomically(path, bytes, options);
  // Only the system error code is passed on; the rest of the write error is dropped here.
  if (!written) return trov_common::fail_errno(written.error().os_code);
  return {};
}

}  // namespace corvend_remote::platform
