/*
 * Checks a signed settings text and spreads its entries over the process-wide option maps. The
 * path runs from the executable's location to the file's text, then through
 * open_custom_client_text, which decodes, verifies and parses without touching any setting, and
 * last to apply_settings. Because all checks precede the first write, a rejected text leaves the
 * settings as they were. apply_settings erases each part it has handled, and whatever remains
 * becomes hard options, so its steps cannot be reordered freely.
 */
#include "src/common/custom_client/custom_client.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/fs/read_file.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/common/custom_client/setting_keys.h"
#include "src/common/custom_client/verification_key.h"
#include "src/platform/process/executable_path.h"

namespace corvend_remote::common {
namespace {

using trov_common::config::OptionMap;
using trov_common::config::SettingsMap;

constexpr char kLogTarget[] = "corvend_remote::common";
// A signed settings file is a few KiB; far larger is not one.
constexpr std::size_t kMaxCustomClientBytes = 4 << 20;

std::string with_replaced(std::string_view key, char from, char to) {
  std::string out(key);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

using KeyLookup = std::map<std::string, std::string, std::less<>>;

// Each lookup leads from a spelling found in the file to the key under which the value is stored.
struct KeyLookups {
  KeyLookup display = setting_key_lookup(display_setting_keys());
  KeyLookup local = setting_key_lookup(local_setting_keys());
  KeyLookup general = setting_key_lookup(general_setting_keys());
  KeyLookup builtin = setting_key_lookup(builtin_setting_keys());
};

void route_locked(const nlohmann::json& settings, const KeyLookups& lists, OptionMap& display,
                  OptionMap& local, OptionMap& general, OptionMap& builtin) {
  if (!settings.is_object()) return;
  // nlohmann keeps objects in a std::map: ascending byte order of the keys.
  for (const auto& [key, value] : settings.items()) {
    // Numbers, booleans and nested values are skipped without a log line, so a switch has to be
    // written as a string.
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    // The order is the priority: a key found in two lists goes only to the earlier one's map.
    const std::pair<const KeyLookup*, OptionMap*> routes[] = {
        {&lists.display, &display},
        {&lists.local, &local},
        {&lists.general, &general},
        {&lists.builtin, &builtin},
    };
    bool routed = false;
    for (const auto& [lookup, map] : routes) {
      if (auto it = lookup->find(key); it != lookup->end()) {
        (*map)[it->second] = text;
        routed = true;
        break;
      }
    }
    if (routed) continue;
    // An unknown "my-new_key" is stored as "my_new_key" and "my-new-key" in all four maps, eight
    // entries in total, but not in its mixed spelling. If the file has both "a-b" and "a_b", the
    // second wins, since '-' sorts before '_' and later writes replace earlier ones.
    for (const std::string& spelling :
         {with_replaced(key, '-', '_'), with_replaced(key, '_', '-')}) {
      for (OptionMap* map : {&display, &local, &general, &builtin}) (*map)[spelling] = text;
    }
  }
}

void route_with(const nlohmann::json& settings, const KeyLookups& lists, SettingsMap& display,
                SettingsMap& local, SettingsMap& general, SettingsMap& builtin) {
  // All four write locks are held for the whole object.
  display.write([&](OptionMap& d) {
    // The locks nest in the order display, local, general, built-in. Code elsewhere that holds two
    // of them at once must keep this order, or the two can deadlock.
    local.write([&](OptionMap& l) {
      general.write([&](OptionMap& g) {
        builtin.write([&](OptionMap& b) { route_locked(settings, lists, d, l, g, b); });
      });
    });
  });
}

// Applies a verified object; nothing here can fail any more.
void apply_settings(nlohmann::json& object) {
  namespace config = trov_common::config;
  if (auto it = object.find("app-name"); it != object.end()) {
    if (it->is_string()) trov_common::paths::set_app_name_setting(it->get<std::string>());
    // Erased even when it is not a string, so it cannot reach the hard options below.
    object.erase(it);
  }
  const KeyLookups lists;
  if (auto it = object.find("default-settings"); it != object.end()) {
    route_with(*it, lists, config::default_display_options(), config::default_local_options(),
               config::default_options(), config::builtin_options());
    object.erase(it);
  }
  if (auto it = object.find("override-settings"); it != object.end()) {
    // Both objects share the built-in map, so an override replaces a default of the same key
    // there. The other three kinds have separate override maps.
    route_with(*it, lists, config::override_display_options(), config::override_local_options(),
               config::override_options(), config::builtin_options());
    object.erase(it);
  }
  // Takes the remaining top-level strings under their exact spelling, with no key list applied.
  config::hard_options().write([&](OptionMap& hard) {
    for (const auto& [key, value] : object.items()) {
      if (value.is_string()) hard[key] = value.get<std::string>();
    }
  });
}

}  // namespace

std::string_view custom_client_verification_key() { return kCustomClientVerificationKey; }

std::optional<nlohmann::json> open_custom_client_text(std::string_view text,
                                                      std::string_view public_key_base64) {
  namespace config = trov_common::config;
  auto signed_message = config::base64_decode(text);
  if (!signed_message) {
    LOG_ERROR(kLogTarget, "Failed to decode custom client config");
    return std::nullopt;
  }
  auto key = config::base64_decode(public_key_base64);
  // crypto_sign_open reads a fixed 32 bytes of key and is not told the length, so a shorter key
  // must be stopped here.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    LOG_ERROR(kLogTarget, "Failed to parse public key of custom client");
    return std::nullopt;
  }
  // The extra byte keeps the buffer non-empty even when the text decodes to nothing.
  std::vector<unsigned char> message(signed_message->size() + 1);
  unsigned long long message_length = 0;
  // sodium_init returns 1 when it has already run, so only a negative result is a failure. The
  // size test precedes the opening, which needs a whole 64-byte signature.
  if (sodium_init() < 0 || signed_message->size() < crypto_sign_BYTES ||
      crypto_sign_open(message.data(), &message_length, signed_message->data(),
                       signed_message->size(), key->data()) != 0) {
    LOG_ERROR(kLogTarget, "Failed to dec custom client config");
    return std::nullopt;
  }
  nlohmann::json object;
  try {
    // Parses only the verified bytes: 164 signed bytes give a message_length of 100, and the rest
    // of the buffer is not JSON. Bad syntax yields a discarded value instead of an exception.
    object = nlohmann::json::parse(message.begin(),
                                   message.begin() + static_cast<std::ptrdiff_t>(message_length),
                                   nullptr, /*allow_exceptions=*/false);
  } catch (...) {
    // Out of memory while parsing: treated like text that does not parse.
    object = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  if (object.is_discarded() || !object.is_object()) {
    LOG_ERROR(kLogTarget, "Failed to parse custom client config");
    return std::nullopt;
  }
  return object;
}

bool parse_custom_client_settings(std::string_view text) {
  auto object = open_custom_client_text(text, custom_client_verification_key());
  if (!object) return false;
  apply_settings(*object);
  // True means verified and applied, even for an empty object that sets nothing.
  return true;
}

void route_custom_settings(const nlohmann::json& settings, SettingsMap& display, SettingsMap& local,
                           SettingsMap& general, SettingsMap& builtin) {
  route_with(settings, KeyLookups{}, display, local, general, builtin);
}

void apply_custom_client_file_for_executable(std::string_view executable_path) {
  const auto slash = executable_path.rfind('/');
  if (executable_path.empty() || slash == std::string_view::npos) return;
  // For "/run" the slash is at 0 and the folder stays "/" instead of becoming empty; "/opt/x/run"
  // gives "/opt/x".
  const std::string folder(executable_path.substr(0, slash == 0 ? 1 : slash));
  const std::string path = trov_common::paths::path_join(folder, "../Resources/custom.txt");
  struct stat st {};
  // A missing file is the ordinary case and returns without logging, unlike one that exists but
  // cannot be read. stat follows links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = trov_common::fs::read_small_file(path, kMaxCustomClientBytes);
  if (!text || !trov_common::is_valid_utf8(*text)) {
    LOG_ERROR(kLogTarget, "Failed to read custom client config");
    return;
  }
  // Outer white space, such as a final newline, is removed before the Base64 decoding. The result
  // can be ignored, because each failure has already been logged.
  parse_custom_client_settings(trov_common::trim_unicode_space(*text));
}

void apply_custom_client_file() {
  auto executable = platform::current_executable_path();
  if (!executable) return;
  apply_custom_client_file_for_executable(*executable);
}

}  // namespace corvend_remote::common
