#include "src/trovs_http/http_client/body_text.h"

#include <errno.h>
#include <iconv.h>

#include <cctype>
#include <optional>
#include <vector>

#include "libs/trov_common/src/base/utf8.h"

namespace corvend_remote::trovs_http::http_client {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_utf8_label(const std::string& charset) {
  return charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8";
}

// Decodes with iconv; each sequence iconv rejects becomes one U+FFFD and decoding goes on
// after its first byte. None when iconv does not know the charset.
std::optional<std::string> iconv_decode(std::string_view body, const std::string& charset) {
  // The charset comes from the server: only names iconv might know, never an option suffix.
  for (const char c : charset) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return std::nullopt;
    }
  }
  const iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buffer(4096);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (true) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t rc = ::iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &dst, &dst_left);
    const int err = errno;
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (err == E2BIG) continue;
    if (err == EILSEQ) {
      out += kReplacement;
      ++in;
      --in_left;
      continue;
    }
    // EINVAL: the body ends inside a sequence.
    out += kReplacement;
    break;
  }
  // Flush any shift state.
  char* dst = buffer.data();
  std::size_t dst_left = buffer.size();
  ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer.data(), buffer.size() - dst_left);
  ::iconv_close(cd);
  // What iconv wrote is UTF-8; the check keeps a broken converter from passing bytes through.
  return trov_common::utf8_lossy(out);
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return lower(value);
    }
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

std::string http_body_text(std::string_view body, std::string_view content_type) {
  const std::string charset = content_type_charset(content_type);
  if (!charset.empty() && !is_utf8_label(charset)) {
    if (auto decoded = iconv_decode(body, charset)) return *std::move(decoded);
  }
  return trov_common::utf8_lossy(body);
}

}  // namespace corvend_remote::trovs_http::http_client
