#include "libs/trov_common/src/webrtc/ice_servers.h"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/core.h>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/builtin_stun.h"

namespace trov_common::webrtc {
namespace {

constexpr char kLogTarget[] = "trov_common::webrtc";

// These helpers compare ASCII ranges and ignore the locale, so they accept every char value;
// std::isalpha is undefined for negative ones.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives -1 for a character that is not a hex digit, which lets percent_decode_lossy leave a
// malformed escape alone.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of the C0 control percent-encode set, which URLs keep encoded in opaque hosts and
// paths.
void append_c0_encoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned byte matters: with a signed char, bytes above 0x7F would compare as negative.
    // DEL and non-ASCII bytes are encoded, so C3 A9 becomes "%C3%A9". "%" itself passes through,
    // so existing escapes are not encoded twice.
    if (byte < 0x20 || byte > 0x7E) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
}

bool is_forbidden_host_char(char c) {
  // NUL is tested apart because a string_view made from a literal ends at the first NUL.
  return c == '\0' || std::string_view("\t\n\r #/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// The compressed lower-case form of an IPv6 address, without brackets.
std::optional<std::string> canonical_ipv6(std::string_view text) {
  const std::string copy(text);
  std::array<unsigned char, 16> bytes{};
  // inet_pton stops at the first NUL, so without this test "::1" followed by NUL and other bytes
  // would pass as "::1".
  if (copy.find('\0') != std::string::npos ||
      inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<unsigned>(bytes[2 * i]) << 8U | static_cast<unsigned>(bytes[2 * i + 1]);
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  // best_length starts at 1, so a single zero piece is never compressed, and the strict comparison
  // keeps the first of equal runs. For 1:0:0:2:0:0:0:3 the run at index 4 with length 3 wins,
  // giving "1:0:0:2::3".
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After the first piece, the previous piece has already written one ":", so one more
      // completes the "::". The skip is one short of the run because the loop adds the last step.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Returns a bracketed IPv6 address in canonical form with its brackets kept, or any other host
// with its case unchanged. Empty text gives an empty host, not a failure; entry_of refuses that
// later.
std::optional<std::string> parse_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    auto address = canonical_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return "[" + *address + "]";
  }
  for (const char c : text) {
    if (is_forbidden_host_char(c)) return std::nullopt;
  }
  std::string out;
  append_c0_encoded(out, text);
  return out;
}

// Decimal 0 to 65535 with one optional leading "+", and nothing else.
std::optional<std::uint16_t> plain_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also keeps value from overflowing: it never exceeds 655359,
    // however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool parse_authority(std::string_view authority, IceUrl& url) {
  // The last "@" ends the userinfo and the first ":" inside it splits name from password, so
  // "u:p@q@h" gives user "u", password "p@q" and host "h".
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return false;
  }
  // The port follows the first ":" outside brackets.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return false;
  auto host = parse_host(host_text);
  if (!host) return false;
  url.host = std::move(*host);
  url.has_host = true;
  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    std::uint32_t value = 0;
    for (const char c : port_text) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
    // An empty port, as in "h:", is accepted and leaves url.port unset, so entry_of uses the
    // default. In the opaque form "stun:h:" is refused instead.
    if (!port_text.empty()) url.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

std::optional<IceServerEntry> entry_of(std::string_view item) {
  auto url = parse_ice_url(item);
  if (!url) return std::nullopt;
  const std::string& scheme = url->scheme;
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") {
    return std::nullopt;
  }
  std::string host;
  std::uint16_t port = DEFAULT_ICE_PORT;
  std::string username, credential;
  if (url->has_host) {
    host = url->host;
    if (url->port) port = *url->port;
    // Decoding waits until the URL has been split, so an encoded "@" or ":" in a credential cannot
    // move the split points.
    username = percent_decode_lossy(url->username);
    credential = percent_decode_lossy(url->password);
  } else {
    // Without "//" the whole server sits in the path and no credentials are read from it. A turn
    // or turns item in this form therefore always ends at the credentials check below.
    const std::string_view text = url->path;
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
      const std::size_t close = text.find(']', 1);
      if (close == std::string_view::npos) return std::nullopt;
      host = std::string(text.substr(0, close + 1));
      const std::string_view rest = text.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') {
        // A port that plain_port refuses leaves the default in place here, while the unbracketed
        // branch drops the item.
        if (auto given = plain_port(rest.substr(1))) port = *given;
      }
    } else {
      std::size_t colons = 0;
      for (const char c : text) colons += c == ':' ? 1 : 0;
      const std::size_t colon = text.find(':');
      // With two or more colons the port cannot be told from the address: "::1:3478" is itself a
      // valid IPv6 address.
      if (colons >= 2) {
        LOG_WARN(kLogTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port",
                 redact_userinfo(text));
        return std::nullopt;
      }
      if (colons == 1 && colon > 0) {
        host = std::string(text.substr(0, colon));
        auto given = plain_port(text.substr(colon + 1));
        if (!given) {
          LOG_WARN(kLogTarget, "Ignoring ICE server {}: invalid port", redact_userinfo(text));
          return std::nullopt;
        }
        port = *given;
      } else {
        host = std::string(text);
      }
    }
  }
  if (host.empty()) return std::nullopt;
  if ((scheme == "turn" || scheme == "turns") && (username.empty() || credential.empty())) {
    LOG_WARN(kLogTarget,
             "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)",
             scheme, host, port, scheme);
    return std::nullopt;
  }
  // An IPv6 host still carries its brackets here, so the port's colon stays distinct, as in
  // "stun:[::1]:3478".
  return IceServerEntry{
      {fmt::format("{}:{}:{}", scheme, host, port)}, std::move(username), std::move(credential)};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Built once on first call and kept for the life of the process, so the reference stays valid.
// parse_ice_servers inserts a copy.
const IceServerEntry& builtin_stun_servers() {
  static const IceServerEntry entry{
      {std::string("stun:") + builtin::kStunServer1, std::string("stun:") + builtin::kStunServer2,
       std::string("stun:") + builtin::kStunServer3, std::string("stun:") + builtin::kStunServer4},
      {},
      {}};
  return entry;
}

std::optional<IceUrl> parse_ice_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string text;
  text.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  std::size_t i = 0;
  IceUrl url;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    // Lower-casing here is what lets entry_of and parse_ice_servers compare schemes exactly.
    url.scheme.push_back(to_lower(text[i]));
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(i + 1);
  if (starts_with(rest, "//")) {
    const std::string_view after = rest.substr(2);
    // The authority ends at the first of these characters, even inside a password, so a credential
    // containing one must have it percent-encoded.
    const std::size_t end = after.find_first_of("/?#");
    if (!parse_authority(after.substr(0, end), url)) return std::nullopt;
    return url;
  }
  append_c0_encoded(url.path, rest.substr(0, rest.find_first_of("?#")));
  return url;
}

// Malformed escapes such as "%zz" or a trailing "%4" are copied as they stand. UTF-8 repair runs
// only after all bytes are decoded, because one character may span several escapes, as "%C3%A9"
// does.
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return utf8_lossy(bytes);
}

// Cuts at the last "@", so a password that contains "@" is hidden whole: "u:p@q@h" becomes
// "***@h".
std::string redact_userinfo(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return "***" + std::string(text.substr(at));
}

std::vector<IceServerEntry> parse_ice_servers(std::string_view option) {
  const std::string text = is_valid_utf8(option) ? std::string(option) : utf8_lossy(option);
  std::vector<IceServerEntry> entries;
  bool has_stun = false;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = text.find(',', at);
    // item is a view into text, which must stay alive and unchanged through the loop. An empty
    // item, as between two commas, fails in parse_ice_url and is skipped without a log line.
    const std::string_view item = trim_unicode_space(std::string_view(text).substr(
        at, comma == std::string::npos ? std::string::npos : comma - at));
    if (auto entry = entry_of(item)) {
      const std::string& url = entry->urls.front();
      // url refers into entry, so this test has to come before the move below.
      has_stun = has_stun || starts_with(url, "stun:") || starts_with(url, "stuns:");
      entries.push_back(std::move(*entry));
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (!has_stun) entries.insert(entries.begin(), builtin_stun_servers());
  return entries;
}

// Reads and parses the option on every call; nothing is cached here.
std::vector<IceServerEntry> configured_ice_servers() {
  return parse_ice_servers(config::option_value("ice-servers"));
}

}  // namespace trov_common::webrtc
