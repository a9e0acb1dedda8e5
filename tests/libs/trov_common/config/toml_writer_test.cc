/*
 * Pins the exact text the TOML writer produces, from single strings and keys up to a whole Config2
 * record. Strings, keys and arrays are also read back with toml++, so a form that looks right but
 * means something else fails. The record tests go through encode_record and decode_record and fix
 * the order of lines, plain values before tables. That order matters because in TOML a key written
 * after a table header belongs to that table.
 */
#include "libs/trov_common/src/config/toml_writer.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/record_file.h"

namespace trov_common::config {
namespace {

struct StringCase {
  // Becomes part of the test's name, so it must be unique in the table and free of spaces and
  // punctuation.
  const char* name;
  std::string text;
  std::string written;
};

class TomlStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(TomlStringTest, WritesTheFormAndReadsBack) {
  const StringCase& c = GetParam();
  EXPECT_EQ(toml_string(c.text), c.written);
  toml::table parsed = toml::parse("v = " + c.written + "\n");
  ASSERT_TRUE(parsed["v"].is_string());
  EXPECT_EQ(parsed["v"].value<std::string>(), c.text);
}

// The usual form is a single-quoted literal, which has no escapes. A quote or line feed inside
// calls for three single quotes; an ending quote, three quotes in a row or a control character
// other than tab and line feed needs the double-quoted form. When the text has a line feed, the
// tripled delimiter is followed by one that the parser drops, so "\nx" is written with two. The
// length 4 in OtherControls keeps the final NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, TomlStringTest,
    ::testing::Values(StringCase{"Empty", "", "''"}, StringCase{"Plain", "abc", "'abc'"},
                      StringCase{"DoubleQuoteAndBackslashStayLiteral", "a\"b\\c", "'a\"b\\c'"},
                      StringCase{"Tab", "a\tb", "'a\tb'"},
                      StringCase{"NonAscii", "\xC3\xA9\xE6\xBC\xA2", "'\xC3\xA9\xE6\xBC\xA2'"},
                      StringCase{"SingleQuote", "it's", "'''it's'''"},
                      StringCase{"LeadingQuote", "'lead", "''''lead'''"},
                      StringCase{"TwoQuotes", "a''b", "'''a''b'''"},
                      StringCase{"LineFeed", "a\nb", "'''\na\nb'''"},
                      StringCase{"LeadingLineFeed", "\nx", "'''\n\nx'''"},
                      StringCase{"QuoteAndLineFeed", "it's\nok", "'''\nit's\nok'''"},
                      StringCase{"TrailingQuote", "end'", "\"end'\""},
                      StringCase{"OnlyQuote", "'", "\"'\""},
                      StringCase{"ThreeQuotes", "a'''b", "\"a'''b\""},
                      StringCase{"CarriageReturn", "a\rb", "\"a\\rb\""},
                      StringCase{"Escapes", "\b\f\"\\\t", "\"\\b\\f\\\"\\\\\\t\""},
                      StringCase{"OtherControls", std::string("\x01\x1F\x7F\0", 4),
                                 "\"\\u0001\\u001F\\u007F\\u0000\""},
                      StringCase{"ControlAndLineFeed", "a\r\nb\"", "\"\"\"\na\\r\nb\\\"\"\"\""},
                      StringCase{"TrailingQuoteAndLineFeed", "x\ny'", "\"\"\"\nx\ny'\"\"\""}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A key with a dot must be quoted, since bare `a.b` would mean `b` inside table `a`. A line feed
// is escaped because keys have no multi-line form.
TEST(TomlKey, BareOrQuoted) {
  struct Case {
    std::string key;
    std::string written;
  } cases[] = {
      {"allow-websocket", "allow-websocket"},
      {"a_B9", "a_B9"},
      {"", "\"\""},
      {"a.b", "\"a.b\""},
      {"a b", "\"a b\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"q\"", "\"q\\\"\""},
      {"l\n", "\"l\\n\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toml_key(c.key), c.written);
    toml::table parsed = toml::parse(c.written + " = 1\n");
    EXPECT_TRUE(parsed.contains(c.key)) << c.written;
  }
}

TEST(TomlDocument, ArraysOfTwoOrMoreGoOnePerLine) {
  TomlDocument doc;
  doc.add("none", TomlValue::Array{});
  doc.add("one", TomlValue::Array{TomlValue(std::int64_t{7})});
  doc.add("two", TomlValue::Array{std::int64_t{1}, std::int64_t{2}});
  // The layout is chosen for each array by itself: the inner [1, 2] is split and indented by four
  // more spaces, while [3] stays on one line inside the split outer array.
  doc.add("nested", TomlValue::Array{TomlValue::Array{std::int64_t{1}, std::int64_t{2}},
                                     TomlValue::Array{std::int64_t{3}}});
  doc.add("flag", true);
  auto text = doc.text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "none = []\n"
            "one = [7]\n"
            "two = [\n    1,\n    2,\n]\n"
            "nested = [\n    [\n        1,\n        2,\n    ],\n    [3],\n]\n"
            "flag = true\n");
  toml::table parsed = toml::parse(*text);
  EXPECT_EQ(parsed["nested"][0][1].value<std::int64_t>(), 2);
}

TEST(TomlDocument, InvalidUtf8IsRefused) {
  TomlDocument value_doc;
  // The byte 0xFF cannot occur in UTF-8. The failure shows when text() is called, not at the add.
  value_doc.add("k", "\xFF");
  EXPECT_FALSE(value_doc.text());
  TomlDocument key_doc;
  // 0xC3 opens a two-byte sequence that is cut short here. The bad key sits in a sub-table, so the
  // refusal has to reach the whole document.
  key_doc.add_table("t").add("\xC3", "v");
  EXPECT_FALSE(key_doc.text());
}

TEST(Config2Layout, PlainValuesThenTables) {
  Config2 c;
  c.rendezvous_server = "rs.example.net:21116";
  c.nat_type = 1;
  c.serial = -3;
  c.unlock_pin = "00sealed";
  c.socks = Socks5Server{"socks5://127.0.0.1:1080", "user", ""};
  c.options = {{"allow-websocket", "Y"}, {"key with space", "v"}};
  auto text = encode_record<Config2Format>(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "rendezvous_server = 'rs.example.net:21116'\n"
            "nat_type = 1\n"
            "serial = -3\n"
            "unlock_pin = '00sealed'\n"
            "trusted_devices = ''\n"
            "\n"
            "[socks]\n"
            "proxy = 'socks5://127.0.0.1:1080'\n"
            "username = 'user'\n"
            "password = ''\n"
            "\n"
            "[options]\n"
            "allow-websocket = 'Y'\n"
            "\"key with space\" = 'v'\n");
  auto back = decode_record<Config2Format>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(Config2Layout, NoProxyWritesNoSocksTableButAlwaysTheOptionsHeader) {
  auto text = encode_record<Config2Format>(Config2{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = ''\n"
            "trusted_devices = ''\n\n[options]\n");
}

}  // namespace
}  // namespace trov_common::config
