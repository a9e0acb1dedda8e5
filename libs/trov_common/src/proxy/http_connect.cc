/*
 * Builds the CONNECT request, gathers the bytes of the proxy's answer and decides whether that
 * answer opens the tunnel. Data from the stream goes through feed in pieces of any size until the
 * collector is done or failed, and the finished head is then given to check_connect_response,
 * which runs the parser and reduces its result to success or a ProxyFailure. The collector is the
 * only part that keeps state between calls; the others work from their arguments alone. Bytes that
 * feed does not take are already tunnel data, so the caller must keep them.
 */
#include "libs/trov_common/src/proxy/http_connect.h"

#include <algorithm>

#include <fmt/format.h>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::proxy {
namespace {

// Standard base64 with padding. Three bytes become one 24-bit number that is cut into four 6-bit
// indexes: "a:b" is 0x613A62, the indexes are 24, 19, 41 and 34, and the text is "YTpi".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts through unsigned char keep bytes of 0x80 and above from being sign-extended into
    // the upper bits.
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte is left: its 8 bits fill two characters, the second padded with zero bits, so "a"
  // becomes "YQ==".
  if (i + 1 == in.size()) {
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left: 16 bits need three characters, so "a:" becomes "YTo=".
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The token characters HTTP allows in a header name. Blanks and the colon are not among them,
// which is what ends the name scan in parse_response_head.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Field values and reason phrases: visible characters, blanks and obs-text.
bool is_text_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// A cursor over the head with the line-ending rule: CR LF or a bare LF.
struct Cursor {
  std::string_view s;
  std::size_t p = 0;

  bool at_end() const { return p >= s.size(); }
  // Call only when at_end() is false; there is no bounds check here.
  unsigned char peek() const { return static_cast<unsigned char>(s[p]); }
  // Consumes a line ending at p; false when there is none.
  bool take_newline() {
    if (!at_end() && s[p] == '\n') {
      ++p;
      return true;
    }
    // A CR without an LF right after it is not a line ending, and p stays where it was.
    if (p + 1 < s.size() && s[p] == '\r' && s[p + 1] == '\n') {
      p += 2;
      return true;
    }
    return false;
  }
};

}  // namespace

std::string build_connect_request(const ProxyKind& proxy, std::string_view host,
                                  std::uint16_t port) {
  // The indexed arguments put the same host:port into the request line and the Host field.
  std::string out = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  if (proxy.credentials) {
    out += "Proxy-Authorization: Basic " +
           base64(proxy.credentials->username + ":" + proxy.credentials->password) + "\r\n";
  }
  out += "\r\n";
  return out;
}

// State and failure are set together, so failure() has its real value as soon as state() says
// Failed.
void HeadCollector::fail_with(ProxyFailure failure) {
  state_ = State::Failed;
  failure_ = std::move(failure);
}

// Each round takes either one piece that ends in a newline or the unfinished remainder of the
// data. The loop stops at the end of the head even if data goes on, so the first tunnel bytes are
// not swallowed.
std::size_t HeadCollector::feed(std::string_view data) {
  std::size_t taken = 0;
  while (state_ == State::NeedMore && taken < data.size()) {
    // Room left before the head would pass the limit; one byte more shows it was passed.
    const std::size_t room = kMaxResponseHeadLength + 1 - head_.size();
    const std::string_view rest = data.substr(taken);
    const std::size_t newline = rest.substr(0, room).find('\n');
    // No newline within the room left: keep the partial line for the next call. With 4090 bytes
    // held the room is 7, and taking all 7 makes 4097, which is over the limit and fails without
    // waiting for the line to end.
    if (newline == std::string_view::npos) {
      const std::size_t n = std::min(room, rest.size());
      head_.append(rest.substr(0, n));
      taken += n;
      if (head_.size() > kMaxResponseHeadLength) {
        fail_with(ProxyFailure::header_too_long(head_.size()));
      }
      break;
    }
    head_.append(rest.substr(0, newline + 1));
    taken += newline + 1;
    // The newest line only, including any part of it that earlier calls brought.
    const std::string_view line = std::string_view(head_).substr(line_start_);
    // Checked on whole lines, so a multi-byte character split between two calls is not mistaken
    // for bad UTF-8.
    if (!is_valid_utf8(line)) {
      fail_with(ProxyFailure::io(
          IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8")));
      break;
    }
    line_start_ = head_.size();
    if (head_.size() > kMaxResponseHeadLength) {
      fail_with(ProxyFailure::header_too_long(head_.size()));
    } else if (head_.size() >= 4 && head_.ends_with("\r\n\r\n")) {
      // The test looks at the collected head, not at this piece of data, so the four closing bytes
      // may arrive in separate calls. Lines that end in a bare LF are collected but do not finish
      // the head.
      state_ = State::Done;
    }
  }
  return taken;
}

// Leaves a finished head or an earlier failure untouched.
void HeadCollector::end_of_stream() {
  if (state_ == State::NeedMore) fail_with(ProxyFailure::end_of_file());
}

// Reads strictly from left to right and returns at the first violation, with the error kind naming
// the part that was wrong. Header names and values are checked and counted, not stored.
tl::expected<std::optional<ResponseHead>, HttpParseError> parse_response_head(
    std::string_view head, std::size_t max_headers) {
  using Fail = tl::unexpected<HttpParseError>;
  Cursor c{head};
  // Empty lines before the status line are skipped.
  while (c.take_newline()) {
  }
  if (c.at_end()) return std::optional<ResponseHead>();

  ResponseHead out;
  constexpr std::string_view kVersion = "HTTP/1.";
  // A head shorter than the version text compares unequal and fails here too.
  if (c.s.substr(c.p, kVersion.size()) != kVersion) {
    // A prefix of a version that the head cut off says nothing yet; anything else is wrong.
    return Fail(HttpParseError::Version);
  }
  c.p += kVersion.size();
  if (c.at_end() || (c.peek() != '0' && c.peek() != '1')) return Fail(HttpParseError::Version);
  out.minor_version = static_cast<std::uint8_t>(c.peek() - '0');
  ++c.p;
  if (c.at_end() || c.peek() != ' ') return Fail(HttpParseError::Version);
  ++c.p;
  for (int i = 0; i < 3; ++i) {
    if (c.at_end() || c.peek() < '0' || c.peek() > '9') return Fail(HttpParseError::Status);
    // Exactly three digits are read, so 200 builds up as 2, 20, 200 and the largest value, 999,
    // fits the field.
    out.status = static_cast<std::uint16_t>(out.status * 10 + (c.peek() - '0'));
    ++c.p;
  }
  // The reason phrase is optional: a line ending straight after the digits leaves it empty,
  // otherwise one blank must come first.
  if (!c.take_newline()) {
    if (c.at_end() || c.peek() != ' ') return Fail(HttpParseError::Status);
    ++c.p;
    const std::size_t start = c.p;
    while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_text_char(c.peek())) return Fail(HttpParseError::Status);
      ++c.p;
    }
    out.reason = std::string(c.s.substr(start, c.p - start));
    if (!c.take_newline()) return Fail(HttpParseError::Status);
  }

  while (true) {
    // The empty line ends the head. It is tested before the slot count, so exactly max_headers
    // headers are accepted and one more is refused.
    if (c.take_newline()) return std::optional<ResponseHead>(out);
    if (c.at_end()) return Fail(HttpParseError::NewLine);
    if (out.header_count == max_headers) return Fail(HttpParseError::TooManyHeaders);
    // Header name: a token right up to the colon (no folding, no blanks before ':').
    const std::size_t name_start = c.p;
    while (!c.at_end() && is_tchar(c.peek())) ++c.p;
    // A continuation line starts with a blank, so its name is empty and it fails here.
    if (c.p == name_start || c.at_end() || c.peek() != ':') return Fail(HttpParseError::HeaderName);
    ++c.p;
    while (!c.at_end() && (c.peek() == ' ' || c.peek() == '\t')) ++c.p;
    while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_text_char(c.peek())) return Fail(HttpParseError::HeaderValue);
      ++c.p;
    }
    if (!c.take_newline()) {
      // Running out of input means the line was never ended; anything else here is a CR inside the
      // value.
      return Fail(c.at_end() ? HttpParseError::NewLine : HttpParseError::HeaderValue);
    }
    ++out.header_count;
  }
}

// Three outcomes lie nested in the result: a parse error, a head with no status line, and a status
// to compare. Other 2xx codes count as failures as well.
tl::expected<void, ProxyFailure> check_connect_response(std::string_view head) {
  auto parsed = parse_response_head(head);
  if (!parsed) return tl::unexpected(ProxyFailure::http_parse(parsed.error()));
  if (!*parsed) return tl::unexpected(ProxyFailure::no_http_code());
  if ((*parsed)->status != 200) return tl::unexpected(ProxyFailure::http_code((*parsed)->status));
  return {};
}

}  // namespace trov_common::proxy
