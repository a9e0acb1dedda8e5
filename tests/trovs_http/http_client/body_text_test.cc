// An answer body to text: the declared charset, UTF-8 otherwise, U+FFFD for what is invalid.
#include <gtest/gtest.h>

#include <string>

#include "src/trovs_http/http_client/body_text.h"

namespace corvend_remote::trovs_http::http_client {
namespace {

// Two tables drive these checks, one test per row. The first hands a content type to
// content_type_charset and compares the charset name it returns, in lower case and without quotes
// or padding. The second hands raw body bytes and a content type to http_body_text and compares
// the UTF-8 text that results.
struct CharsetCase {
  const char* content_type;
  const char* charset;
};

class CharsetTable : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(CharsetTable, ReadsTheParameter) {
  EXPECT_EQ(content_type_charset(GetParam().content_type), GetParam().charset);
}

INSTANTIATE_TEST_SUITE_P(
    ContentTypes, CharsetTable,
    ::testing::Values(CharsetCase{"application/json", ""},
                      CharsetCase{"text/plain; charset=ISO-8859-1", "iso-8859-1"},
                      CharsetCase{"text/plain;charset=\"Shift_JIS\"", "shift_jis"},
                      CharsetCase{"text/plain; format=flowed; CHARSET = utf-8 ", "utf-8"},
                      CharsetCase{"text/plain; charsetx=latin1", ""}, CharsetCase{"", ""}));

struct TextCase {
  const char* name;
  // Held as std::string with an explicit length where needed, because the UTF-16 row contains a
  // NUL byte that would end a C string early.
  std::string body;
  const char* content_type;
  std::string text;
};

class TextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextTable, DecodesTheBody) {
  EXPECT_EQ(http_body_text(GetParam().body, GetParam().content_type), GetParam().text);
}

// U+FFFD in UTF-8. In the row a, FF, b, E2 82 the stray FF gives one mark, and the cut-off
// sequence E2 82 gives one for both bytes, not two.
const std::string kFffd = "\xEF\xBF\xBD";

// The UTF-16LE row has three bytes: 41 00 reads as A, and the lone 42 has no partner, so it
// becomes one mark.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TextTable,
    ::testing::Values(
        TextCase{"Utf8ByDefault", "gr\xC3\xBC\xC3\x9F", "application/json", "gr\xC3\xBC\xC3\x9F"},
        TextCase{"InvalidUtf8Replaced",
                 "a\xFF"
                 "b\xE2\x82",
                 "", "a" + kFffd + "b" + kFffd},
        TextCase{"Latin1", "gr\xFC\xDF", "text/plain; charset=iso-8859-1", "gr\xC3\xBC\xC3\x9F"},
        TextCase{"ShiftJis", "\x82\xA0", "text/plain; charset=shift_jis", "\xE3\x81\x82"},
        TextCase{"InvalidInDeclaredCharset", "\x82\xA0\xFF\x41", "text/plain; charset=shift_jis",
                 "\xE3\x81\x82" + kFffd + "A"},
        TextCase{"TruncatedAtTheEnd", std::string("A\0B", 3), "text/plain; charset=utf-16le",
                 "A" + kFffd},
        TextCase{"UnknownCharsetReadsAsUtf8", "ok\xFF", "text/plain; charset=no-such-set",
                 "ok" + kFffd},
        TextCase{"OptionSuffixIsNoCharset", "\xC3\xBC", "text/plain; charset=ascii//TRANSLIT",
                 "\xC3\xBC"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvend_remote::trovs_http::http_client
