// Feeds a Content-Type line and a body to the answer-text decoder: the text is always valid
// UTF-8, and a body without a declared charset reads exactly as lossy UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/utf8.h"
#include "src/trovs_http/http_client/body_text.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view content_type =
      newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? input : input.substr(newline + 1);

  using namespace corvend_remote::trovs_http::http_client;
  const std::string text = http_body_text(body, content_type);
  check(trov_common::is_valid_utf8(text));
  if (content_type_charset(content_type).empty()) {
    check(text == trov_common::utf8_lossy(body));
  }
  return 0;
}
