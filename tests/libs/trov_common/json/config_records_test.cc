/*
 * Checks how Config, Config2 and Socks5Server are decoded from JSON, both straight from the text
 * and from a value buffered first. The table cases wrap their content in a small envelope, run it
 * down both paths and compare with an expectation that separates refused, accepted as null and
 * accepted with data. A wrongly typed simple field falls back to its default, while a repeated
 * known key, a proxy of the wrong form or malformed text refuses the whole content. The paths
 * differ in how deep an ignored value may nest.
 */
#include "libs/trov_common/src/json/config_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/libs/trov_common/json/test_text.h"

// Expected records are spelled with designated initializers; the members left out are meant
// to keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace trov_common::config {
// Readable failure output.
void PrintTo(const Socks5Server& s, std::ostream* os) {
  *os << "{" << s.proxy << "," << s.username << "," << s.password << "}";
}
}  // namespace trov_common::config

namespace trov_common::json {
namespace {

using config::Config;
using config::Config2;
using config::KeyPairBytes;
using config::Socks5Server;
using testing::nested_arrays;

// kText decodes while reading. kHeld buffers the complete value first, and that step counts its
// full nesting.
enum class Path { kText, kHeld };

// Reads `content` as the "c" value of an envelope, on the text path or held first, as the
// message decoder does when "t" comes before or after it.
template <class T, class FromText, class FromHeld>
DecodeResult<T> read_content(std::string_view content, Path path, FromText from_text,
                             FromHeld from_held) {
  // With a member key before the content and a closing brace after it, a decoder that stops too
  // early or reads too far disturbs the steps that follow.
  const std::string text = "{\"c\":" + std::string(content) + "}";
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  TROV_JSON_TRY(r.begin_object());
  Seq seq;
  std::string_view key;
  TROV_JSON_ASSIGN(const bool has_content, r.next_key(seq, key));
  // This is not an ASSERT because GoogleTest's fatal checks return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(has_content);
  T out;
  // The reader now stands at the value. On this branch the decoder has to consume exactly that
  // value; on the other, read_buffered does so and the decoder sees just the held copy.
  if (path == Path::kText) {
    TROV_JSON_ASSIGN(out, from_text(r));
  } else {
    TROV_JSON_ASSIGN(const BufferedValue held, r.read_buffered());
    TROV_JSON_ASSIGN(out, from_held(held));
  }
  // Asking for another key must find the closing brace. With the object closed, the nesting budget
  // has to be back at its starting value, so a decoder that takes a level and does not give it
  // back shows up here.
  TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
  EXPECT_FALSE(more);
  EXPECT_EQ(r.budget(), Reader::kNestingBudget);
  TROV_JSON_TRY(r.finish());
  return out;
}

// The result type is spelled out because it appears in no parameter of read_content and cannot be
// deduced.
DecodeResult<std::optional<ConfigPair>> read_sync_config(std::string_view content, Path path) {
  return read_content<std::optional<ConfigPair>>(
      content, path, [](Reader& r) { return de_json_sync_config(r); },
      [](const BufferedValue& v) { return de_buffered_sync_config(v); });
}

DecodeResult<std::optional<Socks5Server>> read_socks(std::string_view content, Path path) {
  return read_content<std::optional<Socks5Server>>(
      content, path, [](Reader& r) { return de_json_opt_socks5_server(r); },
      [](const BufferedValue& v) { return de_buffered_opt_socks5_server(v); });
}

// ---- SyncConfig contents.

// nullopt: the content is refused; otherwise the decoded content (none for a pull).
using Expect = std::optional<std::optional<ConfigPair>>;
const Expect kRejected = std::nullopt;
// The inner optional is built explicitly so that the outer one holds a value, namely an empty
// optional. That sets it apart from kRejected, where the outer one is empty.
const Expect kPull = Expect(std::optional<ConfigPair>());
Expect records(Config c, Config2 c2) { return Expect(ConfigPair(std::move(c), std::move(c2))); }
// The other record is expected at its defaults, so a value that ends up in the wrong record fails
// the comparison.
Expect config_only(Config c) { return records(std::move(c), Config2{}); }
Expect config2_only(Config2 c2) { return records(Config{}, std::move(c2)); }

// The values are repeated in writer_config(), and the two must be changed together. The two number
// arrays become the halves of key_pair.
const char kWriterConfig[] =
    R"({"id":"123456789","enc_id":"00c2VhbGVk","password":"01aGFzaA==","salt":"s4lt",)"
    R"("key_pair":[[1,2,3],[4,5]],"key_confirmed":true,"keys_confirmed":{"host-a":true,"host-b":false}})";
// The same text without `id`, so the expected record is writer_config() with an empty id.
const char kWriterConfigNoId[] =
    R"({"enc_id":"00c2VhbGVk","password":"01aGFzaA==","salt":"s4lt",)"
    R"("key_pair":[[1,2,3],[4,5]],"key_confirmed":true,"keys_confirmed":{"host-a":true,"host-b":false}})";
// Paired with writer_config2() in the same way. The option with an empty value has to survive as
// an entry.
const char kWriterConfig2[] =
    R"({"rendezvous_server":"rs.example:21116","nat_type":1,"serial":3,"unlock_pin":"1234",)"
    R"("trusted_devices":"00ZGV2","socks":{"proxy":"socks5://p:1080","username":"u","password":"pw"},)"
    R"("options":{"allow-auto-update":"Y","custom-rendezvous-server":""}})";

Config writer_config() {
  return Config{.id = "123456789",
                .enc_id = "00c2VhbGVk",
                .password = "01aGFzaA==",
                .salt = "s4lt",
                .key_pair = KeyPairBytes{{1, 2, 3}, {4, 5}},
                .key_confirmed = true,
                .keys_confirmed = {{"host-a", true}, {"host-b", false}}};
}

Config2 writer_config2() {
  return Config2{.rendezvous_server = "rs.example:21116",
                 .nat_type = 1,
                 .serial = 3,
                 .unlock_pin = "1234",
                 .trusted_devices = "00ZGV2",
                 .socks = Socks5Server{"socks5://p:1080", "u", "pw"},
                 .options = {{"allow-auto-update", "Y"}, {"custom-rendezvous-server", ""}}};
}

Config with_id(Config c, std::string id) {
  c.id = std::move(id);
  return c;
}

// The paths have separate expectations because deeply nested values are accepted from the text but
// refused when held.
struct SyncCase {
  std::string name;
  std::string content;
  Expect text;
  Expect held;
};

// For content on which the paths agree; where they differ, the table builds a SyncCase directly.
SyncCase same(std::string name, std::string content, Expect want) {
  return SyncCase{std::move(name), std::move(content), want, want};
}

// The content is an array of exactly two records, Config and then Config2. These helpers fill one
// and leave the other an empty object: `"salt":"s"` becomes `[{"salt":"s"},{}]`.
std::string in_config(const std::string& members) { return "[{" + members + "},{}]"; }
std::string in_config2(const std::string& members) { return "[{},{" + members + "}]"; }

// Cut short because the case with 20000 nested arrays would flood the output.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.content.substr(0, 200); }

class SyncConfigTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncConfigTest, BothPaths) {
  const SyncCase& c = GetParam();
  // A fatal failure on the text path ends the test before the held path is tried, and path_name
  // tells which one it was.
  for (const Path path : {Path::kText, Path::kHeld}) {
    const Expect& want = path == Path::kText ? c.text : c.held;
    const auto got = read_sync_config(c.content, path);
    const char* path_name = path == Path::kText ? "text" : "held";
    // Acceptance is settled first, because the comparisons below take the value out of both sides.
    ASSERT_EQ(got.has_value(), want.has_value())
        << path_name << ": " << (got ? "accepted" : error_kind_name(got.error().kind));
    if (!got) continue;
    ASSERT_EQ(got->has_value(), want->has_value()) << path_name;
    // Null content was accepted as expected and carries no records to compare.
    if (!got->has_value()) continue;
    EXPECT_EQ((*got)->first, (*want)->first) << path_name;
    EXPECT_EQ((*got)->second, (*want)->second) << path_name;
    // Comparing the proxy by itself prints its fields through PrintTo above. It is skipped unless
    // both sides have one.
    if ((*got)->second.socks && (*want)->second.socks) {
      EXPECT_EQ(*(*got)->second.socks, *(*want)->second.socks) << path_name;
    }
  }
}

// nat_type 2147483648 is one above the largest 32-bit signed value, so that field stays 0 while
// the content is accepted. -2147483648 fits, and is spelled -2147483647 - 1 because the literal
// 2147483648 is not an int. In the array form, elements fill the members in order: a short array
// leaves the rest at their defaults, but an eighth element is refused, as both records have seven
// members. A repeated key is harmless inside a map, yet a repeated record member refuses the
// content even if its first value had the wrong type.
std::vector<SyncCase> sync_cases() {
  std::vector<SyncCase> v = {
      // Envelope of the pair.
      same("WriterForm", std::string("[") + kWriterConfig + "," + kWriterConfig2 + "]",
           records(writer_config(), writer_config2())),
      same("WriterFormWithoutId", std::string("[") + kWriterConfigNoId + "," + kWriterConfig2 + "]",
           records(with_id(writer_config(), ""), writer_config2())),
      same("BlanksBetweenTokens", " [ { \"salt\" : \"s\" } , { } ] ",
           config_only(Config{.salt = "s"})),
      same("NullIsAPull", "null", kPull),
      same("EmptyArray", "[]", kRejected),
      same("OneRecord", "[{}]", kRejected),
      same("ThreeRecords", "[{},{},{}]", kRejected),
      same("TrailingComma", "[{},{},]", kRejected),
      same("CommaAfterFirst", "[{},]", kRejected),
      same("TextAfterSecond", "[{},{} 5]", kRejected),
      same("ObjectContent", "{}", kRejected),
      same("StringContent", "\"x\"", kRejected),
      same("NumberContent", "5", kRejected),
      same("RecordIsString", "[\"x\",{}]", kRejected),
      same("RecordIsNull", "[{},null]", kRejected),
      same("RecordIsNumber", "[{},5]", kRejected),
      // Array form of the records.
      same("ConfigFourTexts", "[[\"i\",\"e\",\"p\",\"s\"],{}]",
           config_only(Config{.id = "i", .enc_id = "e", .password = "p", .salt = "s"})),
      same("ConfigEmptyArray", "[[],[]]", records(Config{}, Config2{})),
      same("ConfigEightElements", "[[\"\",\"\",\"\",\"\",[],false,{},1],{}]", kRejected),
      same("Config2FullArray",
           "[{},[\"rs.example:21116\",1,3,\"1234\",\"00ZGV2\",[\"socks5://p:1080\",\"u\",\"pw\"],"
           "{\"allow-auto-update\":\"Y\",\"custom-rendezvous-server\":\"\"}]]",
           config2_only(writer_config2())),
      same("Config2EightElements", "[{},[\"\",0,0,\"\",\"\",null,{},1]]", kRejected),
      same("Config2ArrayBadSocks", "[{},[\"\",0,0,\"\",\"\",\"none\"]]", kRejected),
      // Tolerant scalars.
      same("NatTypeString", in_config2("\"nat_type\":\"1\""), config2_only(Config2{})),
      same("NatTypeFraction", in_config2("\"nat_type\":1.5"), config2_only(Config2{})),
      same("NatTypeExponent", in_config2("\"nat_type\":1e2"), config2_only(Config2{})),
      same("NatTypeMinusZero", in_config2("\"nat_type\":-0"), config2_only(Config2{})),
      same("NatTypeTrue", in_config2("\"nat_type\":true"), config2_only(Config2{})),
      same("NatTypeLowest", in_config2("\"nat_type\":-2147483648"),
           config2_only(Config2{.nat_type = -2147483647 - 1})),
      same("NatTypePastRange", in_config2("\"nat_type\":2147483648"), config2_only(Config2{})),
      same("SerialPastUnsigned", in_config2("\"serial\":4294967296"), config2_only(Config2{})),
      same("SerialNegative", in_config2("\"serial\":-7"), config2_only(Config2{.serial = -7})),
      same("ServerNumber", in_config2("\"rendezvous_server\":5"), config2_only(Config2{})),
      same("PinNull", in_config2("\"unlock_pin\":null,\"trusted_devices\":\"t\""),
           config2_only(Config2{.trusted_devices = "t"})),
      same("EncIdObject", in_config("\"enc_id\":{\"a\":1},\"salt\":\"s\""),
           config_only(Config{.salt = "s"})),
      same("KeyConfirmedTrue", in_config("\"key_confirmed\":true"),
           config_only(Config{.key_confirmed = true})),
      same("KeyConfirmedOne", in_config("\"key_confirmed\":1"), config_only(Config{})),
      same("KeyConfirmedString", in_config("\"key_confirmed\":\"true\""), config_only(Config{})),
      // Tolerant maps: one bad entry empties the map; a repeated key keeps the last value.
      same("OptionsOneNumber", in_config2("\"options\":{\"a\":\"1\",\"b\":2}"),
           config2_only(Config2{})),
      same("OptionsRepeatedKey", in_config2("\"options\":{\"a\":\"1\",\"a\":\"2\"}"),
           config2_only(Config2{.options = {{"a", "2"}}})),
      same("OptionsOrderA", in_config2("\"options\":{\"x\":\"1\",\"y\":\"2\"}"),
           config2_only(Config2{.options = {{"x", "1"}, {"y", "2"}}})),
      same("OptionsOrderB", in_config2("\"options\":{\"y\":\"2\",\"x\":\"1\"}"),
           config2_only(Config2{.options = {{"x", "1"}, {"y", "2"}}})),
      same("OptionsArray", in_config2("\"options\":[\"a\"]"), config2_only(Config2{})),
      same("KeysConfirmedOrderA", in_config("\"keys_confirmed\":{\"a\":true,\"b\":false}"),
           config_only(Config{.keys_confirmed = {{"a", true}, {"b", false}}})),
      same("KeysConfirmedOrderB", in_config("\"keys_confirmed\":{\"b\":false,\"a\":true}"),
           config_only(Config{.keys_confirmed = {{"a", true}, {"b", false}}})),
      same("KeysConfirmedNumber", in_config("\"keys_confirmed\":{\"a\":true,\"b\":1}"),
           config_only(Config{})),
      same("KeysConfirmedRepeated", in_config("\"keys_confirmed\":{\"a\":true,\"a\":false}"),
           config_only(Config{.keys_confirmed = {{"a", false}}})),
      same("KeysConfirmedArray", in_config("\"keys_confirmed\":[]"), config_only(Config{})),
      // Key pair: two arrays of bytes at any length, else empty.
      same("KeyPairShort", in_config("\"key_pair\":[[1,2,3],[4]]"),
           config_only(Config{.key_pair = {{1, 2, 3}, {4}}})),
      same("KeyPairEmptyHalves", in_config("\"key_pair\":[[],[]]"), config_only(Config{})),
      same("KeyPairThreeArrays", in_config("\"key_pair\":[[1],[2],[3]]"), config_only(Config{})),
      same("KeyPairOneArray", in_config("\"key_pair\":[[1]]"), config_only(Config{})),
      same("KeyPairByteTooBig", in_config("\"key_pair\":[[1,256],[2]]"), config_only(Config{})),
      same("KeyPairNegative", in_config("\"key_pair\":[[-1],[]]"), config_only(Config{})),
      same("KeyPairFloat", in_config("\"key_pair\":[[1.0],[2]]"), config_only(Config{})),
      same("KeyPairStringByte", in_config("\"key_pair\":[[1,\"a\"],[2]]"), config_only(Config{})),
      same("KeyPairObjectHalf", in_config("\"key_pair\":[[1],{}]"), config_only(Config{})),
      same("KeyPairString", in_config("\"key_pair\":\"x\""), config_only(Config{})),
      // The proxy member is strict about its form, tolerant inside.
      same("SocksString", in_config2("\"socks\":\"none\""), kRejected),
      same("SocksNumber", in_config2("\"socks\":0"), kRejected),
      same("SocksNull", in_config2("\"socks\":null"), config2_only(Config2{})),
      same("SocksEmptyObject", in_config2("\"socks\":{}"),
           config2_only(Config2{.socks = Socks5Server{}})),
      same("SocksProxyNumber", in_config2("\"socks\":{\"proxy\":7,\"username\":\"u\"}"),
           config2_only(Config2{.socks = Socks5Server{"", "u", ""}})),
      same("SocksArray", in_config2("\"socks\":[\"p\"]"),
           config2_only(Config2{.socks = Socks5Server{"p", "", ""}})),
      same("SocksRepeatedMember", in_config2("\"socks\":{\"proxy\":\"a\",\"proxy\":\"b\"}"),
           kRejected),
      same("SocksFourElements", in_config2("\"socks\":[\"a\",\"b\",\"c\",\"d\"]"), kRejected),
      // Keys: unknown ones skipped with checking, known ones exact and once only.
      same("UnknownNestedKey", in_config("\"x\":[{\"y\":[1,{\"z\":null}]}],\"salt\":\"s\""),
           config_only(Config{.salt = "s"})),
      same("UnknownKeyConfig2", in_config2("\"serial\":2,\"extra\":{\"a\":[true]}"),
           config2_only(Config2{.serial = 2})),
      same("SaltTwice", in_config("\"salt\":\"a\",\"salt\":\"b\""), kRejected),
      same("SaltTwiceFirstWrongType", in_config("\"salt\":1,\"salt\":\"b\""), kRejected),
      same("SocksTwice", in_config2("\"socks\":null,\"socks\":null"), kRejected),
      same("EscapedKey", in_config("\"\\u0073alt\":\"s\""), config_only(Config{.salt = "s"})),
      same("KeyOtherCase", in_config("\"Salt\":\"s\""), config_only(Config{})),
      same("EscapedValue", in_config("\"salt\":\"a\\u00e9\\n\""),
           config_only(Config{.salt = "a\xC3\xA9\n"})),
      // Malformed text anywhere rejects, also where the value is only read past.
      same("MalformedUnknownKey", in_config("\"x\":[1,}"), kRejected),
      same("MalformedTolerantField", in_config("\"salt\":tru"), kRejected),
      same("MalformedInWrongTypedField", in_config("\"salt\":[1,]"), kRejected),
      same("LoneSurrogateSkipped", in_config("\"x\":\"\\ud800\""), kRejected),
      same("LoneSurrogateInWrongTypedField", in_config("\"salt\":[\"\\udc00\"]"), kRejected),
      same("LoneSurrogateInOptions", in_config2("\"options\":{\"a\":\"\\ud800\"}"), kRejected),
      same("MalformedAfterBadEntry", in_config2("\"options\":{\"a\":1,\"b\":[}}"), kRejected),
  };
  // Nesting: the envelope, the content array and the record object take three of the 127
  // levels. A held content counts everything; read from the text, the values of unknown or
  // wrongly typed members are only read past and may nest at any depth.
  v.push_back(same("UnknownMemberAtHeldLimit", in_config("\"x\":" + nested_arrays(124)),
                   config_only(Config{})));
  // 3 + 125 = 128 levels, one past the limit, so holding refuses it. With 124 the sum is exactly
  // 127 and the paths still agree.
  v.push_back(SyncCase{"UnknownMemberPastHeldLimit", in_config("\"x\":" + nested_arrays(125)),
                       config_only(Config{}), kRejected});
  // Shows that the text path does not merely have a slightly higher limit. read_content also
  // checks that reading past such a value leaves the budget as it was.
  v.push_back(SyncCase{"UnknownMemberVeryDeep", in_config("\"x\":" + nested_arrays(20000)),
                       config_only(Config{}), kRejected});
  // `salt` is a known member, but an array is the wrong type for it. The value is then read past
  // like that of an unknown key and salt keeps its default, so the same split at 128 levels
  // applies.
  v.push_back(SyncCase{"WrongTypedMemberPastHeldLimit", in_config("\"salt\":" + nested_arrays(125)),
                       config_only(Config{}), kRejected});
  // The first record gives its level back when it closes, so the second starts at the same depth
  // and the sum is again 3 + 125 = 128.
  v.push_back(SyncCase{"UnknownConfig2MemberPastHeldLimit",
                       in_config2("\"x\":" + nested_arrays(125)), config2_only(Config2{}),
                       kRejected});
  // The proxy object is a fourth level of its own.
  v.push_back(same("ProxyMemberAtHeldLimit",
                   in_config2("\"socks\":{\"proxy\":" + nested_arrays(123) + "}"),
                   config2_only(Config2{.socks = Socks5Server{}})));
  // 4 + 124 = 128 levels. From the text the proxy is present with empty fields, not absent,
  // because the `socks` object itself has the right form.
  v.push_back(SyncCase{"ProxyMemberPastHeldLimit",
                       in_config2("\"socks\":{\"proxy\":" + nested_arrays(124) + "}"),
                       config2_only(Config2{.socks = Socks5Server{}}), kRejected});
  return v;
}

// GoogleTest puts the case name into the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Contents, SyncConfigTest, ::testing::ValuesIn(sync_cases()),
                         [](const auto& p) { return p.param.name; });

// ---- Socks5Server on its own (the Socks content and the proxy of SocksWs).

struct SocksCase {
  const char* name;
  std::string content;
  std::optional<std::optional<Socks5Server>> want;  // nullopt: refused
};

void PrintTo(const SocksCase& c, std::ostream* os) { *os << c.content; }

class SocksTest : public ::testing::TestWithParam<SocksCase> {};

// One expectation serves both paths, as the cases here do not nest deeply enough for them to
// differ.
TEST_P(SocksTest, BothPaths) {
  const SocksCase& c = GetParam();
  for (const Path path : {Path::kText, Path::kHeld}) {
    const auto got = read_socks(c.content, path);
    ASSERT_EQ(got.has_value(), c.want.has_value())
        << c.content << (path == Path::kText ? " (text)" : " (held)");
    if (got) {
      // Comparing the optionals covers null as well: an empty one differs from a proxy whose
      // fields are empty.
      EXPECT_EQ(*got, *c.want) << c.content;
    }
  }
}

using OptSocks = std::optional<Socks5Server>;
// A refusal is an empty outer optional, whereas OptSocks() in the table is an accepted null.
const std::optional<OptSocks> kRefused = std::nullopt;

// The outer form decides about refusal, not the types of the members: `{"proxy":5}` gives a
// present proxy with empty fields, while a bare string, number or boolean is refused. A repeat is
// refused even when the first value was dropped for its type. Ignored values are still checked, so
// a lone surrogate inside one refuses the whole proxy. An array may stop early but may not go
// beyond three elements.
INSTANTIATE_TEST_SUITE_P(
    Forms, SocksTest,
    ::testing::Values(
        SocksCase{"Null", "null", OptSocks()},
        SocksCase{"ProxyOnly", R"({"proxy":"x"})", OptSocks(Socks5Server{"x", "", ""})},
        SocksCase{"AnyOrder", R"({"password":"w","username":"u","proxy":"x"})",
                  OptSocks(Socks5Server{"x", "u", "w"})},
        SocksCase{"ProxyNumber", R"({"proxy":5})", OptSocks(Socks5Server{})},
        SocksCase{"NumberAndNull", R"({"proxy":5,"username":null})", OptSocks(Socks5Server{})},
        SocksCase{"ProxyArray", R"({"proxy":[1],"username":"u"})",
                  OptSocks(Socks5Server{"", "u", ""})},
        SocksCase{"ProxyObject", R"({"proxy":{"a":[{}]},"password":"w"})",
                  OptSocks(Socks5Server{"", "", "w"})},
        SocksCase{"UnknownKey", R"({"other":{"deep":[1]},"proxy":"x"})",
                  OptSocks(Socks5Server{"x", "", ""})},
        SocksCase{"EscapedText", R"({"proxy":"p\u00e9"})",
                  OptSocks(Socks5Server{"p\xC3\xA9", "", ""})},
        SocksCase{"ArrayOne", R"(["x"])", OptSocks(Socks5Server{"x", "", ""})},
        SocksCase{"ArrayThree", R"(["a","b","c"])", OptSocks(Socks5Server{"a", "b", "c"})},
        SocksCase{"ArrayEmpty", "[]", OptSocks(Socks5Server{})},
        SocksCase{"ArrayWrongTypes", R"([1,null,{"x":2}])", OptSocks(Socks5Server{})},
        SocksCase{"ArrayFour", R"(["a","b","c","d"])", kRefused},
        SocksCase{"RepeatedMember", R"({"proxy":"a","proxy":"b"})", kRefused},
        SocksCase{"RepeatedAfterWrongType", R"({"proxy":1,"proxy":"b"})", kRefused},
        SocksCase{"MalformedMember", R"({"proxy":tru})", kRefused},
        SocksCase{"LoneSurrogate", R"({"proxy":"\ud800"})", kRefused},
        SocksCase{"LoneSurrogateReadPast", R"({"proxy":{"a":"\udc00"}})", kRefused},
        SocksCase{"ObjectTrailingComma", R"({"proxy":"a",})", kRefused},
        SocksCase{"ArrayTrailingComma", R"(["a",])", kRefused},
        SocksCase{"String", R"("x")", kRefused}, SocksCase{"Number", "5", kRefused},
        SocksCase{"Bool", "true", kRefused}),
    [](const auto& p) { return std::string(p.param.name); });

// The element form, as the second member of a SocksWs content uses it.
TEST(SeqSocksTest, ReadsElementsUntilTheEnd) {
  struct Case {
    const char* text;
    // No value means the array as a whole is refused, even if earlier elements were decoded, as in
    // `[null,]`.
    std::optional<std::vector<OptSocks>> want;
  };
  const Case cases[] = {
      {R"([null,{"proxy":"a"},["b"]])",
       std::vector<OptSocks>{OptSocks(), Socks5Server{"a", "", ""}, Socks5Server{"b", "", ""}}},
      {"[]", std::vector<OptSocks>{}},
      {"[null,]", std::nullopt},
      {"[null null]", std::nullopt},
      {"[\"a\"]", std::nullopt},
  };
  for (const Case& c : cases) {
    // The lambda is called on the spot. The macros return errors from the function around them,
    // and the test body returns void, so the inner function turns a refusal into a value that can
    // be compared.
    auto got = [&]() -> DecodeResult<std::vector<OptSocks>> {
      TROV_JSON_ASSIGN(Reader r, Reader::open(c.text));
      TROV_JSON_TRY(r.begin_array());
      std::vector<OptSocks> out;
      // One Seq spans the whole array, as it spans both next_key calls in read_content, so it is
      // declared outside the loop.
      Seq seq;
      OptSocks element;
      for (;;) {
        // A false result marks the closing bracket, while an error leaves the lambda through the
        // macro. `[null,]` is such an error because the comma promises another element, and
        // `["a"]` is one because an element must be null, an object or an array.
        TROV_JSON_ASSIGN(const bool more, de_json_seq_opt_socks5_server(r, seq, element));
        if (!more) break;
        out.push_back(element);
      }
      TROV_JSON_TRY(r.finish());
      return out;
    }();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace trov_common::json
