/*
 * Feeds handwritten payloads to decode_data_frame and compares the result with the expected
 * message, or with none where the payload must be refused. Frame cases are complete payloads,
 * while content cases give a kind and a content text that three tests wrap as tag first, content
 * first and array. Each content case carries two expectations, because content that arrives before
 * its tag has to be held until the kind is known, and the two routes differ in how deep a value
 * may nest. Small builders produce the payload text and the matching expected value side by side,
 * so both have to change together.
 */
#include "src/ipc/data/data_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_json.h"

namespace corvend_remote::ipc {
namespace {

using trov_common::config::Config2;
using Record = trov_common::config::Config;

// Shorthand for a payload that must be refused; it converts to an empty optional of Data in both
// case types.
constexpr std::nullopt_t kNone = std::nullopt;

// Used for failure messages only. It prints a message through the writer, so a field the writer
// leaves out, such as the data of FileBlockFromCM, does not appear even if it caused the mismatch.
std::string show(const std::optional<Data>& m) { return m ? data_to_json(*m) : "no message"; }

std::string nested_arrays(std::size_t depth) {
  // A depth of 3 gives [[[]]]. A depth of 0 gives an empty text, which is not a JSON value.
  return std::string(depth, '[') + std::string(depth, ']');
}

// ---- Whole frames: envelope forms, text rules and failures that involve no path choice.

struct FrameCase {
  // The complete text handed to the decoder, which may be malformed on purpose.
  std::string payload;
  // Empty when the decoder must refuse the payload.
  std::optional<Data> expected;
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter.
// PrintToString quotes and escapes the text, which keeps control characters readable.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.payload); }

class DecodeFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(DecodeFrameTest, GivesMessageOrNone) {
  const FrameCase& c = GetParam();
  // A refusal is an ordinary result here, an empty optional, so accepted and refused payloads go
  // through the same comparison.
  const std::optional<Data> got = decode_data_frame(c.payload);
  EXPECT_EQ(got, c.expected) << c.payload << "\n got: " << show(got)
                             << "\n want: " << show(c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, DecodeFrameTest,
    ::testing::Values(
        FrameCase{R"({"t":"Close"})", msg::Close{}},
        FrameCase{R"({"t":"Close","c":null})", msg::Close{}},
        FrameCase{R"({"c":null,"t":"Close"})", msg::Close{}},
        FrameCase{R"({"t":{"Close":null}})", msg::Close{}},
        FrameCase{R"(["Close",null])", msg::Close{}},
        FrameCase{" \t\n\r{ \"t\" :\t\"Close\"\n,\r\"c\" : null } \r\n", msg::Close{}},
        FrameCase{" [ \"Close\" , null ] ", msg::Close{}},
        FrameCase{" { \"t\" : { \"Close\" : null } } ", msg::Close{}},
        FrameCase{R"(["ClickTime",5])", msg::ClickTime{5}},
        FrameCase{R"({"\u0074":"Cl\u006fse"})", msg::Close{}},
        FrameCase{R"({"x":1,"c":null,"y":[2],"t":"Close","z":{}})", msg::Close{}},
        FrameCase{R"({"t":"Close","x":[1,{"y":"z"}]})", msg::Close{}},
        FrameCase{R"({"t":"Close","x":"\ud83d\ude00"})", msg::Close{}},
        FrameCase{R"({"t":"SystemInfo"})", msg::SystemInfo{}},
        FrameCase{R"({"t":"SystemInfo","c":null})", msg::SystemInfo{}},
        FrameCase{R"({"t":"SystemInfo","c":"x"})", msg::SystemInfo{"x"}},
        FrameCase{R"({"t":"SyncConfig"})", msg::SyncConfig{}},
        FrameCase{R"({"t":"HasNoActiveConns"})", msg::HasNoActiveConns{}},
        FrameCase{R"({"t":"Options"})", msg::Options{}},
        FrameCase{R"({"t":"SocksWs"})", msg::SocksWs{}},
        FrameCase{R"({"t":"Authorize"})", msg::Authorize{}},
        // Not one JSON value.
        FrameCase{"", kNone}, FrameCase{" \n", kNone}, FrameCase{"{", kNone},
        FrameCase{R"({"t":"Test",})", kNone}, FrameCase{R"(["Close",null,])", kNone},
        FrameCase{"{'t':'Test'}", kNone}, FrameCase{R"(/*x*/{"t":"Test"})", kNone},
        FrameCase{R"({"t":"Test"}//)", kNone}, FrameCase{"\xEF\xBB\xBF{\"t\":\"Test\"}", kNone},
        FrameCase{R"({"t":"Test"}{"t":"Test"})", kNone}, FrameCase{R"({"t":"Test"}x)", kNone},
        FrameCase{R"({"t":"Close","x":[1,}})", kNone},
        FrameCase{R"({"t":"Close","x":"\ud800"})", kNone},
        FrameCase{R"({"t":"Close","x":"\udc00"})", kNone},
        FrameCase{R"({"t":"Close","x":"\ud800\u0041"})", kNone},
        FrameCase{R"({"t":"Close","x":"\q"})", kNone},
        FrameCase{"{\"t\":\"Close\",\"x\":\"a\x01\"}", kNone},
        // Not UTF-8, also where the bytes would only be skipped.
        FrameCase{"{\"t\":\"Theme\",\"c\":\"\xFF\"}", kNone},
        FrameCase{"{\"t\":\"Close\",\"x\":\"\xC0\xAF\"}", kNone},
        FrameCase{"{\"t\":\"Close\",\"x\":\"\xE2\x82\"}", kNone},
        FrameCase{"{\"t\":\"Close\",\"x\":\"\xED\xA0\x80\"}", kNone},
        // Not an object or an array.
        FrameCase{R"("Close")", kNone}, FrameCase{"null", kNone}, FrameCase{"5", kNone},
        // No tag, or a tag or content given twice.
        FrameCase{"{}", kNone}, FrameCase{R"({"c":null})", kNone}, FrameCase{R"({"x":1})", kNone},
        FrameCase{R"({"t":"Test","t":"Test"})", kNone},
        FrameCase{R"({"c":1,"c":1,"t":"ClickTime"})", kNone},
        FrameCase{R"({"t":"Close","c":null,"t":"Close"})", kNone},
        FrameCase{R"({"t":"Close","c":null,"c":null})", kNone},
        FrameCase{R"({"c":null,"t":"Close","c":null})", kNone},
        FrameCase{R"({"c":null,"t":"Close","t":"Close"})", kNone},
        // The tag names no kind.
        FrameCase{R"({"t":"close"})", kNone}, FrameCase{R"({"t":" Close"})", kNone},
        FrameCase{R"({"t":"Clos"})", kNone}, FrameCase{R"({"t":"CloseX"})", kNone},
        FrameCase{R"({"t":8})", kNone}, FrameCase{R"({"t":null})", kNone},
        FrameCase{R"({"t":{"Close":1}})", kNone}, FrameCase{R"({"t":{"Close":{}}})", kNone},
        FrameCase{R"({"t":{"Close":null,"Test":null}})", kNone}, FrameCase{R"({"t":{}})", kNone},
        FrameCase{R"({"t":["Close"]})", kNone}, FrameCase{R"({"c":null,"t":{"Close":{}}})", kNone},
        // Content required but left out.
        FrameCase{R"({"t":"ClickTime"})", kNone}, FrameCase{R"({"t":"ChatMessage"})", kNone},
        FrameCase{R"({"t":"Theme"})", kNone}, FrameCase{R"({"t":"Config"})", kNone},
        FrameCase{R"({"t":"FileReadDone"})", kNone},
        // Content of the wrong form or type.
        FrameCase{R"({"t":"Close","c":0})", kNone},
        FrameCase{R"({"t":"ClickTime","c":1.0})", kNone},
        // The array form is not [tag, content].
        FrameCase{"[]", kNone}, FrameCase{R"(["Close"])", kNone},
        FrameCase{R"(["Close",null,1])", kNone}, FrameCase{R"([{"Close":null},null])", kNone},
        FrameCase{R"([9,null])", kNone}, FrameCase{R"(["ClickTime"])", kNone}));

// ---- Contents: each case runs with "t" first (read from the text) and with "c" first (held).

struct ContentCase {
  // Pasted between quotes without escaping, so it must be a plain kind name.
  std::string kind;
  // Raw JSON text, not a value: a text content carries its own quotes, and broken JSON can be
  // given on purpose.
  std::string content;
  // Also the expectation for the array form, where the tag stands before the content as well.
  std::optional<Data> direct;  // with "t" first
  // Differs from direct only in cases built by ByPath.
  std::optional<Data> held;    // with "c" first
};

// For cases where member order makes no difference. expected is copied into both fields, not
// moved, because a move into the first would leave the second with a moved-from value.
ContentCase Same(std::string kind, std::string content, std::optional<Data> expected) {
  return ContentCase{std::move(kind), std::move(content), expected, expected};
}

// Prints the kind and the escaped content, so a failing parameter can be matched to its row in the
// tables below.
void PrintTo(const ContentCase& c, std::ostream* os) {
  *os << c.kind << ' ' << ::testing::PrintToString(c.content);
}

class DecodeContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(DecodeContentTest, TagFirst) {
  const ContentCase& c = GetParam();
  // ClickTime with content 5 becomes {"t":"ClickTime","c":5}. The kind is known by the time the
  // content is reached, so the content can be read straight from the text.
  const std::string payload = "{\"t\":\"" + c.kind + "\",\"c\":" + c.content + "}";
  const std::optional<Data> got = decode_data_frame(payload);
  EXPECT_EQ(got, c.direct) << payload << "\n got: " << show(got) << "\n want: " << show(c.direct);
}

TEST_P(DecodeContentTest, ContentFirst) {
  const ContentCase& c = GetParam();
  // The same case becomes {"c":5,"t":"ClickTime"}. The decoder meets the content before it knows
  // its type, so the result is compared with held.
  const std::string payload = "{\"c\":" + c.content + ",\"t\":\"" + c.kind + "\"}";
  const std::optional<Data> got = decode_data_frame(payload);
  EXPECT_EQ(got, c.held) << payload << "\n got: " << show(got) << "\n want: " << show(c.held);
}

TEST_P(DecodeContentTest, ArrayForm) {
  const ContentCase& c = GetParam();
  // The same case becomes ["ClickTime",5]. The tag comes first again, so the expectation is
  // direct, without the depth limit that applies to held content.
  const std::string payload = "[\"" + c.kind + "\"," + c.content + "]";
  const std::optional<Data> got = decode_data_frame(payload);
  EXPECT_EQ(got, c.direct) << payload << "\n got: " << show(got) << "\n want: " << show(c.direct);
}

// Taken from numeric_limits because C++ has no negative literals: 9223372036854775808 would be
// read first, and it does not fit a signed 64-bit type.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// Equal to 18446744073709551615, the largest value the unsigned 64-bit fields accept; the tables
// also try one more than this and expect a refusal.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Integers must be written as plain integers within the exact range of the field. 5.0, 5e0 and -0
// are refused although their value is whole, and so is a number in quotes. Out-of-range numbers
// are refused, not wrapped: UserSid takes 4294967295 but not 4294967296, and NatType takes
// -2147483648 but not 2147483648. null depends on the kind: UserSid, NatType and VideoConnCount
// become empty, while ClickTime refuses it. The expected NatType minimum is written as -2147483647
// - 1 so that it stays within int.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DecodeContentTest,
    ::testing::Values(
        Same("ClickTime", "5", msg::ClickTime{5}), Same("ClickTime", "-5", msg::ClickTime{-5}),
        Same("ClickTime", "-9223372036854775808", msg::ClickTime{kI64Min}),
        Same("ClickTime", "9223372036854775807",
             msg::ClickTime{std::numeric_limits<std::int64_t>::max()}),
        Same("ClickTime", "9223372036854775808", kNone), Same("ClickTime", "5.0", kNone),
        Same("ClickTime", "5e0", kNone), Same("ClickTime", "1e1", kNone),
        Same("ClickTime", "-0", kNone), Same("ClickTime", "\"5\"", kNone),
        Same("ClickTime", "null", kNone), Same("ClickTime", "05", kNone),
        Same("ClickTime", "+5", kNone), Same("MouseMoveTime", "-1", msg::MouseMoveTime{-1}),
        Same("UserSid", "4294967295", msg::UserSid{4294967295U}),
        Same("UserSid", "4294967296", kNone), Same("UserSid", "-1", kNone),
        Same("UserSid", "null", msg::UserSid{}),
        Same("NatType", "-2147483648", msg::NatType{-2147483647 - 1}),
        Same("NatType", "2147483648", kNone), Same("NatType", "null", msg::NatType{}),
        Same("ControllingSessionCount", "18446744073709551615",
             msg::ControllingSessionCount{kU64Max}),
        Same("ControllingSessionCount", "18446744073709551616", kNone),
        Same("ControllingSessionCount", "-1", kNone), Same("ControllingSessionCount", "0.0", kNone),
        Same("VideoConnCount", "null", msg::VideoConnCount{}),
        Same("VideoConnCount", "7", msg::VideoConnCount{7}), Same("VideoConnCount", "-7", kNone)));

INSTANTIATE_TEST_SUITE_P(
    FlagsAndTexts, DecodeContentTest,
    ::testing::Values(
        Same("ClipboardFileEnabled", "true", msg::ClipboardFileEnabled{true}),
        Same("VoiceCallResponse", "false", msg::VoiceCallResponse{false}),
        Same("ClipboardFileEnabled", "1", kNone), Same("ClipboardFileEnabled", "0", kNone),
        Same("ClipboardFileEnabled", "\"true\"", kNone),
        Same("ClipboardFileEnabled", "null", kNone),
        Same("HasNoActiveConns", "true", msg::HasNoActiveConns{true}),
        Same("HasNoActiveConns", "null", msg::HasNoActiveConns{}),
        Same("HasNoActiveConns", "1", kNone),
        Same("ControlPermissionsRemoteModify", "false", msg::ControlPermissionsRemoteModify{false}),
        Same("Theme", "\"\"", msg::Theme{""}), Same("Language", "\"fr\"", msg::Language{"fr"}),
        Same("UrlLink", "\"corvend://x\"", msg::UrlLink{"corvend://x"}),
        Same("CloseVoiceCall", "\"bye\"", msg::CloseVoiceCall{"bye"}),
        Same("CmErr", "\"e\"", msg::CmErr{"e"}),
        Same("SwitchSidesRequest", "\"id\"", msg::SwitchSidesRequest{"id"}),
        Same("HwCodecConfig", "\"{}\"", msg::HwCodecConfig{"{}"}), Same("Theme", "5", kNone),
        Same("Theme", "null", kNone), Same("Theme", "[]", kNone),
        Same("Theme", R"("a\n\"\\\/\b\f\r\t\u00e9\ud83d\ude00")",
             msg::Theme{"a\n\"\\/\b\f\r\t\xC3\xA9\xF0\x9F\x98\x80"}),
        Same("Theme", R"("\u0000")", msg::Theme{std::string(1, '\0')}),
        Same("Theme", R"("\ud800")", kNone), Same("Theme", R"("\udc00x")", kNone),
        Same("Theme", R"("\ud800\u0041")", kNone), Same("Theme", R"("\x")", kNone),
        Same("Theme", R"("\u12")", kNone), Same("Theme", "\"a\tb\"", kNone),
        Same("Theme", "\"\xC3\xA9\"", msg::Theme{"\xC3\xA9"}),
        Same("Authorize", "null", msg::Authorize{}), Same("Authorize", "{}", kNone),
        Same("Authorize", "0", kNone), Same("Close", "[]", kNone),
        Same("ClearTrustedDevices", "null", msg::ClearTrustedDevices{})));

INSTANTIATE_TEST_SUITE_P(
    BytesAndTuples, DecodeContentTest,
    ::testing::Values(
        Same("RawMessage", "[]", msg::RawMessage{}),
        Same("RawMessage", "[0,255]", msg::RawMessage{{0, 255}}),
        Same("RawMessage", "[256]", kNone), Same("RawMessage", "[-1]", kNone),
        Same("RawMessage", "[1.0]", kNone), Same("RawMessage", "\"ab\"", kNone),
        Same("RawMessage", "[\"a\"]", kNone), Same("RawMessage", "null", kNone),
        Same("RemoveTrustedDevices", "[]", msg::RemoveTrustedDevices{}),
        Same("RemoveTrustedDevices", R"(["ab",[1,2]])",
             msg::RemoveTrustedDevices{{{97, 98}, {1, 2}}}),
        Same("RemoveTrustedDevices", R"([[1,2],"ab"])",
             msg::RemoveTrustedDevices{{{1, 2}, {97, 98}}}),
        Same("RemoveTrustedDevices", R"(["abc"])", msg::RemoveTrustedDevices{{{97, 98, 99}}}),
        Same("RemoveTrustedDevices", R"(["\u00e9"])", msg::RemoveTrustedDevices{{{0xC3, 0xA9}}}),
        Same("RemoveTrustedDevices", "[[256]]", kNone),
        Same("RemoveTrustedDevices", "[null]", kNone),
        Same("RemoveTrustedDevices", "\"ab\"", kNone),
        Same("Config", R"(["name",null])", msg::Config{"name", std::nullopt}),
        Same("Config", R"(["name","v"])", msg::Config{"name", "v"}),
        Same("Config", R"(["name"])", kNone), Same("Config", R"(["name",null,null])", kNone),
        Same("Config", R"({"name":"n","value":null})", kNone),
        Same("Config", R"([null,null])", kNone),
        Same("OnlineStatus", "[-5,true]", msg::OnlineStatus{OnlineStatusPair{-5, true}}),
        Same("OnlineStatus", "null", msg::OnlineStatus{}), Same("OnlineStatus", "[-5,1]", kNone),
        Same("OnlineStatus", "[-5]", kNone), Same("OnlineStatus", "[-5,true,1]", kNone),
        Same("ConfirmedKey", "[[1],[2,3]]", msg::ConfirmedKey{BytePair{{1}, {2, 3}}}),
        Same("ConfirmedKey", "[[],[]]", msg::ConfirmedKey{BytePair{}}),
        Same("ConfirmedKey", "null", msg::ConfirmedKey{}),
        Same("ConfirmedKey", R"([[1],"ab"])", kNone), Same("ConfirmedKey", "[[1]]", kNone),
        Same("FileTransferLog", R"(["a","b"])", msg::FileTransferLog{StringPair{"a", "b"}}),
        Same("FileTransferLog", R"(["a"])", kNone), Same("FileTransferLog", R"(["a",null])", kNone),
        Same("WaylandScreencastRestoreToken", R"(["k","v"])",
             msg::WaylandScreencastRestoreToken{StringPair{"k", "v"}}),
        Same("InstallOption", R"(["a","b"])", msg::InstallOption{StringPair{"a", "b"}}),
        Same("InstallOption", "null", msg::InstallOption{}),
        Same("InstallOption", R"(["a"])", kNone),
        Same("Options", R"({"a":"1","a":"2"})", msg::Options{StringMap{{"a", "2"}}}),
        Same("Options", R"({"b":"2","a":"1"})", msg::Options{StringMap{{"a", "1"}, {"b", "2"}}}),
        Same("Options", "{}", msg::Options{StringMap{}}), Same("Options", "null", msg::Options{}),
        Same("Options", R"({"a":1})", kNone), Same("Options", R"({"a":null})", kNone),
        Same("Options", R"([["a","1"]])", kNone)));

// The argument order is also the positional order of the array form, so proxy("a", "b", "c")
// matches ["a","b","c"]. Arguments left out become empty texts, which is what the decoder gives
// for missing members.
Socks5Server proxy(std::string p, std::string u = "", std::string pw = "") {
  return Socks5Server{std::move(p), std::move(u), std::move(pw)};
}

// Proxy records are read tolerantly: a member of the wrong type becomes an empty text and the
// others are kept, so {"proxy":[1],"username":"u"} still yields the username. Tolerance ends at
// malformed JSON, a repeated member, more than three array elements, or a record that is neither
// object nor array. null and {} differ: null gives Socks without a record, {} gives a record with
// three empty texts. SocksWs needs exactly two elements, the first being null or a record.
INSTANTIATE_TEST_SUITE_P(
    ProxyRecords, DecodeContentTest,
    ::testing::Values(
        Same("Socks", R"({"proxy":"x"})", msg::Socks{proxy("x")}),
        Same("Socks", R"({"password":"c","username":"b","proxy":"a"})",
             msg::Socks{proxy("a", "b", "c")}),
        Same("Socks", R"(["x"])", msg::Socks{proxy("x")}),
        Same("Socks", R"(["a","b","c"])", msg::Socks{proxy("a", "b", "c")}),
        Same("Socks", "[]", msg::Socks{proxy("")}), Same("Socks", "{}", msg::Socks{proxy("")}),
        Same("Socks", "null", msg::Socks{}), Same("Socks", R"({"proxy":5})", msg::Socks{proxy("")}),
        Same("Socks", R"({"proxy":5,"username":null})", msg::Socks{proxy("")}),
        Same("Socks", R"({"proxy":[1],"username":"u"})", msg::Socks{proxy("", "u")}),
        Same("Socks", R"({"proxy":{"a":[true]},"x":1,"password":"p"})",
             msg::Socks{proxy("", "", "p")}),
        Same("Socks", R"({"proxy":"a","proxy":"b"})", kNone),
        Same("Socks", R"(["a","b","c","d"])", kNone), Same("Socks", R"({"proxy":tru})", kNone),
        Same("Socks", "\"x\"", kNone), Same("Socks", "5", kNone),
        Same("SocksWs", R"([null,"Y"])", msg::SocksWs{SocksWsPair{std::nullopt, "Y"}}),
        Same("SocksWs", R"([{"proxy":"p"},"N"])", msg::SocksWs{SocksWsPair{proxy("p"), "N"}}),
        Same("SocksWs", R"([["p","u"],""])", msg::SocksWs{SocksWsPair{proxy("p", "u"), ""}}),
        Same("SocksWs", "null", msg::SocksWs{}), Same("SocksWs", "[null]", kNone),
        Same("SocksWs", R"([null,"Y",1])", kNone), Same("SocksWs", R"(["p","Y"])", kNone)));

// ---- Struct-variant kinds.

msg::Login login_sample() {
  // The expected value for the unedited object. Designated initializers must follow the
  // declaration order of the fields. quiet is true here so that the case which drops it can show
  // it falling back to false.
  return msg::Login{.id = -1,
                    .is_file_transfer = true,
                    .is_view_camera = false,
                    .is_terminal = true,
                    .peer_id = "123456789",
                    .name = "Ann",
                    .avatar = "a.png",
                    .authorized = true,
                    .port_forward = "22",
                    .keyboard = true,
                    .clipboard = false,
                    .audio = true,
                    .file = false,
                    .file_transfer_enabled = true,
                    .restart = false,
                    .recording = true,
                    .block_input = false,
                    .privacy_mode = true,
                    .from_switch = true,
                    .quiet = true};
}

// The members of login_sample() as "key":value texts in writer order.
std::vector<std::string> login_members() {
  // The cases below address these texts by index, for example 0 for id, 4 for peer_id, 8 for
  // port_forward, 18 for from_switch and 19 for quiet. Inserting or moving an entry shifts those
  // indexes, and a changed value must be changed in login_sample too.
  return {R"("id":-1)",
          R"("is_file_transfer":true)",
          R"("is_view_camera":false)",
          R"("is_terminal":true)",
          R"("peer_id":"123456789")",
          R"("name":"Ann")",
          R"("avatar":"a.png")",
          R"("authorized":true)",
          R"("port_forward":"22")",
          R"("keyboard":true)",
          R"("clipboard":false)",
          R"("audio":true)",
          R"("file":false)",
          R"("file_transfer_enabled":true)",
          R"("restart":false)",
          R"("recording":true)",
          R"("block_input":false)",
          R"("privacy_mode":true)",
          R"("from_switch":true)",
          R"("quiet":true)"};
}

// login_sample() as an object: `edit` may reorder, drop or replace the member texts.
std::string login_object(const std::function<void(std::vector<std::string>&)>& edit = {}) {
  std::vector<std::string> members = login_members();
  // The default argument is an empty std::function, which tests false; calling it would throw.
  if (edit) edit(members);
  std::string out = "{";
  // After the opening brace alone the size is 1, so the first member gets no comma and the later
  // ones do. Members are joined unchecked, which lets a case insert broken text such as
  // "extra":[1,].
  for (const std::string& m : members) out += (out.size() > 1 ? "," : "") + m;
  return out + "}";
}

// Expected-value counterpart of login_object: changes a copy of the sample, so a case names just
// the fields that differ.
msg::Login login_with(const std::function<void(msg::Login&)>& edit) {
  msg::Login l = login_sample();
  edit(l);
  return l;
}

void drop(std::vector<std::string>& members, std::size_t index) {
  // index must be below the size, since erasing the end iterator is undefined. The entries after
  // it move down by one. The cast gives the signed type that iterator arithmetic uses.
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(index));
}

INSTANTIATE_TEST_SUITE_P(
    SessionRequests, DecodeContentTest,
    ::testing::Values(
        Same("Login", login_object(), login_sample()),
        Same("Login", login_object([](auto& m) { std::reverse(m.begin(), m.end()); }),
             login_sample()),
        Same("Login", login_object([](auto& m) { drop(m, 19); }),
             login_with([](msg::Login& l) { l.quiet = false; })),
        Same("Login", login_object([](auto& m) { m[19] = R"("quiet":null)"; }), kNone),
        Same("Login", login_object([](auto& m) { drop(m, 18); }), kNone),
        Same("Login", login_object([](auto& m) { drop(m, 0); }), kNone),
        Same("Login", login_object([](auto& m) { drop(m, 8); }), kNone),
        Same("Login", login_object([](auto& m) { m[0] = R"("id":2147483648)"; }), kNone),
        Same("Login", login_object([](auto& m) { m[0] = R"("id":1.0)"; }), kNone),
        Same("Login", login_object([](auto& m) { m[4] = R"("peer_id":5)"; }), kNone),
        Same("Login", login_object([](auto& m) { m[1] = R"("is_file_transfer":1)"; }), kNone),
        Same("Login", login_object([](auto& m) { m[0] = R"("\u0069d":-1)"; }), login_sample()),
        Same("Login", login_object([](auto& m) { m[0] = R"("ID":-1)"; }), kNone),
        Same("Login", login_object([](auto& m) { m.push_back(R"("id":-1)"); }), kNone),
        Same("Login", login_object([](auto& m) { m.push_back(R"("extra":[{"a":null},1.5e3])"); }),
             login_sample()),
        Same("Login", login_object([](auto& m) { m.push_back(R"("extra":[1,])"); }), kNone),
        Same("Login",
             R"([-1,true,false,true,"123456789","Ann","a.png",true,"22",true,false,true,)"
             R"(false,true,false,true,false,true,true,true])",
             kNone),
        Same("ChatMessage", R"({"text":"hi","other":1})", msg::ChatMessage{"hi"}),
        Same("ChatMessage", R"({"\u0074ext":"hi"})", msg::ChatMessage{"hi"}),
        Same("ChatMessage", R"({"text":"a","text":"a"})", kNone),
        Same("ChatMessage", R"({"text":"a","text":"b"})", kNone),
        Same("ChatMessage", R"({"Text":"a"})", kNone), Same("ChatMessage", "{}", kNone),
        Same("ChatMessage", R"(["hi"])", kNone), Same("ChatMessage", "null", kNone),
        Same("GlobalChat", R"({"command":"send","value":"x"})", msg::GlobalChat{"send", "x"}),
        Same("GlobalChat", R"({"command":"send"})", kNone),
        Same("GlobalChat", R"(["send","x"])", kNone), Same("GlobalChat", "null", kNone),
        Same("AccountAccessRevoke", R"({"acknowledged":false})", msg::AccountAccessRevoke{false}),
        Same("AccountAccessRevoke", R"({"acknowledged":"true"})", kNone),
        Same("SwitchPermission", R"({"name":"","enabled":true})", msg::SwitchPermission{"", true}),
        Same("SwitchPermission", R"({"enabled":true})", kNone)));

// data is left empty whatever the payload says, because the decoder does not keep the block: a
// case that sends [1,2,3] still expects an empty one.
msg::FileBlockFromCM block(std::int32_t id, std::int32_t num, bool compressed, std::int32_t conn) {
  return msg::FileBlockFromCM{
      .id = id, .file_num = num, .data = {}, .compressed = compressed, .conn_id = conn};
}

// Only the size varies; the other values are fixed and must agree with the text built by
// digest_text.
msg::FileDigestFromCM digest(std::uint64_t size) {
  return msg::FileDigestFromCM{.id = 1,
                               .file_num = 2,
                               .last_modified = 3,
                               .file_size = size,
                               .is_resume = true,
                               .conn_id = 4};
}
// Both parameters are raw JSON, so a case can pass something a typed argument could not express,
// such as 1.0 for the size or 0 for the flag.
std::string digest_text(const std::string& size, const std::string& resume = "true") {
  return R"({"id":1,"file_num":2,"last_modified":3,"file_size":)" + size + R"(,"is_resume":)" +
         resume + R"(,"conn_id":4})";
}

// The fixed numbers here must agree with those in init_text; only the result differs between
// cases.
msg::ReadJobInitResult init_result(FileResult r) {
  return msg::ReadJobInitResult{
      .id = 1, .file_num = 2, .include_hidden = true, .conn_id = 3, .result = std::move(r)};
}
// result is pasted in as raw JSON, so it can be any form, valid or not: init_text("{}") ends in
// "result":{}}.
std::string init_text(const std::string& result) {
  return R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)" + result + "}";
}

// FileBlockFromCM ignores its data member: missing, repeated or of any type, it leaves an empty
// block, but text that is not valid JSON, such as [1,], still refuses the message. A file result
// is an object with exactly one member, Ok holding a list or Err holding a text. So {"Ok":[1,2]}
// is read, while the bare text "Ok", an empty object, both members together, null as the value and
// the lower-case name ok are refused. FileDigestFromCM sizes use the full unsigned 64-bit range.
INSTANTIATE_TEST_SUITE_P(
    FileResults, DecodeContentTest,
    ::testing::Values(
        Same("FileReadDone", R"({"conn_id":3,"file_num":2,"id":1})",
             msg::FileReadDone{.id = 1, .file_num = 2, .conn_id = 3}),
        Same("FileReadDone", R"({"conn_id":3,"file_num":2,"x":{"y":[null,"z"]},"id":1})",
             msg::FileReadDone{.id = 1, .file_num = 2, .conn_id = 3}),
        Same("FileReadDone", R"({"conn_id":3,"file_num":2})", kNone),
        Same("FileReadDone", R"({"Conn_id":3,"file_num":2,"id":1})", kNone),
        Same("FileReadDone", "[1,2,3]", kNone),
        Same("FileBlockFromCM",
             R"({"id":1,"file_num":2,"data":[1,2,3],"compressed":true,"conn_id":4})",
             block(1, 2, true, 4)),
        Same("FileBlockFromCM", R"({"id":1,"file_num":2,"compressed":false,"conn_id":4})",
             block(1, 2, false, 4)),
        Same(
            "FileBlockFromCM",
            R"({"data":{"k":[[["x"]]]},"data":7,"id":1,"file_num":2,"compressed":true,"conn_id":4})",
            block(1, 2, true, 4)),
        Same("FileBlockFromCM", R"({"id":1,"file_num":2,"data":[1,2,3],"conn_id":4})", kNone),
        Same("FileBlockFromCM",
             R"({"id":1,"file_num":2,"data":[1,],"compressed":true,"conn_id":4})", kNone),
        Same("FileBlockFromCM", "[1,2,[],true,4]", kNone),
        Same("ReadJobInitResult", init_text(R"({"Err":"x"})"), init_result(file_result::Err{"x"})),
        Same("ReadJobInitResult", init_text(R"({"Ok":[]})"), init_result(file_result::Ok{})),
        Same("ReadJobInitResult", init_text(R"({"Ok":[1,2]})"),
             init_result(file_result::Ok{{1, 2}})),
        Same("ReadJobInitResult", init_text(R"({"Ok":"x"})"), kNone),
        Same("ReadJobInitResult", init_text(R"("Ok")"), kNone),
        Same("ReadJobInitResult", init_text("{}"), kNone),
        Same("ReadJobInitResult", init_text(R"({"Ok":[1],"Err":"x"})"), kNone),
        Same("ReadJobInitResult", init_text(R"({"Ok":null})"), kNone),
        Same("ReadJobInitResult", init_text(R"({"Err":null})"), kNone),
        Same("ReadJobInitResult", init_text(R"({"ok":[]})"), kNone),
        Same("ReadJobInitResult", init_text("null"), kNone),
        Same("ReadJobInitResult", init_text(R"([["Ok",[]]])"), kNone),
        Same("FileDigestFromCM", digest_text("18446744073709551615"), digest(kU64Max)),
        Same("FileDigestFromCM", digest_text("-1"), kNone),
        Same("FileDigestFromCM", digest_text("1.0"), kNone),
        Same("FileDigestFromCM", digest_text("5", "0"), kNone),
        Same("FileReadError", R"({"id":1,"file_num":2,"err":"e","conn_id":3})",
             msg::FileReadError{.id = 1, .file_num = 2, .err = "e", .conn_id = 3}),
        Same("FileReadError", R"({"id":1,"file_num":2,"err":null,"conn_id":3})", kNone),
        Same("AllFilesResult", R"({"id":1,"conn_id":2,"path":"/p","result":{"Ok":[9]}})",
             msg::AllFilesResult{
                 .id = 1, .conn_id = 2, .path = "/p", .result = file_result::Ok{{9}}}),
        Same("AllFilesResult", R"({"id":1,"conn_id":2,"path":"/p"})", kNone)));

// ---- SyncConfig: the two records, read tolerantly.

msg::SyncConfig sync_with(const std::function<void(Record&, Config2&)>& edit) {
  // Starts from default records, so edit sets just the fields the decoder should have read, and
  // the comparison also proves that the rest stayed at their defaults. An edit that does nothing
  // still gives a present pair, unlike the empty SyncConfig expected for null.
  ConfigPair pair;
  edit(pair.first, pair.second);
  return msg::SyncConfig{std::move(pair)};
}
// records("{}", "{}") gives [{},{}]. The arguments are raw JSON, so a record can also be an array,
// a text or null.
std::string records(const std::string& config, const std::string& config2) {
  return "[" + config + "," + config2 + "]";
}

// A record member of the wrong type falls back to its default and leaves its neighbours alone:
// {"nat_type":1.5,"serial":-7} still sets serial. A container falls back as a whole, so one bad
// value in options drops the good ones too. socks is stricter: null means none and an object is
// read, but a text or a number refuses the message. A repeated record member, malformed JSON, a
// record that is neither object nor array, and a pair without exactly two elements are refused as
// well.
INSTANTIATE_TEST_SUITE_P(
    SyncConfigRecords, DecodeContentTest,
    ::testing::Values(
        Same("SyncConfig", "null", msg::SyncConfig{}), Same("SyncConfig", "[]", kNone),
        Same("SyncConfig", "[{}]", kNone), Same("SyncConfig", "[{},{},{}]", kNone),
        Same("SyncConfig", "{}", kNone), Same("SyncConfig", "[{},{},]", kNone),
        Same("SyncConfig", records("{}", "{}"), sync_with([](auto&, auto&) {})),
        Same("SyncConfig", records(R"(["i","e","p","s"])", "[]"),
             sync_with([](Record& c, Config2&) {
               // A record may be given as an array and may stop early: the four texts go to these
               // fields in this order, and the remaining fields keep their defaults. The empty
               // array does the same for the second record.
               c.id = "i";
               c.enc_id = "e";
               c.password = "p";
               c.salt = "s";
             })),
        Same("SyncConfig", records(R"(["i","e","p","s",[[],[]],true,{},1])", "{}"), kNone),
        Same("SyncConfig", records("{}", R"({"nat_type":"1","serial":4294967296})"),
             sync_with([](auto&, auto&) {})),
        Same("SyncConfig", records("{}", R"({"nat_type":1.5,"serial":-7})"),
             sync_with([](Record&, Config2& c2) { c2.serial = -7; })),
        Same("SyncConfig", records("{}", R"({"options":{"a":"1","b":2}})"),
             sync_with([](auto&, auto&) {})),
        Same("SyncConfig", records("{}", R"({"options":{"a":"1","a":"2"}})"),
             sync_with([](Record&, Config2& c2) {
               // A key repeated inside a map keeps its last value, while a member repeated in the
               // record itself, such as serial, refuses the message.
               c2.options = {{"a", "2"}};
             })),
        Same("SyncConfig", records(R"({"key_pair":[[1,2,3],[4]]})", "{}"),
             sync_with([](Record& c, Config2&) {
               // The first list is the secret key and the second the public key, so swapping them
               // would go wrong without a type error. With a third list, or a byte of 256, the
               // whole pair stays at its default.
               c.key_pair.secret_key = {1, 2, 3};
               c.key_pair.public_key = {4};
             })),
        Same("SyncConfig", records(R"({"key_pair":[[1],[2],[3]]})", "{}"),
             sync_with([](auto&, auto&) {})),
        Same("SyncConfig", records(R"({"key_pair":[[256],[2]]})", "{}"),
             sync_with([](auto&, auto&) {})),
        Same("SyncConfig",
             records(R"({"keys_confirmed":{"a":true,"b":1},"key_confirmed":1})", "{}"),
             sync_with([](auto&, auto&) {})),
        Same("SyncConfig", records(R"({"keys_confirmed":{"a":true,"a":false}})", "{}"),
             sync_with([](Record& c, Config2&) {
               // The text gives true and then false for the same key; the later one counts, as in
               // options.
               c.keys_confirmed = {{"a", false}};
             })),
        Same("SyncConfig", records("{}", R"({"socks":"none"})"), kNone),
        Same("SyncConfig", records("{}", R"({"socks":5})"), kNone),
        Same("SyncConfig", records("{}", R"({"socks":{}})"),
             sync_with([](Record&, Config2& c2) { c2.socks = Socks5Server{}; })),
        Same("SyncConfig", records("{}", R"({"socks":{"proxy":7,"username":"u"}})"),
             sync_with([](Record&, Config2& c2) { c2.socks = proxy("", "u"); })),
        Same("SyncConfig", records("{}", R"({"socks":null})"), sync_with([](auto&, auto&) {})),
        Same("SyncConfig", records(R"({"x":[{"y":[1,{}]}],"salt":"s"})", R"({"z":{"w":null}})"),
             sync_with([](Record& c, Config2&) { c.salt = "s"; })),
        Same("SyncConfig", records(R"({"salt":"s","salt":"s"})", "{}"), kNone),
        Same("SyncConfig", records("{}", R"({"serial":1,"serial":1})"), kNone),
        Same("SyncConfig", records("{}", R"({"x":[1,}})"), kNone),
        Same("SyncConfig", records("\"c\"", "{}"), kNone),
        Same("SyncConfig", records("{}", "null"), kNone),
        Same("SyncConfig", records(R"({"salt":5,"id":null,"enc_id":[]})", R"({"unlock_pin":{}})"),
             sync_with([](auto&, auto&) {})),
        Same("SyncConfig",
             records(R"({"keys_confirmed":{"b":true,"a":false}})",
                     R"({"options":{"y":"1","x":"2"}})"),
             sync_with([](Record& c, Config2& c2) {
               // The payload lists these keys in the opposite order; the position of an entry in
               // the text makes no difference to the result.
               c.keys_confirmed = {{"a", false}, {"b", true}};
               c2.options = {{"x", "2"}, {"y", "1"}};
             }))));

// ---- Nesting: a skipped value has no depth limit; a held one counts every level, the
// envelope's own object being the first of at most 127.

ContentCase ByPath(std::string kind, std::string content, std::optional<Data> direct,
                   std::optional<Data> held) {
  // For cases whose outcome depends on whether the content was held, which here means nesting
  // depth. Each argument is used once, so all of them can be moved.
  return ContentCase{std::move(kind), std::move(content), std::move(direct), std::move(held)};
}

// A valid message with an unknown member x nested depth levels deep. The message does not use x,
// so with the tag first it is skipped at any depth.
std::string chat_with_extra(std::size_t depth) {
  return R"({"text":"a","x":)" + nested_arrays(depth) + "}";
}

// Levels are counted for held content: the envelope object is 1 and the message object 2, so 125
// arrays reach 127 and pass, while 126 reach 128 and are refused. SyncConfig has one level more,
// envelope, pair and record, so its border lies between 124 and 125. With the tag first or in the
// array form the same texts are accepted, even at 100000 levels. The last two cases have an extra
// or a missing bracket and are refused on both routes, so skipping still checks that brackets
// match.
INSTANTIATE_TEST_SUITE_P(
    Nesting, DecodeContentTest,
    ::testing::Values(
        Same("ChatMessage", chat_with_extra(125), msg::ChatMessage{"a"}),
        ByPath("ChatMessage", chat_with_extra(126), msg::ChatMessage{"a"}, kNone),
        ByPath("ChatMessage", chat_with_extra(100000), msg::ChatMessage{"a"}, kNone),
        Same("Socks", R"({"proxy":)" + nested_arrays(125) + "}", msg::Socks{proxy("")}),
        ByPath("Socks", R"({"proxy":)" + nested_arrays(126) + "}", msg::Socks{proxy("")}, kNone),
        Same("SyncConfig", records(R"({"x":)" + nested_arrays(124) + "}", "{}"),
             sync_with([](auto&, auto&) {})),
        ByPath("SyncConfig", records(R"({"x":)" + nested_arrays(125) + "}", "{}"),
               sync_with([](auto&, auto&) {}), kNone),
        ByPath("SyncConfig", records("{}", R"({"x":)" + nested_arrays(5000) + "}"),
               sync_with([](auto&, auto&) {}), kNone),
        Same("ChatMessage", R"({"text":"a","x":)" + nested_arrays(100000) + "]}", kNone),
        Same("ChatMessage", R"({"text":"a","x":)" + std::string(100000, '[') + "}", kNone)));

// Envelope members other than "t" and "c" are skipped wherever they stand.
TEST(DecodeNestingTest, SkippedTopLevelMemberHasNoLimit) {
  // Far more than 127 levels, so if the limit for held values applied to any of these members, the
  // frame would be refused.
  const std::string deep = nested_arrays(200000);
  // The expected value is wrapped in Data because the decoder returns an optional of Data, which
  // can be compared with a Data directly.
  EXPECT_EQ(decode_data_frame(R"({"t":"Close","x":)" + deep + "}"), Data(msg::Close{}));
  // The extra member comes before the tag. The decoder knows from its name that it is not the
  // content, so it does not have to be held.
  EXPECT_EQ(decode_data_frame(R"({"x":)" + deep + R"(,"t":"Close"})"), Data(msg::Close{}));
  // Here the null content is already waiting for its tag when the deep member arrives; that member
  // still does not count towards the limit.
  EXPECT_EQ(decode_data_frame(R"({"c":null,"x":)" + deep + R"(,"t":"Close"})"), Data(msg::Close{}));
}

}  // namespace
}  // namespace corvend_remote::ipc
