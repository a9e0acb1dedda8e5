/*
 * Turns a text into a Url record and a Url back into text. parse_url works from left to right on
 * one shrinking view: it takes the scheme, then the authority if there is one, then path, query
 * and fragment, and each stage leaves the view at the delimiter the next one looks for. Hosts go
 * through parse_host, which sorts them into IPv6, opaque, IPv4 or domain and returns them in
 * normal form. Credentials, path, query and fragment are stored percent-encoded, so serialize only
 * has to join the pieces. The first failure ends the parse with a UrlError and no partial result.
 */
#include "libs/trov_common/src/proxy/url.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace trov_common::proxy {
namespace {

using Fail = tl::unexpected<UrlError>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex; anything else falls through to the last line and gives a
// meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets of the Standard, each a superset of the one before.
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside 0x20 to 0x7E belong to every set, so non-ASCII text is encoded byte by byte. Path
// builds on Query and Userinfo on Path, so a character added to Query also reaches those two and
// SpecialQuery. Fragment stands apart: it has '`' but not '#'.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// '%' is in none of the sets, so an escape already in the input passes through: "%41" stays "%41"
// and is not encoded a second time.
void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto u = static_cast<unsigned char>(c);
  if (in_set(u, set)) {
    out += fmt::format("%{:02X}", u);
  } else {
    out += c;
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits behind it is kept as it stands: "%zz" and "a%4" come out
    // unchanged, while "%41" becomes "A".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' seen here was either a stray one or written as "%25";
// both are refused.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------------------

// One dotted part in decimal, octal ("0" prefix) or hexadecimal ("0x"); none when malformed.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" is accepted: no digits are left after the prefix and the value stays 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is therefore 8 and "08" is malformed. A lone "0" is too short for this branch and is
    // read as decimal.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Anything past 2^32 fails anyway; saturate instead of overflowing.
    value = value > (1ULL << 40)
                ? value
                : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Gives at least one part, even for an empty text, so callers may use back() without a check.
// "1.2." gives "1", "2" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored and only the last
// label counts: "a.1" gives true, so parse_host passes it to parse_ipv4, which rejects it because
// of the "a", and it is not taken as a domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (const char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

tl::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Fail(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  // All parts but the last stand for one byte each.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Fail(UrlError::InvalidIpv4Address);
  }
  // The last part fills all the bytes the earlier ones leave, so its limit depends on the count:
  // 2^32 for one part, 2^8 for four. For "1.256" the limit is 2^24 and the value is 256 + (1 <<
  // 24), which is 1.0.1.0.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail(UrlError::InvalidIpv4Address);
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(value);
}

std::string ipv4_text(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// --- IPv6 -------------------------------------------------------------------------------

tl::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  // Pieces are stored from the left as they are read. `compress` is the index just after the "::"
  // (-1 while none was seen), so that the pieces behind it can be moved to the right end once the
  // input is used up.
  const Fail bad(UrlError::InvalidIpv6Address);
  std::array<std::uint32_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives '\0', which is neither a digit nor a delimiter, so looking ahead
  // needs no bounds check.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto end = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    // An address may start with a colon only as part of "::". The gap takes one piece here, just
    // as a later "::" does in the loop.
    if (at(p + 1) != ':') return bad;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (!end()) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      // With two gaps it would be unclear how many zero pieces each one stands for.
      if (compress != -1) return bad;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (!end() && at(p) == '.') {
      if (length == 0) return bad;
      // The digits just read as hexadecimal turn out to start a dotted IPv4 tail, so step back and
      // read them again as decimal. The tail fills two pieces and must therefore start at piece 6
      // or earlier.
      p -= length;
      if (piece > 6) return bad;
      int seen = 0;
      while (!end()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (end() || !is_digit(at(p))) return bad;
        while (!end() && is_digit(at(p))) {
          const int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            // A leading zero is refused, so "01" is an error here, while ipv4_number would read it
            // as octal.
            return bad;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return bad;
          ++p;
        }
        // Two decimal numbers share one piece: 192.168 gives 192 * 256 + 168, which is 0xC0A8. The
        // piece index moves on after the second and the fourth number.
        address[static_cast<std::size_t>(piece)] =
            address[static_cast<std::size_t>(piece)] * 0x100 + static_cast<std::uint32_t>(v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    }
    if (!end() && at(p) == ':') {
      ++p;
      // A single colon at the end announces a piece that does not follow.
      if (end()) return bad;
    } else if (!end()) {
      return bad;
    }
    address[static_cast<std::size_t>(piece)] = value;
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after the gap to the end, last one first, and swaps zeros into their place.
    // "1::2:3" is stored as 1, 0, 2, 3 with compress 2 and piece 4, so two swaps take index 3 to 7
    // and index 2 to 6.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  std::array<std::uint16_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint16_t>(address[i]);
  return out;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1;
  // Starting at 1 leaves a single zero piece as "0", and the strict comparison below keeps the
  // earlier of two equal runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Away from the start, the piece before has already written its colon, so one more completes
      // the "::". The pieces 1, six zeros, 1 give "1:", ":" and "1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- Hosts ------------------------------------------------------------------------------

struct Host {
  std::string text;
  HostKind kind;
};

// Brackets mean IPv6 for every scheme. Otherwise a non-special host stays opaque text with its
// case unchanged, while a special one is decoded, lowered and tested for IPv4. An empty host
// passes only when the scheme is not special.
tl::expected<Host, UrlError> parse_host(std::string_view buffer, bool special) {
  if (!buffer.empty() && buffer.front() == '[') {
    if (buffer.size() < 2 || buffer.back() != ']') return Fail(UrlError::InvalidIpv6Address);
    auto v6 = parse_ipv6(buffer.substr(1, buffer.size() - 2));
    if (!v6) return Fail(v6.error());
    return Host{ipv6_text(*v6), HostKind::Ipv6};
  }
  if (!special) {
    std::string out;
    for (const char c : buffer) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) {
        return Fail(UrlError::InvalidDomainCharacter);
      }
      append_encoded(out, c, EncodeSet::C0Control);
    }
    return Host{out, HostKind::Opaque};
  }
  std::string domain = percent_decode(buffer);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // No IDNA here: a name that needs it is refused rather than guessed at.
    if (u >= 0x80) return Fail(UrlError::IdnaError);
    c = lower(c);
  }
  for (const char c : domain) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) {
      return Fail(UrlError::InvalidDomainCharacter);
    }
  }
  if (domain.empty()) return Fail(UrlError::EmptyHost);
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return Fail(v4.error());
    return Host{ipv4_text(*v4), HostKind::Ipv4};
  }
  return Host{domain, HostKind::Domain};
}

// --- Paths ------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Segments arrive already encoded, but encoding leaves dots and existing escapes alone, so each
// dot may still be spelled "%2e" in either case.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string low;
    for (const char c : s) low += lower(c);
    return low == ".%2e" || low == "%2e." || low == "%2e%2e";
  }
  return false;
}

// Parses path segments from `in` (which starts after the path's first slash) up to "?" or
// "#"; returns how many bytes were taken.
std::size_t parse_path(std::string_view in, bool special, std::vector<std::string>& segments) {
  // Holds the current segment in encoded form. The end of the input closes a segment as a slash
  // does, so an empty input still adds one empty segment, which the caller joins into "/".
  std::string buffer;
  std::size_t i = 0;
  while (true) {
    const bool at_end = i >= in.size();
    const char c = at_end ? '\0' : in[i];
    const bool slash = !at_end && (c == '/' || (special && c == '\\'));
    if (at_end || slash || c == '?' || c == '#') {
      if (double_dot(buffer)) {
        // With nothing left to remove, ".." at the root has no effect.
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty one behind, so that the path keeps its
        // closing slash: "a/b/.." gives "a" and "", joined as "/a/".
        if (!slash) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      // The '?' or '#' is not counted as taken, because parse_url looks for it next.
      if (!slash) return i;
    } else {
      append_encoded(buffer, c, EncodeSet::Path);
    }
    ++i;
  }
}

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator without a text. The last return covers values outside the enum.
std::string_view url_error_text(UrlError error) noexcept {
  switch (error) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::IdnaError:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
  }
  return "invalid URL";
}

std::string_view url_error_name(UrlError error) noexcept {
  switch (error) {
    case UrlError::EmptyHost:
      return "EmptyHost";
    case UrlError::IdnaError:
      return "IdnaError";
    case UrlError::InvalidPort:
      return "InvalidPort";
    case UrlError::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case UrlError::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case UrlError::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case UrlError::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
  }
  return "Invalid";
}

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "file" is special and still has no default port, so a special scheme does not guarantee a value.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a user name is still written, as ":password@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // A hostless path that would read as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

tl::expected<Url, UrlError> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string s;
  s.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  // `in`, and `rest` below, point into `s`, so `s` must not change from here on. The returned Url
  // owns its own strings.
  const std::string_view in = s;

  if (in.empty() || !is_alpha(in[0])) return Fail(UrlError::RelativeUrlWithoutBase);
  std::size_t i = 0;
  while (i < in.size() &&
         (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) {
    ++i;
  }
  if (i >= in.size() || in[i] != ':') return Fail(UrlError::RelativeUrlWithoutBase);

  Url url;
  for (std::size_t k = 0; k < i; ++k) url.scheme += lower(in[k]);
  const bool special = is_special_scheme(url.scheme);
  std::string_view rest = in.substr(i + 1);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (url.scheme == "file") {
    // File URLs always have a host, empty unless "//" names one; "localhost" means none.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') {
        ++end;
      }
      const std::string_view host_text = rest.substr(0, end);
      rest.remove_prefix(end);
      url.host = "";
      if (!host_text.empty()) {
        // No port or credentials are split off for a file URL; a ':' or '@' outside brackets
        // reaches parse_host as part of the host and is refused.
        auto host = parse_host(host_text, true);
        if (!host) return Fail(host.error());
        if (host->text != "localhost") url.host = std::move(host->text);
        url.host_kind = host->kind;
      }
    } else {
      url.host = "";
    }
    std::vector<std::string> file_segments;
    if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    rest.remove_prefix(parse_path(rest, true, file_segments));
    for (const auto& segment : file_segments) url.path += "/" + segment;
  } else if (special) {
    // Without a base, any run of slashes (or none) leads to the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  std::vector<std::string> segments;
  bool opaque = false;
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') {
      ++end;
    }
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last '@' ends the credentials; earlier ones belong to them and get encoded, so "a@b@h"
    // gives user name "a%40b" and host "h".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      // The first colon separates the two, and later ones belong to the password: "u:b:c" gives
      // the password "b%3Ac".
      const std::size_t colon = userinfo.find(':');
      for (const char c : userinfo.substr(0, colon)) {
        append_encoded(url.username, c, EncodeSet::Userinfo);
      }
      if (colon != std::string_view::npos) {
        for (const char c : userinfo.substr(colon + 1)) {
          append_encoded(url.password, c, EncodeSet::Userinfo);
        }
      }
      authority.remove_prefix(at + 1);
      if (authority.empty()) return Fail(UrlError::EmptyHost);
    }

    // Finds the colon before the port, skipping those inside an IPv6 address in brackets. The
    // search stops at the first match, so "h:1:2" has the port text "1:2" and fails on its digits.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        colon = k;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) {
      return Fail(UrlError::EmptyHost);
    }
    auto host = parse_host(host_text, special);
    if (!host) return Fail(host.error());
    url.host = std::move(host->text);
    url.host_kind = host->kind;

    if (colon != std::string_view::npos) {
      const std::string_view port_text = authority.substr(colon + 1);
      std::uint32_t port = 0;
      for (const char c : port_text) {
        if (!is_digit(c)) return Fail(UrlError::InvalidPort);
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the number at 655359 or below, so a long run of digits
        // can't wrap round to a valid port.
        if (port > 65535) return Fail(UrlError::InvalidPort);
      }
      if (!port_text.empty() && default_port(url.scheme) != port) {
        url.port = static_cast<std::uint16_t>(port);
      }
    }

    if (special) {
      if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
      rest.remove_prefix(parse_path(rest, special, segments));
    } else if (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
      rest.remove_prefix(parse_path(rest, special, segments));
    }
  } else if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    rest.remove_prefix(parse_path(rest, special, segments));
  } else {
    // File URLs come through here too, with their path already built: `rest` is then empty or
    // starts with '?' or '#', so nothing is added to url.path.
    opaque = true;
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
    for (const char c : rest.substr(0, end)) append_encoded(url.path, c, EncodeSet::C0Control);
    rest.remove_prefix(end);
  }
  if (!opaque && url.scheme != "file") {
    for (const auto& segment : segments) url.path += "/" + segment;
  }

  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    // The first '#' ends the query, while a further '?' before it is ordinary text. If there is no
    // '#', hash is npos and the query takes all that is left.
    const std::size_t hash = rest.find('#');
    std::string query;
    for (const char c : rest.substr(0, hash)) {
      append_encoded(query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    url.query = std::move(query);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    std::string fragment;
    // All the remaining text belongs to the fragment, and a further '#' stays as it is.
    for (const char c : rest.substr(1)) append_encoded(fragment, c, EncodeSet::Fragment);
    url.fragment = std::move(fragment);
  }
  return url;
}

}  // namespace trov_common::proxy
