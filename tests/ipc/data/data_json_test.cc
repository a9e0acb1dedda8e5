/*
 * Checks, byte for byte, the JSON text that data_to_json produces for Data messages. Four tables
 * pair a ready-built message with its expected text, and one parameterized test body runs over all
 * the rows, so a new case normally needs a row and no new test code. Small builders above the
 * tables supply the larger records and wrap inner variants in their outer message. Three further
 * tests cover what fixed rows do not: a sweep over the kinds by variant index, a map with several
 * entries compared after parsing, and appending to a buffer that already holds text. No test
 * shares mutable state with another, so they can run in any order.
 */
#include "src/ipc/data/data_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "src/ipc/data/data.h"

namespace corvend_remote::ipc {
namespace {

using trov_common::config::Config2;
using Record = trov_common::config::Config;

// One table row. The rows fill it positionally as name, message, text, so reordering these fields
// means rewriting the tables.
struct Golden {
  // Becomes the last part of the generated test name through the lambda that closes each table.
  // GoogleTest accepts only letters, digits and underscores there, and a name may not occur twice
  // within one table.
  const char* name;
  // Rows pass a concrete msg type, which converts implicitly to the Data alternative of that type.
  Data message;
  // The complete expected output, not a fragment. Raw string literals keep its quotes and
  // backslashes as they appear in the output; the rows that need hex escapes for non-ASCII bytes
  // use ordinary literals, because a raw literal would not interpret them.
  std::string json;
};

// Holds no fixture state; it exists so the tables can feed rows to one test body. Each table is
// instantiated under its own prefix, giving names such as
// Envelope/DataToJsonTest.WritesExactBytes/Close.
class DataToJsonTest : public ::testing::TestWithParam<Golden> {};

// Compares strings rather than parsed documents, so a change in key order, spacing, number format
// or escaping fails here even when the JSON would still mean the same.
TEST_P(DataToJsonTest, WritesExactBytes) {
  EXPECT_EQ(data_to_json(GetParam().message), GetParam().json);
}

// Leaves id and socks untouched to show that the two absences are written differently: the
// expected text for this pair has no "id" key at all, yet it does contain "socks":null.
ConfigPair typical_records() {
  Record config;
  config.enc_id = "00abc";
  config.password = "01xyz";
  config.salt = "s";
  // The secret half comes first in the output, giving "key_pair":[[1,2],[3]]. The halves differ in
  // length and content, so swapping them would change the text.
  config.key_pair.secret_key = {1, 2};
  config.key_pair.public_key = {3};
  config.key_confirmed = true;
  // The expected text lists a before b, so this row depends on the order in which the entries are
  // written. Both truth values appear, to tell the entries apart.
  config.keys_confirmed = {{"a", true}, {"b", false}};
  Config2 config2;
  config2.rendezvous_server = "rs:21116";
  config2.nat_type = 1;
  // Negative on purpose: the sign must survive as "serial":-7.
  config2.serial = -7;
  config2.unlock_pin = "1234";
  config2.trusted_devices = "00td";
  config2.options = {{"k", "v"}};
  // The pair becomes a two-element array, so the position here decides the position in the text:
  // config first, config2 second.
  return {config, config2};
}

// The counterpart of typical_records: here id and socks are set and the rest stays at its
// defaults. With id filled in, the "id" key appears and leads the first object, while the
// untouched strings, numbers and maps are still written as "", 0 and {}.
ConfigPair records_with_id_and_proxy() {
  Record config;
  config.id = "ID1";
  Config2 config2;
  // The order is proxy, username, password. The username is the two characters u and ", which must
  // come out as "u\"" to keep the string from ending early.
  config2.socks = Socks5Server{"http://p:8080", "u\"", "pw"};
  return {config, config2};
}

// Keyboard input is a variant inside a variant. Taking the inner variant by value lets a row pass
// a concrete type such as keyboard::KeyDown, which converts at the call; the result is then moved
// into the outer message. The three helpers below do the same for their own inner variants.
msg::Keyboard key(DataKeyboard k) { return msg::Keyboard{std::move(k)}; }
msg::Mouse mouse_msg(DataMouse m) { return msg::Mouse{std::move(m)}; }
// The inner variant and the outer message have the same name, so the ipc:: and msg:: qualifiers
// decide which one is meant. Dropping ipc:: would leave the name to lookup, which matters if the
// helper is moved to another namespace.
msg::DataPortableService portable(ipc::DataPortableService p) {
  return msg::DataPortableService{std::move(p)};
}
msg::FS fs_msg(ipc::FS f) { return msg::FS{std::move(f)}; }

// A default Login still writes its fields in full: false, 0 and "" appear instead of being
// skipped. The adjacent literals are joined with nothing between them, so each piece must carry
// its own trailing comma, and a line break or space placed inside the parentheses would become
// part of the expected text.
const std::string kLoginDefault =
    R"({"t":"Login","c":{"id":0,"is_file_transfer":false,"is_view_camera":false,)"
    R"("is_terminal":false,"peer_id":"","name":"","avatar":"","authorized":false,)"
    R"("port_forward":"","keyboard":false,"clipboard":false,"audio":false,"file":false,)"
    R"("file_transfer_enabled":false,"restart":false,"recording":false,"block_input":false,)"
    R"("privacy_mode":false,"from_switch":false,"quiet":false}})";

// The strings and id are all non-default, but the flags are mixed: flags that sit side by side in
// the text alternate, for example keyboard true, clipboard false, audio true. Two neighbours with
// exchanged values would therefore show up, which an all-true record could not reveal. Designated
// initializers must follow the declaration order of the members.
msg::Login login_all_set() {
  return msg::Login{.id = 7,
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
                    .from_switch = false,
                    .quiet = true};
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, DataToJsonTest,
    ::testing::Values(
        Golden{"Close", msg::Close{}, R"({"t":"Close"})"},
        Golden{"ClearTrustedDevices", msg::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})"},
        Golden{"Authorize", msg::Authorize{}, R"({"t":"Authorize"})"},
        Golden{"ClickTime", msg::ClickTime{-5}, R"({"t":"ClickTime","c":-5})"},
        Golden{"ClickTimeMin", msg::ClickTime{std::numeric_limits<std::int64_t>::min()},
               R"({"t":"ClickTime","c":-9223372036854775808})"},
        Golden{"MouseMoveTime", msg::MouseMoveTime{1718000000000},
               R"({"t":"MouseMoveTime","c":1718000000000})"},
        Golden{"ControllingSessionCountMax",
               msg::ControllingSessionCount{std::numeric_limits<std::uint64_t>::max()},
               R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
        Golden{"OptionsAbsent", msg::Options{}, R"({"t":"Options","c":null})"},
        Golden{"HasNoActiveConnsAbsent", msg::HasNoActiveConns{},
               R"({"t":"HasNoActiveConns","c":null})"},
        Golden{"HasNoActiveConnsTrue", msg::HasNoActiveConns{true},
               R"({"t":"HasNoActiveConns","c":true})"},
        Golden{"SocksWsAbsent", msg::SocksWs{}, R"({"t":"SocksWs","c":null})"},
        Golden{"SystemInfoAbsent", msg::SystemInfo{}, R"({"t":"SystemInfo","c":null})"},
        Golden{"SystemInfo", msg::SystemInfo{"mac"}, R"({"t":"SystemInfo","c":"mac"})"},
        Golden{"UserSidAbsent", msg::UserSid{}, R"({"t":"UserSid","c":null})"},
        Golden{"UserSid", msg::UserSid{4294967295u}, R"({"t":"UserSid","c":4294967295})"},
        Golden{"NatType", msg::NatType{-1}, R"({"t":"NatType","c":-1})"},
        Golden{"VideoConnCountAbsent", msg::VideoConnCount{}, R"({"t":"VideoConnCount","c":null})"},
        Golden{"VideoConnCount", msg::VideoConnCount{3}, R"({"t":"VideoConnCount","c":3})"},
        Golden{"HwCodecConfig", msg::HwCodecConfig{"{}"}, R"({"t":"HwCodecConfig","c":"{}"})"},
        Golden{"ControlPermissionsRemoteModify", msg::ControlPermissionsRemoteModify{false},
               R"({"t":"ControlPermissionsRemoteModify","c":false})"},
        Golden{"ConfigAsk", msg::Config{"hide_cm", std::nullopt},
               R"({"t":"Config","c":["hide_cm",null]})"},
        Golden{"ConfigAnswer", msg::Config{"hide_cm", "false"},
               R"({"t":"Config","c":["hide_cm","false"]})"},
        Golden{"RawMessage", msg::RawMessage{{0, 10, 255}}, R"({"t":"RawMessage","c":[0,10,255]})"},
        Golden{"RawMessageEmpty", msg::RawMessage{}, R"({"t":"RawMessage","c":[]})"},
        Golden{"ChatMessageEscapes", msg::ChatMessage{"\"\\\n\x01/\xC3\xA9"},
               "{\"t\":\"ChatMessage\",\"c\":{\"text\":\"\\\"\\\\\\n\\u0001/\xC3\xA9\"}}"},
        Golden{"OnlineStatus", msg::OnlineStatus{OnlineStatusPair{7, true}},
               R"({"t":"OnlineStatus","c":[7,true]})"},
        Golden{"OnlineStatusAbsent", msg::OnlineStatus{}, R"({"t":"OnlineStatus","c":null})"},
        Golden{"OptionsMap", msg::Options{StringMap{{"a", "1"}}},
               R"({"t":"Options","c":{"a":"1"}})"},
        Golden{"OptionsEmptyMap", msg::Options{StringMap{}}, R"({"t":"Options","c":{}})"},
        Golden{"ConfirmedKey", msg::ConfirmedKey{BytePair{{1, 2}, {3}}},
               R"({"t":"ConfirmedKey","c":[[1,2],[3]]})"},
        Golden{"SocksAbsent", msg::Socks{}, R"({"t":"Socks","c":null})"},
        Golden{"Socks", msg::Socks{Socks5Server{"socks5://h:1080", "u", "p"}},
               R"({"t":"Socks","c":{"proxy":"socks5://h:1080","username":"u","password":"p"}})"},
        Golden{"SocksWsNoProxy", msg::SocksWs{SocksWsPair{std::nullopt, "Y"}},
               R"({"t":"SocksWs","c":[null,"Y"]})"},
        Golden{"SocksWsProxy", msg::SocksWs{SocksWsPair{Socks5Server{"h:1", "", ""}, "N"}},
               R"({"t":"SocksWs","c":[{"proxy":"h:1","username":"","password":""},"N"]})"},
        Golden{"SyncConfigPull", msg::SyncConfig{}, R"({"t":"SyncConfig","c":null})"},
        Golden{"SyncConfigRecordsNoId", msg::SyncConfig{typical_records()},
               R"({"t":"SyncConfig","c":[{"enc_id":"00abc","password":"01xyz","salt":"s",)"
               R"("key_pair":[[1,2],[3]],"key_confirmed":true,"keys_confirmed":{"a":true,)"
               R"("b":false}},{"rendezvous_server":"rs:21116","nat_type":1,"serial":-7,)"
               R"("unlock_pin":"1234","trusted_devices":"00td","socks":null,)"
               R"("options":{"k":"v"}}]})"},
        Golden{"SyncConfigRecordsIdAndProxy", msg::SyncConfig{records_with_id_and_proxy()},
               R"({"t":"SyncConfig","c":[{"id":"ID1","enc_id":"","password":"","salt":"",)"
               R"("key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},)"
               R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"",)"
               R"("trusted_devices":"","socks":{"proxy":"http://p:8080","username":"u\"",)"
               R"("password":"pw"},"options":{}}]})"},
        Golden{"ClipboardFileEnabled", msg::ClipboardFileEnabled{true},
               R"({"t":"ClipboardFileEnabled","c":true})"},
        Golden{"PrivacyModeState",
               msg::PrivacyModeState{3, PrivacyModeState::OffByPeer, "privacy_mode_impl_macos"},
               R"({"t":"PrivacyModeState","c":[3,{"t":"OffByPeer"},"privacy_mode_impl_macos"]})"},
        Golden{"PrivacyModeStateUnknown",
               msg::PrivacyModeState{-1, PrivacyModeState::OffUnknown, ""},
               R"({"t":"PrivacyModeState","c":[-1,{"t":"OffUnknown"},""]})"},
        Golden{"SwitchSidesUuidRequest",
               msg::SwitchSidesUuid{"67e5504410b1426f9247bb680e5fe0c8", "peer",
                                    SwitchUuidAction::Check, std::nullopt},
               R"({"t":"SwitchSidesUuid","c":["67e5504410b1426f9247bb680e5fe0c8","peer",)"
               R"("Check",null]})"},
        Golden{"SwitchSidesUuidAnswer",
               msg::SwitchSidesUuid{"u", "p", SwitchUuidAction::Consume, true},
               R"({"t":"SwitchSidesUuid","c":["u","p","Consume",true]})"},
        Golden{"RemoveTrustedDevices", msg::RemoveTrustedDevices{{{1, 2}, {}}},
               R"({"t":"RemoveTrustedDevices","c":[[1,2],[]]})"},
        Golden{"InstallOption", msg::InstallOption{StringPair{"k", "v"}},
               R"({"t":"InstallOption","c":["k","v"]})"},
        Golden{"FileTransferLog", msg::FileTransferLog{{"transfer", "{\"a\":1}"}},
               R"({"t":"FileTransferLog","c":["transfer","{\"a\":1}"]})"},
        Golden{"WaylandScreencastRestoreToken", msg::WaylandScreencastRestoreToken{{"k", "t"}},
               R"({"t":"WaylandScreencastRestoreToken","c":["k","t"]})"},
        Golden{"Theme", msg::Theme{"dark"}, R"({"t":"Theme","c":"dark"})"},
        Golden{"Language", msg::Language{"de"}, R"({"t":"Language","c":"de"})"},
        Golden{"SwitchSidesRequest", msg::SwitchSidesRequest{"x"},
               R"({"t":"SwitchSidesRequest","c":"x"})"},
        Golden{"UrlLink", msg::UrlLink{"a://b/c"}, R"({"t":"UrlLink","c":"a://b/c"})"},
        Golden{"VoiceCallResponse", msg::VoiceCallResponse{false},
               R"({"t":"VoiceCallResponse","c":false})"},
        Golden{"CloseVoiceCall", msg::CloseVoiceCall{""}, R"({"t":"CloseVoiceCall","c":""})"},
        Golden{"CmErr", msg::CmErr{"e"}, R"({"t":"CmErr","c":"e"})"}),
    [](const auto& p) { return std::string(p.param.name); });

// Content here is an object with named fields in a fixed order. A file result is an object whose
// single key tells the outcome: {"Err":"denied"} or {"Ok":[9,8]}, with {"Ok":[]} for success
// without bytes. FileBlockFromCM is given data {1,2,3}, yet the expected text has no "data" key,
// so the block has to reach a reader by some way other than this text. FileDigestFromCM writes
// last_modified before file_size, the reverse of CheckDigest in the FileJobs table; both are
// integers, so keep the positional arguments in step with the fields.
INSTANTIATE_TEST_SUITE_P(
    Records, DataToJsonTest,
    ::testing::Values(
        Golden{"AccountAccessRevoke", msg::AccountAccessRevoke{true},
               R"({"t":"AccountAccessRevoke","c":{"acknowledged":true}})"},
        Golden{"GlobalChat", msg::GlobalChat{"subscribe-after", "[\"a\",\"b\"]"},
               R"({"t":"GlobalChat","c":{"command":"subscribe-after",)"
               R"("value":"[\"a\",\"b\"]"}})"},
        Golden{"LoginAllDefault", msg::Login{}, kLoginDefault},
        Golden{"LoginAllSet", login_all_set(),
               R"({"t":"Login","c":{"id":7,"is_file_transfer":true,"is_view_camera":false,)"
               R"("is_terminal":true,"peer_id":"123456789","name":"Ann","avatar":"a.png",)"
               R"("authorized":true,"port_forward":"22","keyboard":true,"clipboard":false,)"
               R"("audio":true,"file":false,"file_transfer_enabled":true,"restart":false,)"
               R"("recording":true,"block_input":false,"privacy_mode":true,)"
               R"("from_switch":false,"quiet":true}})"},
        Golden{"SwitchPermission", msg::SwitchPermission{"clipboard", true},
               R"({"t":"SwitchPermission","c":{"name":"clipboard","enabled":true}})"},
        Golden{"ReadJobInitResultErr",
               msg::ReadJobInitResult{1, 2, true, 3, file_result::Err{"denied"}},
               R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,)"
               R"("conn_id":3,"result":{"Err":"denied"}}})"},
        Golden{"ReadJobInitResultOk",
               msg::ReadJobInitResult{1, 2, false, 3, file_result::Ok{{9, 8}}},
               R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":false,)"
               R"("conn_id":3,"result":{"Ok":[9,8]}}})"},
        Golden{"FileBlockFromCMLeavesBlockOut",
               msg::FileBlockFromCM{
                   .id = 1, .file_num = 2, .data = {1, 2, 3}, .compressed = true, .conn_id = 3},
               R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,)"
               R"("conn_id":3}})"},
        Golden{"FileReadDone", msg::FileReadDone{1, 2, 3},
               R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}})"},
        Golden{"FileReadError", msg::FileReadError{1, 2, "gone", 3},
               R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"gone","conn_id":3}})"},
        Golden{"FileDigestFromCMModifiedBeforeSize",
               msg::FileDigestFromCM{1, 2, 1700000000, 4096, true, 3},
               R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":1700000000,)"
               R"("file_size":4096,"is_resume":true,"conn_id":3}})"},
        Golden{"AllFilesResult", msg::AllFilesResult{1, 3, "/tmp", file_result::Ok{}},
               R"({"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"/tmp",)"
               R"("result":{"Ok":[]}}})"}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Input, DataToJsonTest,
    ::testing::Values(
        Golden{"KeyDownShift", key(keyboard::KeyDown{InputKey::named(InputKeyKind::Shift)}),
               R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})"},
        Golden{"GetKeyStateF10", key(keyboard::GetKeyState{InputKey::named(InputKeyKind::F10)}),
               R"({"t":"Keyboard","c":{"t":"GetKeyState","c":"F10"}})"},
        Golden{"KeyClickLayout", key(keyboard::KeyClick{InputKey::layout(U'a')}),
               R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})"},
        Golden{"KeyClickLayoutQuote", key(keyboard::KeyClick{InputKey::layout(U'"')}),
               R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"\""}}})"},
        Golden{"KeyClickLayoutNonAscii", key(keyboard::KeyClick{InputKey::layout(0xE9)}),
               "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyClick\",\"c\":{\"Layout\":\"\xC3\xA9\"}}}"},
        Golden{"KeyUpRaw", key(keyboard::KeyUp{InputKey::raw(65)}),
               R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":65}}})"},
        Golden{"KeyUpRawMax", key(keyboard::KeyUp{InputKey::raw(65535)}),
               R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":65535}}})"},
        Golden{"Sequence", key(keyboard::Sequence{"abc"}),
               R"({"t":"Keyboard","c":{"t":"Sequence","c":"abc"}})"},
        Golden{"KeyboardResponse", msg::KeyboardResponse{keyboard_response::GetKeyState{true}},
               R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
        Golden{"MouseMoveTo", mouse_msg(mouse::MoveTo{100, -20}),
               R"({"t":"Mouse","c":{"t":"MoveTo","c":[100,-20]}})"},
        Golden{"MouseMoveRelative", mouse_msg(mouse::MoveRelative{-1, 2}),
               R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-1,2]}})"},
        Golden{"MouseDownLeft", mouse_msg(mouse::Down{PointerButton::Left}),
               R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
        Golden{"MouseUpBack", mouse_msg(mouse::Up{PointerButton::Back}),
               R"({"t":"Mouse","c":{"t":"Up","c":"Back"}})"},
        Golden{"MouseClickScrollRight", mouse_msg(mouse::Click{PointerButton::ScrollRight}),
               R"({"t":"Mouse","c":{"t":"Click","c":"ScrollRight"}})"},
        Golden{"MouseScrollX", mouse_msg(mouse::ScrollX{4}),
               R"({"t":"Mouse","c":{"t":"ScrollX","c":4}})"},
        Golden{"MouseScrollY", mouse_msg(mouse::ScrollY{-3}),
               R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})"},
        Golden{"MouseRefresh", mouse_msg(mouse::Refresh{}), R"({"t":"Mouse","c":{"t":"Refresh"}})"},
        Golden{"Control", msg::Control{control::Resolution{0, 1920, 0, 1080}},
               R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1920,"miny":0,)"
               R"("maxy":1080}}})"},
        Golden{"PortablePing", portable(portable_service::Ping{}),
               R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
        Golden{"PortablePong", portable(portable_service::Pong{}),
               R"({"t":"DataPortableService","c":{"t":"Pong"}})"},
        Golden{"PortableAuthToken", portable(portable_service::AuthToken{"tok"}),
               R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"tok"}})"},
        Golden{"PortableAuthResult", portable(portable_service::AuthResult{true}),
               R"({"t":"DataPortableService","c":{"t":"AuthResult","c":true}})"},
        Golden{"PortableConnCountAbsent", portable(portable_service::ConnCount{}),
               R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
        Golden{"PortableConnCount", portable(portable_service::ConnCount{2}),
               R"({"t":"DataPortableService","c":{"t":"ConnCount","c":2}})"},
        Golden{"PortableMouse",
               portable(portable_service::Mouse{{Bytes{1, 2}, -1, "m", 5u, true, false}}),
               R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],-1,"m",5,true,false]}})"},
        Golden{"PortablePointer", portable(portable_service::Pointer{{Bytes{7}, 3}}),
               R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[7],3]}})"},
        Golden{"PortableKey", portable(portable_service::Key{{4, 5}}),
               R"({"t":"DataPortableService","c":{"t":"Key","c":[4,5]}})"},
        Golden{"PortableRequestStart", portable(portable_service::RequestStart{}),
               R"({"t":"DataPortableService","c":{"t":"RequestStart"}})"},
        Golden{"PortableWillClose", portable(portable_service::WillClose{}),
               R"({"t":"DataPortableService","c":{"t":"WillClose"}})"},
        Golden{"PortableCmShowElevation", portable(portable_service::CmShowElevation{false}),
               R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":false}})"},
        Golden{"WhiteboardCursor",
               msg::Whiteboard{
                   "", Cursor{.x = 0.5f, .y = -2.0f, .argb = 4294967295u, .btns = 1, .text = ""}},
               R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":{"t":"Cursor","x":0.5,)"
               R"("y":-2.0,"argb":4294967295,"btns":1,"text":""}}]})"},
        Golden{"WhiteboardCursorNanAndText",
               msg::Whiteboard{"w", Cursor{.x = std::numeric_limits<float>::quiet_NaN(),
                                           .y = 1e13f,
                                           .argb = 0,
                                           .btns = -1,
                                           .text = "hi"}},
               R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":null,)"
               R"("y":1e13,"argb":0,"btns":-1,"text":"hi"}}]})"},
        Golden{"WhiteboardClear", msg::Whiteboard{"", custom_event::Clear{}},
               R"({"t":"Whiteboard","c":["",{"t":"Clear"}]})"},
        Golden{"WhiteboardExit", msg::Whiteboard{"x", custom_event::Exit{}},
               R"({"t":"Whiteboard","c":["x",{"t":"Exit"}]})"}),
    [](const auto& p) { return std::string(p.param.name); });

// File jobs nest the same way as input messages. WriteBlock does put its bytes in the text, so
// {0,255} gives "data":[0,255], unlike FileBlockFromCM in the Records table. NewWrite lists files
// as [name, number] pairs, and a default one still writes its empty lists and zeros. SendConfirm
// holds a pair and so becomes [8,1], whereas SendConfirmForRead is an object with named fields.
// CheckDigest puts file_size before last_modified.
INSTANTIATE_TEST_SUITE_P(
    FileJobs, DataToJsonTest,
    ::testing::Values(
        Golden{"ReadEmptyDirs", fs_msg(fs::ReadEmptyDirs{"/a", true}),
               R"({"t":"FS","c":{"t":"ReadEmptyDirs","c":{"dir":"/a","include_hidden":true}}})"},
        Golden{"ReadDir", fs_msg(fs::ReadDir{"/b", false}),
               R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/b","include_hidden":false}}})"},
        Golden{"RemoveDir", fs_msg(fs::RemoveDir{"/c", 4, true}),
               R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"/c","id":4,"recursive":true}}})"},
        Golden{"RemoveFile", fs_msg(fs::RemoveFile{"/d", 4, 5}),
               R"({"t":"FS","c":{"t":"RemoveFile","c":{"path":"/d","id":4,"file_num":5}}})"},
        Golden{"CreateDir", fs_msg(fs::CreateDir{"/e", 6}),
               R"({"t":"FS","c":{"t":"CreateDir","c":{"path":"/e","id":6}}})"},
        Golden{"NewWriteOneFile", fs_msg(fs::NewWrite{"/f", 1, 0, {{"a.txt", 5}}, {5}, true, 5, 9}),
               R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/f","id":1,"file_num":0,)"
               R"("files":[["a.txt",5]],"sizes":[5],"overwrite_detection":true,)"
               R"("total_size":5,"conn_id":9}}})"},
        Golden{"NewWriteEmpty", fs_msg(fs::NewWrite{}),
               R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":0,"file_num":0,)"
               R"("files":[],"sizes":[],"overwrite_detection":false,"total_size":0,)"
               R"("conn_id":0}}})"},
        Golden{"CancelWrite", fs_msg(fs::CancelWrite{3}),
               R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":3}}})"},
        Golden{"WriteBlock", fs_msg(fs::WriteBlock{1, 2, {0, 255}, true}),
               R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[0,255],)"
               R"("compressed":true}}})"},
        Golden{"WriteDone", fs_msg(fs::WriteDone{1, 2}),
               R"({"t":"FS","c":{"t":"WriteDone","c":{"id":1,"file_num":2}}})"},
        Golden{"WriteError", fs_msg(fs::WriteError{1, 2, "full"}),
               R"({"t":"FS","c":{"t":"WriteError","c":{"id":1,"file_num":2,"err":"full"}}})"},
        Golden{"WriteOffset", fs_msg(fs::WriteOffset{1, 2, 4294967295u}),
               R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,)"
               R"("offset_blk":4294967295}}})"},
        Golden{"CheckDigestSizeBeforeModified",
               fs_msg(fs::CheckDigest{1, 2, 4096, 1700000000, true, false}),
               R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":4096,)"
               R"("last_modified":1700000000,"is_upload":true,"is_resume":false}}})"},
        Golden{"SendConfirm", fs_msg(fs::SendConfirm{{8, 1}}),
               R"({"t":"FS","c":{"t":"SendConfirm","c":[8,1]}})"},
        Golden{"Rename", fs_msg(fs::Rename{1, "/g", "h"}),
               R"({"t":"FS","c":{"t":"Rename","c":{"id":1,"path":"/g","new_name":"h"}}})"},
        Golden{"ReadFile", fs_msg(fs::ReadFile{"/i", 1, 2, true, 3, false}),
               R"({"t":"FS","c":{"t":"ReadFile","c":{"path":"/i","id":1,"file_num":2,)"
               R"("include_hidden":true,"conn_id":3,"overwrite_detection":false}}})"},
        Golden{"CancelRead", fs_msg(fs::CancelRead{1, 3}),
               R"({"t":"FS","c":{"t":"CancelRead","c":{"id":1,"conn_id":3}}})"},
        Golden{"SendConfirmForRead", fs_msg(fs::SendConfirmForRead{1, 2, true, 7, 3}),
               R"({"t":"FS","c":{"t":"SendConfirmForRead","c":{"id":1,"file_num":2,)"
               R"("skip":true,"offset_blk":7,"conn_id":3}}})"},
        Golden{"ReadAllFiles", fs_msg(fs::ReadAllFiles{"/j", 1, false, 3}),
               R"({"t":"FS","c":{"t":"ReadAllFiles","c":{"path":"/j","id":1,)"
               R"("include_hidden":false,"conn_id":3}}})"}),
    [](const auto& p) { return std::string(p.param.name); });

// Builds one message per index in the pack, so element i holds alternative i. With indices 0, 1, 2
// the return expands to three Data objects in that order. Each alternative is constructed without
// arguments, so a kind that cannot be built that way stops this file from compiling.
template <std::size_t... I>
std::vector<Data> every_kind(std::index_sequence<I...>) {
  // The braces form an initializer list whose elements are copied into the vector, so the
  // alternatives must be copyable as well.
  return {Data(std::in_place_index<I>)...};
}

// Every kind, with default content, names itself first and carries "c" exactly when it has
// content; the text is well-formed JSON with no other keys.
TEST(DataToJsonAllKinds, TagFirstAndContentOnlyWhenPresent) {
  // kDataKindCount sets the reach of the sweep. A value above the number of alternatives would not
  // compile, and a lower one would leave the last kinds untested.
  const auto all = every_kind(std::make_index_sequence<kDataKindCount>{});
  for (const auto& message : all) {
    // Kept as a std::string so the expected texts below can be joined with +.
    const std::string name(data_kind_name(message));
    const std::string text = data_to_json(message);
    // accept reports bad JSON by returning false, whereas parse below would throw. ASSERT leaves
    // the whole test at the first malformed text, so kinds after it are not visited in that run.
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    // The question is put to the kind's index, not to the value. SystemInfo built by default has
    // nothing inside, yet its kind has content, so it belongs in this branch and must write
    // "c":null.
    if (data_kind_has_content(message.index())) {
      // rfind with start position 0 can match only at the beginning, so it returns 0 or npos and
      // works as a starts-with test. For SystemInfo the prefix is {"t":"SystemInfo","c": and
      // whatever follows is left to the golden rows.
      EXPECT_EQ(text.rfind("{\"t\":\"" + name + "\",\"c\":", 0), 0u) << text;
      const auto doc = nlohmann::json::parse(text);
      // Counts only top-level keys; an object nested under "c" adds nothing to the number.
      EXPECT_EQ(doc.size(), 2u) << text;
    } else {
      // Full equality settles the key count too, so this branch needs no parsing.
      EXPECT_EQ(text, "{\"t\":\"" + name + "\"}");
    }
    // Shows that the writer puts no spacing between tokens. This scan does not tell tokens from
    // string contents, so it relies on default messages carrying no text with a space; filled-in
    // messages could fail it legitimately.
    EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos) << text;
  }
}

// Compares maps instead of text, so the order in which entries are written does not affect the
// result. The option maps in the golden rows have at most one entry and avoid the question that
// way.
TEST(DataToJsonMaps, SeveralEntriesReadBackAsTheSameMap) {
  // The keys are listed out of alphabetical order, and the values include one with quotes that
  // must be escaped and one that is empty and must not be dropped.
  const StringMap options = {{"z", "1"}, {"a", "\"q\""}, {"m", ""}, {"allow-websocket", "Y"}};
  // The message gets a copy of options, leaving the original intact for the comparison below.
  const auto doc = nlohmann::json::parse(data_to_json(msg::Options{options}));
  EXPECT_EQ(doc.at("c").get<StringMap>(), options);
}

// append_data_json must add to the caller's string and never clear or overwrite it, so that output
// can be collected in one buffer.
TEST(DataToJsonBuffer, AppendsAfterExistingBytes) {
  // Not valid JSON in front of an object, so the result is compared as plain text and not parsed.
  std::string out = "prefix";
  // An empty SyncConfig has a short, fixed text, so any lost or doubled byte at the join is plain
  // to see.
  append_data_json(out, msg::SyncConfig{});
  EXPECT_EQ(out, R"(prefix{"t":"SyncConfig","c":null})");
}

}  // namespace
}  // namespace corvend_remote::ipc
