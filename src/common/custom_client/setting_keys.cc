/*
 * Holds four compile-time lists of setting names and turns a list into a map that finds a name
 * from its hyphenated form. The accessors hand out views of the constant arrays;
 * setting_key_lookup takes such a view and builds a new map that owns its strings. A compile-time
 * check stops the build when an array is declared longer than the names written in it. Nothing
 * here changes at run time, so the functions can be called in any order.
 */
#include "src/common/custom_client/setting_keys.h"

#include <algorithm>
#include <array>

namespace corvend_remote::common {
namespace {

// Spellings are mixed on purpose of lookup: "view_only" and "zoom-cursor" are both kept exactly as
// listed, because the lookup returns the listed spelling as its value. Respelling an entry
// therefore changes the name callers get back. "touch-mode" is also in kLocal, so a name alone
// does not always identify one list.
constexpr std::array<std::string_view, 29> kDisplay = {
    "view_only",
    "show_monitors_toolbar",
    "collapse_toolbar",
    "show_remote_cursor",
    "follow_remote_cursor",
    "follow_remote_window",
    "zoom-cursor",
    "show_quality_monitor",
    "disable_audio",
    "enable-file-copy-paste",
    "disable_clipboard",
    "lock_after_session_end",
    "privacy_mode",
    "touch-mode",
    "i444",
    "reverse_mouse_wheel",
    "swap-left-right-mouse",
    "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session",
    "view_style",
    "terminal-persistent",
    "scroll_style",
    "edge-scroll-edge-thickness",
    "image_quality",
    "custom_image_quality",
    "custom-fps",
    "codec-preference",
    "sync-init-clipboard",
    "trackpad-speed",
};

// No entry here contains an underscore, so the lookup maps each one to itself. Letter case is left
// alone too: "hideAbTagsPanel" is found only in that exact form. Adding a name means raising the
// declared length with it, since one initializer too many does not compile.
constexpr std::array<std::string_view, 49> kLocal = {
    "theme",
    "lang",
    "enable-confirm-closing-tabs",
    "enable-open-new-connections-in-tabs",
    "use-texture-render",
    "allow-d3d-render",
    "sync-ab-with-recent-sessions",
    "sync-ab-tags",
    "filter-ab-by-intersection",
    "remote-menubar-drag-left",
    "remote-menubar-drag-right",
    "hideAbTagsPanel",
    "remoteMenubarState",
    "peer-sorting",
    "peer-tab-index",
    "peer-tab-order",
    "peer-tab-visible",
    "peer-card-ui-type",
    "current-ab-name",
    "disable-floating-window",
    "floating-window-size",
    "floating-window-untouchable",
    "floating-window-transparency",
    "floating-window-svg",
    "keep-screen-on",
    "keep-awake-during-outgoing-sessions",
    "disable-group-panel",
    "disable-discovery-panel",
    "pre-elevate-service",
    "allow-remote-cm-modification",
    "allow-sync-clipboard-between-sessions",
    "enable-check-update",
    "printer-incomming-job-action",
    "allow-printer-auto-print",
    "printer-selected-name",
    "allow-auto-record-outgoing",
    "hide-recording-button",
    "video-save-directory",
    "enable-tcp-punch",
    "enable-udp-punch",
    "enable-ipv6-punch",
    "enable-port-forward-mux",
    "enable-webrtc",
    "relay-fallback-delay",
    "touch-mode",
    "show-virtual-mouse",
    "show-virtual-joystick",
    // Whether the graphical interface sends its HTTP requests through the service.
    "gui-http-through-service",
    "allow-ask-for-note",
};

// These names hold no underscores either, so key and value are equal throughout this list's lookup
// map.
constexpr std::array<std::string_view, 60> kGeneral = {
    "access-mode",
    "enable-keyboard",
    "enable-clipboard",
    "enable-file-transfer",
    "enable-camera",
    "enable-terminal",
    "enable-remote-printer",
    "enable-audio",
    "enable-tunnel",
    "enable-remote-restart",
    "enable-record-session",
    "enable-block-input",
    "enable-privacy-mode",
    "allow-scope-violation-close",
    "allow-scope-violation-alarm",
    "allow-remote-config-modification",
    "allow-numeric-one-time-password",
    "enable-lan-discovery",
    "direct-server",
    "direct-access-port",
    "whitelist",
    "id-whitelist",
    "allow-auto-disconnect",
    "auto-disconnect-timeout",
    "allow-only-conn-window-open",
    "allow-auto-record-incoming",
    "windows-service-video-save-directory",
    "enable-abr",
    "allow-remove-wallpaper",
    "allow-always-software-render",
    "enable-hwcodec",
    "approve-mode",
    "verification-method",
    "temporary-password-length",
    "proxy-url",
    "proxy-username",
    "proxy-password",
    "custom-rendezvous-server",
    "api-server",
    "key",
    "allow-websocket",
    "preset-address-book-name",
    "preset-address-book-tag",
    "preset-address-book-alias",
    "preset-address-book-password",
    "preset-address-book-note",
    "preset-device-username",
    "preset-device-name",
    "preset-note",
    "enable-directx-capture",
    "enable-android-software-encoding-half-scale",
    "enable-trusted-devices",
    "relay-server",
    "ice-servers",
    "disable-udp",
    "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions",
    "allow-auto-update",
    "allow-kcp-congestion-control",
    "allow-webrtc-congestion-control",
};

constexpr std::array<std::string_view, 36> kBuiltin = {
    "display-name",
    "avatar",
    "preset-device-group-name",
    "preset-user-name",
    "preset-strategy-name",
    "remove-preset-password-warning",
    "hide-general-settings",
    "hide-security-settings",
    "hide-network-settings",
    "hide-server-settings",
    "hide-proxy-settings",
    "hide-remote-printer-settings",
    "hide-websocket-settings",
    "hide-stop-service",
    "hide-username-on-card",
    "hide-help-cards",
    "default-connect-password",
    "hide-tray",
    "one-way-clipboard-redirection",
    "allow-logon-screen-password",
    "allow-deep-link-password",
    "allow-deep-link-server-settings",
    "one-way-file-transfer",
    "allow-https-21114",
    "allow-hostname-as-id",
    "register-device",
    "hide-powered-by-me",
    "main-window-always-on-top",
    "file-transfer-max-files",
    "disable-change-permanent-password",
    "disable-change-id",
    "disable-unlock-pin",
    "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window",
    "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled",
};

// The arrays' sizes are the list lengths; an unfilled slot would show up as an empty key.
template <std::size_t N>
constexpr bool all_filled(const std::array<std::string_view, N>& keys) {
  // An array with fewer initializers than its length fills the rest with empty views. Declaring 30
  // slots for 29 names would leave one such view at the end, and this loop finds it.
  for (std::string_view key : keys) {
    if (key.empty()) return false;
  }
  return true;
}
// Evaluated by the compiler, so a wrong length costs nothing at run time and cannot reach a
// running program. A new list needs its own term here to get the same protection.
static_assert(all_filled(kDisplay) && all_filled(kLocal) && all_filled(kGeneral) &&
              all_filled(kBuiltin));

}  // namespace

// The arrays and the literals they point to have static storage duration, so the spans and the
// views inside them stay valid for the whole run. The span type also keeps the lengths out of the
// header's signatures.
std::span<const std::string_view> display_setting_keys() { return kDisplay; }
std::span<const std::string_view> local_setting_keys() { return kLocal; }
std::span<const std::string_view> general_setting_keys() { return kGeneral; }
std::span<const std::string_view> builtin_setting_keys() { return kBuiltin; }

std::map<std::string, std::string, std::less<>> setting_key_lookup(
    std::span<const std::string_view> keys) {
  // The transparent comparator lets callers search with a string_view without building a string
  // first.
  std::map<std::string, std::string, std::less<>> out;
  for (std::string_view key : keys) {
    // Works on a copy, since the original spelling is still needed as the value.
    // "custom_image_quality" becomes the key "custom-image-quality" with the value
    // "custom_image_quality". Callers must hyphenate their search text the same way: looking up
    // "view_only" unchanged finds nothing.
    std::string hyphens(key);
    std::replace(hyphens.begin(), hyphens.end(), '_', '-');
    // emplace keeps the first entry when two names differ only in "_" and "-", so list order would
    // decide between them.
    out.emplace(std::move(hyphens), std::string(key));
  }
  return out;
}

}  // namespace corvend_remote::common
