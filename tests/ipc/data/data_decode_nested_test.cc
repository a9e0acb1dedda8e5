// Contents that carry nested unions, enums and records: the file-system request, keyboard,
// privacy-mode, mouse and control, portable-service, side-switch and whiteboard kinds. Each
// case runs with "t" first (read from the text), in the [tag, content] array form (also from
// the text) and with "c" first (held, where positions and {} for null are also accepted).

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"
#include "src/ipc/data/data_json.h"

namespace corvend_remote::ipc {
namespace {

// Expected value for a row whose frame must be refused. The decoder answers such a frame with an
// empty optional, and std::nullopt converts to the std::optional<Data> that the row builders take.
constexpr std::nullopt_t kNone = std::nullopt;

// Gives failure output a readable form of either outcome. The empty case is tested first because
// dereferencing an empty optional is undefined, so data_to_json runs only when there is a message.
std::string show(const std::optional<Data>& m) { return m ? data_to_json(*m) : "no message"; }

// One row of the tables below. Its kind and content are pasted as raw text into three differently
// ordered frames, and the two expected results differ wherever the decoder accepts a form on one
// path but not the other. A row thus pins down what is refused as well as what is accepted.
struct ContentCase {
  // Goes between quotes without escaping, so it must be a plain name with no quote or backslash in
  // it.
  std::string kind;
  // JSON text of one complete value, quotes included when it is a string: R"("ReadDir")" stands
  // for a string and "null" for a JSON null.
  std::string content;
  // Checked by two tests, TagFirst and ArrayForm, so a row cannot expect different results from
  // those two layouts.
  std::optional<Data> direct;  // "t" first, and the array form
  std::optional<Data> held;    // "c" first
};

// For content that gives the same result in all three layouts, whether a message or kNone. The
// expected value is copied into both fields; moving it into the first would leave the second with
// a moved-from message.
ContentCase Same(std::string kind, std::string content, std::optional<Data> expected) {
  return ContentCase{std::move(kind), std::move(content), expected, expected};
}
// A form only a held content may take.
ContentCase HeldOnly(std::string kind, std::string content, Data expected) {
  // The expected message is a plain Data, not an optional, so a row has to name one. Example: FS
  // content [1,{...}] picks ReadDir by its position when it was held, yet the same text is refused
  // in TagFirst and ArrayForm, hence the empty first result.
  return ContentCase{std::move(kind), std::move(content), std::nullopt, std::move(expected)};
}

// Sets the two results separately. The nesting rows need it for the reverse of HeldOnly: 125
// nested arrays are skipped when read from the text but refused when the content was held.
ContentCase ByPath(std::string kind, std::string content, std::optional<Data> direct,
                   std::optional<Data> held) {
  return ContentCase{std::move(kind), std::move(content), std::move(direct), std::move(held)};
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ContentCase. PrintToString quotes and escapes the content, which keeps control characters and
// quotes visible in the test listing.
void PrintTo(const ContentCase& c, std::ostream* os) {
  *os << c.kind << ' ' << ::testing::PrintToString(c.content);
}

// Carries no state of its own. Each row of each table below runs through the three tests that
// follow, so one added row adds three tests. No name generator is given, so GoogleTest names the
// cases by index, and a row inserted in the middle renumbers those after it in its table.
class NestedContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(NestedContentTest, TagFirst) {
  const ContentCase& c = GetParam();
  // Mouse with content {"t":"Down","c":"Left"} becomes {"t":"Mouse","c":{"t":"Down","c":"Left"}}.
  // The outer tag is known before the content starts, but an inner object that puts its own "c"
  // first still has to be held until its tag arrives.
  const std::string payload = "{\"t\":\"" + c.kind + "\",\"c\":" + c.content + "}";
  const std::optional<Data> got = decode_data_frame(payload);
  // Two empty optionals compare equal, which is how a refused frame passes against kNone. The
  // streamed text is evaluated only on failure, so show costs nothing for a passing row.
  EXPECT_EQ(got, c.direct) << payload << "\n got: " << show(got) << "\n want: " << show(c.direct);
}

TEST_P(NestedContentTest, ArrayForm) {
  const ContentCase& c = GetParam();
  // The same pair without member names: Mouse with content [0,[1,2]] becomes ["Mouse",[0,[1,2]]].
  // The kind stays a name here; only the inner union is given by number, and this path refuses
  // that.
  const std::string payload = "[\"" + c.kind + "\"," + c.content + "]";
  const std::optional<Data> got = decode_data_frame(payload);
  EXPECT_EQ(got, c.direct) << payload << "\n got: " << show(got) << "\n want: " << show(c.direct);
}

TEST_P(NestedContentTest, ContentFirst) {
  const ContentCase& c = GetParam();
  // The content comes before its kind, so nothing can be checked against a type until the last
  // member is read. Mouse with content [2,"Left"] becomes {"c":[2,"Left"],"t":"Mouse"} and decodes
  // to Down with Left, a form the two tests above refuse.
  const std::string payload = "{\"c\":" + c.content + ",\"t\":\"" + c.kind + "\"}";
  const std::optional<Data> got = decode_data_frame(payload);
  // The one comparison against the held result; a HeldOnly row expects a message here and none in
  // the other two tests.
  EXPECT_EQ(got, c.held) << payload << "\n got: " << show(got) << "\n want: " << show(c.held);
}

// ---- File-system requests.

Data fs_msg(FS request) { return msg::FS{std::move(request)}; }

// Both arguments are raw JSON. Passing std::nullopt for the sizes leaves the member out, while
// passing "null" writes "sizes":null; the rows need the difference, because a missing member takes
// its default and a null is refused.
std::string new_write(const std::string& files, const std::optional<std::string>& sizes) {
  // The parentheses around the conditional are required, since + binds tighter than ?: and would
  // otherwise pull the whole text before it into the condition. The total_size written here is
  // 2^64 - 1, the largest unsigned 64-bit value, so a decoder passing it through a double or a
  // signed type would fail the row.
  return R"({"t":"NewWrite","c":{"path":"/p","id":1,"file_num":2,"files":)" + files +
         (sizes ? R"(,"sizes":)" + *sizes : "") +
         R"(,"overwrite_detection":true,"total_size":18446744073709551615,"conn_id":3}})";
}
// Counterpart of new_write: the fixed members repeat the values in that text and must change
// together with it. The sizes default to empty, so a missing "sizes" and an explicit [] are
// expected to give equal messages.
Data new_write_msg(std::vector<fs::FileEntry> files, std::vector<std::uint64_t> sizes = {}) {
  return fs_msg(fs::NewWrite{.path = "/p",
                             .id = 1,
                             .file_num = 2,
                             .files = std::move(files),
                             .sizes = std::move(sizes),
                             .overwrite_detection = true,
                             .total_size = std::numeric_limits<std::uint64_t>::max(),
                             .conn_id = 3});
}
// The data is raw JSON so that one template serves a string, an array of numbers and a null.
std::string write_block(const std::string& data) {
  return R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":)" + data +
         R"(,"compressed":false}})";
}
Data write_block_msg(Bytes data) {
  return fs_msg(fs::WriteBlock{.id = 1, .file_num = 2, .data = std::move(data)});
}
// Shared by the rows for ReadDir and ReadEmptyDirs, which take the same members. It is a char
// array, so the rows wrap it in std::string before joining it to literals; two arrays cannot be
// added.
constexpr char kDir[] = R"({"dir":"/a","include_hidden":true})";
// Must hold the same two values as kDir, because the accepted spellings of the tag and the nesting
// rows are all compared with it.
const Data kReadDir = fs_msg(fs::ReadDir{"/a", true});

// ReadDir's content with a member nested `depth` arrays deep, which is skipped. Below the
// frame's object stand the FS object and the content object, so a held member may nest 124.
std::string dir_with_extra(std::size_t depth) {
  // A depth of 2 gives "x":[[]]. With the three objects around it, a depth of 124 makes 127 open
  // levels, which a held content may reach, and 125 makes 128, which it may not. The brackets must
  // balance, or a refusal would come from bad syntax and say nothing about the limit.
  return R"({"dir":"/a","include_hidden":true,"x":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

// Unions count positions from zero, so 1 is ReadDir; 18, -1 and 1.0 are refused even when held.
// These records are matched by name: the CheckDigest members arrive shuffled and still land in
// their places, ["/a",true] is refused as a ReadDir, an unknown "x" is skipped, and a repeated or
// missing "dir" or "include_hidden" is not tolerated. Limits are tried at the edge: offset_blk
// takes 4294967295, the unsigned 32-bit maximum, and an id of 2147483648 is one past the signed
// one.
INSTANTIATE_TEST_SUITE_P(
    FsRequests, NestedContentTest,
    ::testing::Values(
        Same("FS", R"({"t":"ReadDir","c":)" + std::string(kDir) + "}", kReadDir),
        Same("FS", R"({"t":"ReadEmptyDirs","c":)" + std::string(kDir) + "}",
             fs_msg(fs::ReadEmptyDirs{"/a", true})),
        Same("FS", R"({"c":)" + std::string(kDir) + R"(,"x":[],"t":"ReadDir"})", kReadDir),
        Same("FS", R"(["ReadDir",)" + std::string(kDir) + "]", kReadDir),
        Same("FS", R"({"t":{"ReadDir":null},"c":)" + std::string(kDir) + "}", kReadDir),
        HeldOnly("FS", R"({"t":{"ReadDir":{}},"c":)" + std::string(kDir) + "}", kReadDir),
        HeldOnly("FS", "[1," + std::string(kDir) + "]", kReadDir),
        Same("FS", "[18," + std::string(kDir) + "]", kNone),
        Same("FS", "[-1," + std::string(kDir) + "]", kNone),
        Same("FS", "[1.0," + std::string(kDir) + "]", kNone),
        Same("FS", R"({"t":"ReadDir","c":["/a",true]})", kNone),
        Same("FS", R"({"t":"readdir","c":)" + std::string(kDir) + "}", kNone),
        Same("FS", R"({"t":"ReadDir"})", kNone),
        Same("FS", R"({"t":"ReadDir","c":{"dir":"/a"}})", kNone),
        Same("FS", R"({"t":"ReadDir","c":{"dir":"/a","include_hidden":true,"dir":"/a"}})", kNone),
        Same("FS", R"({"t":"ReadDir","c":{"dir":"/a","include_hidden":1}})", kNone),
        // NewWrite: "sizes" is the one member with a default; "files" holds [name, size] pairs.
        Same("FS", new_write("[]", std::nullopt), new_write_msg({})),
        Same("FS", new_write("[]", "[]"), new_write_msg({})),
        Same("FS", new_write(R"([["a",5],["b",0]])", "[7,1]"),
             new_write_msg({{"a", 5}, {"b", 0}}, {7, 1})),
        Same("FS", new_write("[]", "[-1]"), kNone), Same("FS", new_write("[]", "null"), kNone),
        Same("FS", new_write(R"([["a"]])", std::nullopt), kNone),
        Same("FS", new_write(R"([["a",5,1]])", std::nullopt), kNone),
        Same("FS", new_write(R"([{"name":"a","size":5}])", std::nullopt), kNone),
        Same("FS", new_write(R"([["a",-5]])", std::nullopt), kNone),
        Same("FS",
             R"({"t":"NewWrite","c":{"path":"/p","id":1,"file_num":2,"overwrite_detection":true,)"
             R"("total_size":0,"conn_id":3}})",
             kNone),
        // WriteBlock's data may be a string standing for its bytes; SendConfirm's may not.
        Same("FS", write_block(R"("abc")"), write_block_msg({97, 98, 99})),
        Same("FS", write_block("[97,98,99]"), write_block_msg({97, 98, 99})),
        Same("FS", write_block(R"("\u00e9")"), write_block_msg({0xC3, 0xA9})),
        Same("FS", write_block("[256]"), kNone), Same("FS", write_block("[-1]"), kNone),
        Same("FS", write_block("null"), kNone),
        Same("FS", R"({"t":"SendConfirm","c":[]})", fs_msg(fs::SendConfirm{})),
        Same("FS", R"({"t":"SendConfirm","c":[8,0]})", fs_msg(fs::SendConfirm{{8, 0}})),
        Same("FS", R"({"t":"SendConfirm","c":"ab"})", kNone),
        Same("FS", R"({"t":"SendConfirm","c":null})", kNone),
        Same("FS", R"({"t":"SendConfirm"})", kNone),
        Same("FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}})",
             fs_msg(fs::WriteOffset{1, 2, 4294967295U})),
        Same("FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":-1}})", kNone),
        Same("FS", R"({"t":"WriteError","c":{"id":1,"file_num":2}})", kNone),
        Same("FS",
             R"({"t":"CheckDigest","c":{"is_resume":false,"is_upload":true,"last_modified":4,)"
             R"("file_size":3,"file_num":2,"id":1}})",
             fs_msg(fs::CheckDigest{1, 2, 3, 4, true, false})),
        Same("FS", R"({"t":"Rename","c":{"id":1,"path":"/a","new_name":"b","x":{"y":[1]}}})",
             fs_msg(fs::Rename{1, "/a", "b"})),
        Same("FS", R"({"t":"CancelWrite","c":{"id":2147483648}})", kNone),
        Same("FS", R"("ReadDir")", kNone), Same("FS", "null", kNone),
        // Nesting: a skipped member read from the text has no limit; a held one counts.
        Same("FS", R"({"t":"ReadDir","c":)" + dir_with_extra(124) + "}", kReadDir),
        ByPath("FS", R"({"t":"ReadDir","c":)" + dir_with_extra(125) + "}", kReadDir, kNone),
        ByPath("FS", R"({"t":"ReadDir","c":)" + dir_with_extra(5000) + "}", kReadDir, kNone),
        Same("FS", R"({"c":)" + dir_with_extra(124) + R"(,"t":"ReadDir"})", kReadDir),
        Same("FS", R"({"c":)" + dir_with_extra(125) + R"(,"t":"ReadDir"})", kNone)));

// ---- Keyboard.

Data kb(DataKeyboard k) { return msg::Keyboard{std::move(k)}; }
// The response union is separate from the keyboard one though both have a GetKeyState: here it
// carries a bool, there a key. That is why a bool is refused under Keyboard and accepted under
// KeyboardResponse.
Data kb_response(bool down) { return msg::KeyboardResponse{keyboard_response::GetKeyState{down}}; }
// For keys that are just a name. Layout and Raw carry a value and are built with InputKey::layout
// and InputKey::raw; their bare names "Layout" and "Raw" are refused as keys.
InputKey named(InputKeyKind k) { return InputKey::named(k); }
// Common expected value for the different spellings of one key press, so that those rows differ
// only in their text.
const Data kAltDown = kb(keyboard::KeyDown{named(InputKeyKind::Alt)});

INSTANTIATE_TEST_SUITE_P(
    KeyboardMessages, NestedContentTest,
    ::testing::Values(
        Same("Keyboard", R"({"t":"KeyDown","c":"Alt"})", kAltDown),
        Same("Keyboard", R"({"c":"Alt","t":"KeyDown"})", kAltDown),
        Same("Keyboard", R"(["KeyDown","Alt"])", kAltDown),
        Same("Keyboard", R"({"t":"KeyDown","c":{"Alt":null}})", kAltDown),
        Same("Keyboard", R"({"t":{"KeyDown":null},"c":"Alt"})", kAltDown),
        Same("Keyboard", R"({"t":"KeyDown","c":"F10"})",
             kb(keyboard::KeyDown{named(InputKeyKind::F10)})),
        Same("Keyboard", R"({"t":"GetKeyState","c":"RightAlt"})",
             kb(keyboard::GetKeyState{named(InputKeyKind::RightAlt)})),
        Same("Keyboard", R"({"t":"KeyClick","c":{"Layout":"a"}})",
             kb(keyboard::KeyClick{InputKey::layout(U'a')})),
        Same("Keyboard", R"({"t":"KeyClick","c":{"Layout":"\u00e9"}})",
             kb(keyboard::KeyClick{InputKey::layout(U'\u00e9')})),
        Same("Keyboard", R"({"t":"KeyClick","c":{"Layout":"\ud83d\ude00"}})",
             kb(keyboard::KeyClick{InputKey::layout(U'\U0001F600')})),
        Same("Keyboard", "{\"t\":\"KeyClick\",\"c\":{\"Layout\":\"\xF4\x8F\xBF\xBF\"}}",
             kb(keyboard::KeyClick{InputKey::layout(U'\U0010FFFF')})),
        Same("Keyboard", R"({"t":"KeyClick","c":{"Layout":"\u0000"}})",
             kb(keyboard::KeyClick{InputKey::layout(0)})),
        Same("Keyboard", R"({"t":"KeyClick","c":{"Layout":"ab"}})", kNone),
        Same("Keyboard", R"({"t":"KeyClick","c":{"Layout":"\u00e9a"}})", kNone),
        Same("Keyboard", R"({"t":"KeyClick","c":{"Layout":""}})", kNone),
        Same("Keyboard", R"({"t":"KeyClick","c":{"Layout":97}})", kNone),
        Same("Keyboard", R"({"t":"KeyUp","c":{"Raw":65535}})",
             kb(keyboard::KeyUp{InputKey::raw(65535)})),
        Same("Keyboard", R"({"t":"KeyUp","c":{"Raw":0}})", kb(keyboard::KeyUp{InputKey::raw(0)})),
        Same("Keyboard", R"({"t":"KeyUp","c":{"Raw":65536}})", kNone),
        Same("Keyboard", R"({"t":"KeyUp","c":{"Raw":-1}})", kNone),
        Same("Keyboard", R"({"t":"KeyUp","c":{"Raw":1.0}})", kNone),
        Same("Keyboard", R"({"t":"KeyUp","c":{"Raw":"1"}})", kNone),
        Same("Keyboard", R"({"t":"KeyUp","c":{"Raw":1,"Raw":1}})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":"Layout"})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":"Raw"})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":"alt"})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":{"Alt":null,"Tab":null}})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":{}})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":5})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":["Alt"]})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":{"Alt":1}})", kNone),
        Same("Keyboard", R"({"t":"KeyDown","c":{"Alt":[]}})", kNone),
        // {} for a unit key's null only where the key was held: its own content stood first,
        // or the whole message content did.
        HeldOnly("Keyboard", R"({"t":"KeyDown","c":{"Alt":{}}})", kAltDown),
        Same("Keyboard", R"({"c":{"Alt":{}},"t":"KeyDown"})", kAltDown),
        Same("Keyboard", R"({"t":"KeyDown"})", kNone),
        Same("Keyboard", R"({"t":"Sequence","c":"hello"})", kb(keyboard::Sequence{"hello"})),
        Same("Keyboard", R"({"t":"Sequence","c":""})", kb(keyboard::Sequence{""})),
        Same("Keyboard", R"({"t":"Sequence","c":5})", kNone),
        Same("Keyboard", R"({"t":"GetKeyState"})", kNone),
        Same("Keyboard", R"({"t":"GetKeyState","c":true})", kNone),
        HeldOnly("Keyboard", R"([1,"Alt"])", kAltDown), Same("Keyboard", R"([5,"Alt"])", kNone),
        Same("Keyboard", R"({"t":1,"c":"Alt"})", kNone),
        Same("KeyboardResponse", R"({"t":"GetKeyState","c":true})", kb_response(true)),
        Same("KeyboardResponse", R"(["GetKeyState",false])", kb_response(false)),
        Same("KeyboardResponse", R"({"t":"GetKeyState","c":"true"})", kNone),
        Same("KeyboardResponse", R"({"t":"GetKeyState"})", kNone),
        Same("KeyboardResponse", R"({"t":"KeyDown","c":true})", kNone),
        HeldOnly("KeyboardResponse", "[0,true]", kb_response(true)),
        Same("KeyboardResponse", "[1,true]", kNone),
        HeldOnly("KeyboardResponse", R"({"t":{"GetKeyState":{}},"c":true})", kb_response(true))));

// ---- Privacy-mode state.

Data privacy(std::int32_t conn, PrivacyModeState state, std::string key) {
  // The name qualified with msg is the message, and the unqualified one is the enum it carries. On
  // the wire the message is an array of exactly three values in this argument order.
  return msg::PrivacyModeState{conn, state, std::move(key)};
}
// Puts the text under test in the middle of an otherwise valid array, so a refusal can be blamed
// on the state alone.
std::string with_state(const std::string& state) {
  return "[7," + state + R"(,"privacy_mode_impl_macos"])";
}
// The connection number and key must equal those in with_state, or the accepting rows below would
// fail for the wrong reason.
const Data kOffByPeer = privacy(7, PrivacyModeState::OffByPeer, "privacy_mode_impl_macos");

// This enum travels as a tagged object, unlike pointer buttons and keys, so the bare string
// "OffByPeer" is refused. In object form the content may be absent or null, but the array form
// needs both elements, so ["OffByPeer"] fails. An empty object as the content is refused even when
// held; held input accepts {} only inside the tag, as in {"t":{"OffByPeer":{}}}. Position 2 is
// OffUnknown and 3 is past the end.
INSTANTIATE_TEST_SUITE_P(
    PrivacyModeStates, NestedContentTest,
    ::testing::Values(
        Same("PrivacyModeState", with_state(R"({"t":"OffByPeer"})"), kOffByPeer),
        Same("PrivacyModeState", with_state(R"({"t":"OffByPeer","c":null})"), kOffByPeer),
        Same("PrivacyModeState", with_state(R"({"c":null,"t":"OffByPeer"})"), kOffByPeer),
        Same("PrivacyModeState", with_state(R"(["OffByPeer",null])"), kOffByPeer),
        Same("PrivacyModeState", with_state(R"({"t":{"OffByPeer":null}})"), kOffByPeer),
        Same("PrivacyModeState", R"([0,{"t":"OffSucceeded"},""])",
             privacy(0, PrivacyModeState::OffSucceeded, "")),
        Same("PrivacyModeState", R"([-1,{"t":"OffUnknown"},"k"])",
             privacy(-1, PrivacyModeState::OffUnknown, "k")),
        Same("PrivacyModeState", with_state(R"({"t":"OffByPeer","c":{}})"), kNone),
        Same("PrivacyModeState", with_state(R"({"t":"OffByPeer","c":0})"), kNone),
        Same("PrivacyModeState", with_state(R"(["OffByPeer"])"), kNone),
        HeldOnly("PrivacyModeState", with_state(R"({"t":{"OffByPeer":{}}})"), kOffByPeer),
        Same("PrivacyModeState", with_state(R"({"t":"offbypeer"})"), kNone),
        Same("PrivacyModeState", with_state(R"({"c":null})"), kNone),
        Same("PrivacyModeState", with_state(R"("OffByPeer")"), kNone),
        Same("PrivacyModeState", R"([7,{"t":"OffByPeer"}])", kNone),
        Same("PrivacyModeState", R"([7,{"t":"OffByPeer"},"k",1])", kNone),
        Same("PrivacyModeState", R"({"conn_id":7,"state":{"t":"OffByPeer"},"impl_key":"k"})",
             kNone),
        Same("PrivacyModeState", R"([2147483648,{"t":"OffByPeer"},"k"])", kNone),
        HeldOnly("PrivacyModeState", with_state("[2,null]"),
                 privacy(7, PrivacyModeState::OffUnknown, "privacy_mode_impl_macos")),
        Same("PrivacyModeState", with_state("[3,null]"), kNone)));

// ---- Mouse and control.

Data mouse_msg(DataMouse m) { return msg::Mouse{std::move(m)}; }
// Expected from a button given by name or as {"Left":null}, and from a held [2,"Left"], where 2 is
// the position of Down.
const Data kDownLeft = mouse_msg(mouse::Down{PointerButton::Left});
// The only member form accepted for Resolution: the same four numbers as an array are refused on
// every path.
constexpr char kResolution[] = R"({"minx":0,"maxx":1919,"miny":0,"maxy":1079})";
// The aggregate is filled in the order minx, maxx, miny, maxy, so 1919 belongs to maxx and 1079 to
// maxy.
const Data kResolutionMsg = msg::Control{control::Resolution{0, 1919, 0, 1079}};

// Moves need exactly two whole numbers: [1], [1,2,3] and [1.0,2] all fail. The lowest int is
// written -2147483647 - 1 because the literal 2147483648 does not fit an int. Refresh has no
// value, so its content may be missing or null but not 0 or {}, while ScrollY without content is
// refused. A position selects a union member, never a button: [2,"Left"] passes when held,
// ["Down",2] does not. Refresh is position 7 and 8 is refused; Control accepts only 0.
INSTANTIATE_TEST_SUITE_P(
    MouseAndControl, NestedContentTest,
    ::testing::Values(
        Same("Mouse", R"({"t":"MoveTo","c":[100,-20]})", mouse_msg(mouse::MoveTo{100, -20})),
        Same("Mouse", R"({"c":[100,-20],"t":"MoveTo"})", mouse_msg(mouse::MoveTo{100, -20})),
        Same("Mouse", R"({"t":"MoveRelative","c":[-2147483648,2147483647]})",
             mouse_msg(mouse::MoveRelative{-2147483647 - 1, 2147483647})),
        Same("Mouse", R"({"t":"MoveTo","c":[1]})", kNone),
        Same("Mouse", R"({"t":"MoveTo","c":[1,2,3]})", kNone),
        Same("Mouse", R"({"t":"MoveTo","c":[2147483648,0]})", kNone),
        Same("Mouse", R"({"t":"MoveTo","c":[1.0,2]})", kNone),
        Same("Mouse", R"({"t":"MoveTo","c":{"x":1,"y":2}})", kNone),
        Same("Mouse", R"({"t":"Down","c":"Left"})", kDownLeft),
        Same("Mouse", R"({"t":"Down","c":{"Left":null}})", kDownLeft),
        HeldOnly("Mouse", R"({"t":"Down","c":{"Left":{}}})", kDownLeft),
        Same("Mouse", R"({"t":"Click","c":"ScrollRight"})",
             mouse_msg(mouse::Click{PointerButton::ScrollRight})),
        Same("Mouse", R"({"t":"Up","c":"Forward"})", mouse_msg(mouse::Up{PointerButton::Forward})),
        Same("Mouse", R"({"t":"Down","c":"left"})", kNone),
        Same("Mouse", R"({"t":"Down","c":0})", kNone), Same("Mouse", R"({"t":"Down"})", kNone),
        Same("Mouse", R"({"t":"Down","c":{}})", kNone),
        Same("Mouse", R"({"t":"Down","c":{"Left":null,"Right":null}})", kNone),
        Same("Mouse", R"({"t":"Refresh"})", mouse_msg(mouse::Refresh{})),
        Same("Mouse", R"({"t":"Refresh","c":null})", mouse_msg(mouse::Refresh{})),
        Same("Mouse", R"({"t":{"Refresh":null}})", mouse_msg(mouse::Refresh{})),
        Same("Mouse", R"({"t":"Refresh","c":0})", kNone),
        Same("Mouse", R"({"t":"Refresh","c":{}})", kNone),
        Same("Mouse", R"({"t":"ScrollY"})", kNone),
        Same("Mouse", R"({"t":"ScrollY","c":-3})", mouse_msg(mouse::ScrollY{-3})),
        Same("Mouse", R"({"t":"ScrollX","c":"3"})", kNone),
        Same("Mouse", R"({"t":"Jump","c":null})", kNone),
        HeldOnly("Mouse", R"([2,"Left"])", kDownLeft),
        HeldOnly("Mouse", "[0,[1,2]]", mouse_msg(mouse::MoveTo{1, 2})),
        HeldOnly("Mouse", "[7,null]", mouse_msg(mouse::Refresh{})),
        Same("Mouse", "[8,null]", kNone), Same("Mouse", "[99,null]", kNone),
        Same("Mouse", R"(["Down",2])", kNone),
        Same("Control", R"({"t":"Resolution","c":)" + std::string(kResolution) + "}",
             kResolutionMsg),
        Same("Control",
             R"({"t":"Resolution","c":{"minx":0,"maxx":1919,"x":[{"y":null}],)"
             R"("miny":0,"maxy":1079}})",
             kResolutionMsg),
        Same("Control", R"({"t":"Resolution","c":[0,1919,0,1079]})", kNone),
        Same("Control", R"({"t":"Resolution","c":{"maxx":1,"maxy":1}})", kNone),
        Same("Control", R"({"t":"Resolution","c":{"minx":0,"minx":0,"maxx":1,"miny":0,"maxy":1}})",
             kNone),
        Same("Control", R"({"t":"Resolution"})", kNone),
        HeldOnly("Control", "[0," + std::string(kResolution) + "]", kResolutionMsg),
        Same("Control", "[1," + std::string(kResolution) + "]", kNone)));

// ---- Portable service.

Data portable(DataPortableService s) { return msg::DataPortableService{std::move(s)}; }
// A kind with no value: absent and null content both give this message, and any other content is
// refused.
const Data kPing = portable(portable_service::Ping{});
// ConnCount with no count. Its value is optional, so the absent and null forms give this message
// and not a count of zero.
const Data kNoCount = portable(portable_service::ConnCount{});

// Only an optional value may be left out: ConnCount without content passes, AuthToken without
// content does not. Mouse carries a fixed array of six values whose first is itself a pair, so
// five or seven elements fail, as do -9 in the fourth place and 1 where a bool is due. Key and
// Pointer bytes must be arrays of 0 to 255; "ab" is refused for Key although WriteBlock accepts a
// string. Position 3 is AuthResult, 7 is Key, and 11 is past the end.
INSTANTIATE_TEST_SUITE_P(
    PortableService, NestedContentTest,
    ::testing::Values(
        Same("DataPortableService", R"({"t":"Ping"})", kPing),
        Same("DataPortableService", R"({"t":"Ping","c":null})", kPing),
        Same("DataPortableService", R"(["Ping",null])", kPing),
        Same("DataPortableService", R"({"t":"Ping","c":1})", kNone),
        Same("DataPortableService", R"(["Ping"])", kNone),
        Same("DataPortableService", R"({"t":"Pong"})", portable(portable_service::Pong{})),
        Same("DataPortableService", R"({"t":"RequestStart"})",
             portable(portable_service::RequestStart{})),
        Same("DataPortableService", R"({"t":"WillClose"})",
             portable(portable_service::WillClose{})),
        Same("DataPortableService", R"({"t":"ConnCount"})", kNoCount),
        Same("DataPortableService", R"({"t":"ConnCount","c":null})", kNoCount),
        Same("DataPortableService", R"({"t":"ConnCount","c":3})",
             portable(portable_service::ConnCount{3})),
        Same("DataPortableService", R"({"t":"ConnCount","c":-1})", kNone),
        Same("DataPortableService", R"({"t":"ConnCount","c":3.0})", kNone),
        Same("DataPortableService", R"({"t":"AuthToken"})", kNone),
        Same("DataPortableService", R"({"t":"AuthToken","c":5})", kNone),
        Same("DataPortableService", R"({"t":"AuthToken","c":"tok"})",
             portable(portable_service::AuthToken{"tok"})),
        Same("DataPortableService", R"({"t":"AuthResult","c":"true"})", kNone),
        Same("DataPortableService", R"({"t":"Mouse","c":[[1,2],7,"x",9,true,false]})",
             portable(portable_service::Mouse{{{1, 2}, 7, "x", 9, true, false}})),
        Same("DataPortableService", R"({"t":"Mouse","c":[[1,2],7,"x",9,true]})", kNone),
        Same("DataPortableService", R"({"t":"Mouse","c":[[1,2],7,"x",-9,true,false]})", kNone),
        Same("DataPortableService", R"({"t":"Mouse","c":[[1,2],7,"x",9,1,false]})", kNone),
        Same("DataPortableService", R"({"t":"Mouse","c":[[1,2],7,"x",9,true,false,0]})", kNone),
        Same("DataPortableService", R"({"t":"Pointer","c":[[],-1]})",
             portable(portable_service::Pointer{{{}, -1}})),
        Same("DataPortableService", R"({"t":"Pointer","c":[[256],0]})", kNone),
        Same("DataPortableService", R"({"t":"Key","c":[]})", portable(portable_service::Key{})),
        Same("DataPortableService", R"({"t":"Key","c":"ab"})", kNone),
        Same("DataPortableService", R"({"c":true,"t":"CmShowElevation"})",
             portable(portable_service::CmShowElevation{true})),
        Same("DataPortableService", R"({"t":"ping"})", kNone),
        HeldOnly("DataPortableService", "[3,true]", portable(portable_service::AuthResult{true})),
        HeldOnly("DataPortableService", "[7,[1,2]]", portable(portable_service::Key{{1, 2}})),
        HeldOnly("DataPortableService", R"({"t":{"Ping":{}}})", kPing),
        Same("DataPortableService", "[11,null]", kNone)));

// ---- Side switch and whiteboard.

Data switch_uuid(SwitchUuidAction action, std::optional<bool> outcome) {
  // The two strings are fixed because every accepting row uses them. An empty outcome corresponds
  // to null as the fourth element; leaving that element out is refused, since the array must have
  // exactly four.
  return msg::SwitchSidesUuid{"6f1c", "id", action, outcome};
}
// The "w" matches the first element of the two-element arrays in the Whiteboard rows.
Data board(CustomEvent event) { return msg::Whiteboard{"w", std::move(event)}; }
// Expected message for the frames of cursor_x: the argb, btns and text values repeat that template
// and must follow it, which leaves x as the one thing the float rows compare.
Data cursor_at(float x, float y = 0.0f) {
  return board(Cursor{.x = x, .y = y, .argb = 0, .btns = 0, .text = "a"});
}
// The number is passed as text so that its exact digits reach the decoder. A float or double
// argument would already have rounded 16777217 or 3.4028235677973366e38, or lost the difference
// between "-0" and "-0.0", before the frame was built.
std::string cursor_x(const std::string& x) {
  return R"(["w",{"t":"Cursor","c":{"x":)" + x + R"(,"y":0,"argb":0,"btns":0,"text":"a"}}])";
}
// Both coordinates are exact in binary, so equality does not depend on rounding. The argb value
// 4278190335 is 0xFF0000FF, above the signed 32-bit maximum, which makes the rows fail if that
// member is read as signed.
const Data kCursor =
    board(Cursor{.x = 1.5f, .y = -2.0f, .argb = 4278190335U, .btns = 1, .text = "a"});
// Expected for numbers beyond the float range, which are kept as infinities and not refused, even
// 1e400, which is beyond a double as well.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Cursor is accepted both by name and as an array of exactly five values, unlike Resolution; a "t"
// among its named members is skipped as unknown. Ties go to the even float: 16777217 lies halfway
// between 16777216 and 16777218 and goes down, 16777219 goes up to 16777220. The double
// 3.4028235677973366e38 is the midpoint between the largest float and 2^128, so it becomes
// infinity, while the next double below gives the largest float. 1e-50 is under the smallest float
// and becomes zero. The switch action is taken by name only; 0 is refused.
INSTANTIATE_TEST_SUITE_P(
    SwitchSidesAndWhiteboard, NestedContentTest,
    ::testing::Values(
        Same("SwitchSidesUuid", R"(["6f1c","id","Check",null])",
             switch_uuid(SwitchUuidAction::Check, std::nullopt)),
        Same("SwitchSidesUuid", R"(["6f1c","id",{"Consume":null},null])",
             switch_uuid(SwitchUuidAction::Consume, std::nullopt)),
        Same("SwitchSidesUuid", R"(["6f1c","id","Check",true])",
             switch_uuid(SwitchUuidAction::Check, true)),
        HeldOnly("SwitchSidesUuid", R"(["6f1c","id",{"Consume":{}},false])",
                 switch_uuid(SwitchUuidAction::Consume, false)),
        Same("SwitchSidesUuid", R"(["6f1c","id","Check"])", kNone),
        Same("SwitchSidesUuid", R"(["6f1c","id","check",null])", kNone),
        Same("SwitchSidesUuid", R"(["6f1c","id",0,null])", kNone),
        Same("SwitchSidesUuid", R"(["6f1c","id","Check",null,null])", kNone),
        Same("SwitchSidesUuid", R"(["6f1c","id","Check",1])", kNone),
        Same("Whiteboard", R"(["w",{"t":"Clear"}])", board(custom_event::Clear{})),
        Same("Whiteboard", R"(["w",{"t":"Exit","c":null}])", board(custom_event::Exit{})),
        Same("Whiteboard", R"(["w",{"t":{"Exit":null}}])", board(custom_event::Exit{})),
        Same("Whiteboard", R"(["w",{"t":"Cursor"}])", kNone),
        Same("Whiteboard", R"(["w",{"t":"Exit","c":0}])", kNone),
        Same("Whiteboard", R"(["w",{"t":"Exit","c":{}}])", kNone),
        Same("Whiteboard",
             R"(["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":-2,"argb":4278190335,)"
             R"("btns":1,"text":"a"}}])",
             kCursor),
        Same("Whiteboard", R"(["w",{"t":"Cursor","c":[1.5,-2,4278190335,1,"a"]}])", kCursor),
        Same("Whiteboard", R"(["w",{"c":[1.5,-2,4278190335,1,"a"],"t":"Cursor"}])", kCursor),
        Same("Whiteboard", R"(["w",["Cursor",[1.5,-2,4278190335,1,"a"]]])", kCursor),
        Same("Whiteboard", R"(["w",{"t":"Cursor","c":[1.5,-2,4278190335,1]}])", kNone),
        Same("Whiteboard", R"(["w",{"t":"Cursor","c":[1.5,-2,4278190335,1,"a",0]}])", kNone),
        Same("Whiteboard", R"(["w",{"c":{"x":0,"y":0,"argb":0,"btns":0,"text":"a"},"t":"Cursor"}])",
             cursor_at(0.0f)),
        Same("Whiteboard", R"(["w",{"t":"Cursor","c":{"x":0,"y":0,"argb":0,"btns":0}}])", kNone),
        Same("Whiteboard",
             R"(["w",{"t":"Cursor","c":{"x":0,"x":0,"y":0,"argb":0,"btns":0,"text":"a"}}])", kNone),
        Same("Whiteboard",
             R"(["w",{"t":"Cursor","c":{"x":0,"y":0,"argb":0,"btns":-1,"text":"a"}}])",
             board(Cursor{.btns = -1, .text = "a"})),
        Same("Whiteboard",
             R"(["w",{"t":"Cursor","c":{"x":0,"y":0,"argb":4294967296,"btns":0,"text":"a"}}])",
             kNone),
        Same("Whiteboard",
             R"(["w",{"t":"Cursor","c":{"x":0,"y":0,"argb":-1,"btns":0,"text":"a"}}])", kNone),
        Same("Whiteboard",
             R"(["w",{"t":"Cursor","c":{"x":0,"y":0,"argb":1.0,"btns":0,"text":"a"}}])", kNone),
        // The float place: any number, rounded to the nearest float (an integer directly, one
        // with a fraction or exponent by way of the double); past the float range an infinity.
        Same("Whiteboard", cursor_x("0.1"), cursor_at(0.1f)),
        Same("Whiteboard", cursor_x("-0"), cursor_at(-0.0f)),
        Same("Whiteboard", cursor_x("-0.0"), cursor_at(-0.0f)),
        Same("Whiteboard", cursor_x("1e-50"), cursor_at(0.0f)),
        Same("Whiteboard", cursor_x("-1e-50"), cursor_at(-0.0f)),
        Same("Whiteboard", cursor_x("1e39"), cursor_at(kInf)),
        Same("Whiteboard", cursor_x("-1e39"), cursor_at(-kInf)),
        Same("Whiteboard", cursor_x("1e400"), cursor_at(kInf)),
        Same("Whiteboard", cursor_x("3.4028235677973366e38"), cursor_at(kInf)),
        Same("Whiteboard", cursor_x("3.4028235677973362e38"),
             cursor_at(std::numeric_limits<float>::max())),
        Same("Whiteboard", cursor_x("16777217"), cursor_at(16777216.0f)),
        Same("Whiteboard", cursor_x("16777219"), cursor_at(16777220.0f)),
        // 2^60 + 2^36 + 1 lies just above a float midpoint, but its nearest double is the
        // midpoint itself: only the direct conversion rounds it up.
        Same("Whiteboard", cursor_x("1152921573326323713"), cursor_at(1152921642045800448.0f)),
        Same("Whiteboard", cursor_x("-1152921573326323713"), cursor_at(-1152921642045800448.0f)),
        Same("Whiteboard", cursor_x("18446744073709551615"), cursor_at(18446744073709551616.0f)),
        Same("Whiteboard", cursor_x("\"1\""), kNone), Same("Whiteboard", cursor_x("null"), kNone),
        Same("Whiteboard", cursor_x("true"), kNone),
        HeldOnly("Whiteboard", R"(["w",[1,null]])", board(custom_event::Clear{})),
        HeldOnly("Whiteboard", R"(["w",[0,[1.5,-2,4278190335,1,"a"]]])", kCursor),
        HeldOnly("Whiteboard", R"(["w",{"t":{"Clear":{}}}])", board(custom_event::Clear{})),
        Same("Whiteboard", R"(["w",[3,null]])", kNone), Same("Whiteboard", R"(["w"])", kNone),
        Same("Whiteboard", R"(["w",{"t":"Clear"},null])", kNone),
        Same("Whiteboard", R"({"id":"w","event":{"t":"Clear"}})", kNone)));

}  // namespace
}  // namespace corvend_remote::ipc
