#pragma once

// An HTTP answer's body as text. Pure functions; any thread.

#include <string>
#include <string_view>

namespace corvend_remote::trovs_http::http_client {

// The charset parameter of a Content-Type value, unquoted and in lower case; "" when none.
std::string content_type_charset(std::string_view content_type);

// The body as UTF-8: decoded from the declared charset (iconv), else read as UTF-8; every
// invalid sequence becomes U+FFFD. An unknown charset reads as UTF-8.
std::string http_body_text(std::string_view body, std::string_view content_type);

}  // namespace corvend_remote::trovs_http::http_client
