/*
 * Supplies the value types for the file-transfer, keyboard, mouse, portable-service, whiteboard
 * and similar commands carried inside IPC messages. Tags are resolved within one union at a time,
 * so two unions may share a name, as the two GetKeyState types do. The held array form in
 * decode_tagged.h also accepts an alternative's position, so inserting or reordering alternatives
 * changes what a number selects. Enums take their names from an EnumNames specialisation instead.
 * Comparing two unions compares the active alternative first and then calls that alternative's
 * operator==, so each alternative must keep one.
 */
#pragma once

// The enums and records nested in IPC messages. Each tagged union is a std::variant whose
// alternative order is the wire variant index; every alternative names itself in kName.
// Plain values: copy or move them with the message that holds them.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/data/input_key.h"
#include "src/ipc/data/variant_names.h"

namespace corvend_remote::ipc {

using Bytes = std::vector<std::uint8_t>;

// ---- File-transfer jobs ----
namespace fs {

// First in FS, so a default-constructed FS holds this request with an empty dir.
struct ReadEmptyDirs {
  static constexpr std::string_view kName = "ReadEmptyDirs";
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadEmptyDirs&) const = default;
};
// Has the same fields as ReadEmptyDirs; only the active alternative tells the two requests apart.
// Like ReadEmptyDirs and SendConfirm, it carries no job id.
struct ReadDir {
  static constexpr std::string_view kName = "ReadDir";
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
// Here path comes before id, while Rename puts id first. Positional initialisers and TupleContent
// both depend on declaration order, so moving a field changes what they fill.
struct RemoveDir {
  static constexpr std::string_view kName = "RemoveDir";
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  static constexpr std::string_view kName = "RemoveFile";
  std::string path;
  std::int32_t id = 0;
  // Has the same type as id, so a positional initialiser with the two swapped still compiles.
  std::int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  static constexpr std::string_view kName = "CreateDir";
  std::string path;
  std::int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
// One entry of NewWrite's file list, written as [name, size].
struct FileEntry {
  // The entry has no kName because it is an element of a list and not an alternative of a union.
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};
// The sizes appear three times, in each FileEntry, in sizes and in total_size. The type does not
// tie them together, so whoever fills it must keep them in agreement. Equality compares all of
// them.
struct NewWrite {
  static constexpr std::string_view kName = "NewWrite";
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::vector<FileEntry> files;
  std::vector<std::uint64_t> sizes;
  bool overwrite_detection = false;
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
  static constexpr std::string_view kName = "CancelWrite";
  // This lone field is not called value, so NewtypeContent, which reads A::value, cannot serve
  // this type. It needs a reader that goes by members, such as RecordContent, or by tuple
  // elements.
  std::int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
  static constexpr std::string_view kName = "WriteBlock";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;
  // Describes how data is stored and converts nothing. Equality looks at the stored bytes, so the
  // same block held compressed and uncompressed compares unequal.
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  static constexpr std::string_view kName = "WriteDone";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
// The alternative itself marks the failure, so an empty err is still a WriteError and not a
// WriteDone.
struct WriteError {
  static constexpr std::string_view kName = "WriteError";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
  static constexpr std::string_view kName = "WriteOffset";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
// Note the order: file_size before last_modified (FileDigestFromCM has the opposite).
struct CheckDigest {
  static constexpr std::string_view kName = "CheckDigest";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Shares its type with last_modified, so swapping the two in a positional initialiser compiles
  // and silently trades the size for the time.
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
};
// Holds its content as uninterpreted bytes, whereas SendConfirmForRead spells its content out in
// named fields.
struct SendConfirm {
  static constexpr std::string_view kName = "SendConfirm";
  Bytes value;
  bool operator==(const SendConfirm&) const = default;
};
struct Rename {
  static constexpr std::string_view kName = "Rename";
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
// The last two fields stand in the opposite order to NewWrite, where overwrite_detection comes
// before conn_id. An initialiser copied from one to the other would fill the wrong fields.
struct ReadFile {
  static constexpr std::string_view kName = "ReadFile";
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
  static constexpr std::string_view kName = "CancelRead";
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
  static constexpr std::string_view kName = "SendConfirmForRead";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Independent of offset_blk as far as the type goes: a value may have skip set and a nonzero
  // offset at once.
  bool skip = false;
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
};
// The last of 18 alternatives, at position 17; in the held array form, position 18 fails as an
// unknown variant. Adding new alternatives after this one leaves the existing positions unchanged.
struct ReadAllFiles {
  static constexpr std::string_view kName = "ReadAllFiles";
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
};

}  // namespace fs

using FS =
    std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir,
                 fs::NewWrite, fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError,
                 fs::WriteOffset, fs::CheckDigest, fs::SendConfirm, fs::Rename, fs::ReadFile,
                 fs::CancelRead, fs::SendConfirmForRead, fs::ReadAllFiles>;

// ---- Keyboard ----
namespace keyboard {

// The only keyboard alternative that holds text; the other four each hold one InputKey.
struct Sequence {
  static constexpr std::string_view kName = "Sequence";
  std::string value;
  bool operator==(const Sequence&) const = default;
};
// KeyDown, KeyUp, KeyClick and GetKeyState have identical content, so an InputKey alone does not
// say which is meant. Name the alternative explicitly when building a DataKeyboard.
struct KeyDown {
  static constexpr std::string_view kName = "KeyDown";
  InputKey value;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  static constexpr std::string_view kName = "KeyUp";
  InputKey value;
  bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
  static constexpr std::string_view kName = "KeyClick";
  InputKey value;
  bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
  static constexpr std::string_view kName = "GetKeyState";
  InputKey value;
  bool operator==(const GetKeyState&) const = default;
};

}  // namespace keyboard

using DataKeyboard = std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp,
                                  keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {

// Carries a bool, where the request of the same name in keyboard carries a key. The namespaces
// keep the two types apart.
struct GetKeyState {
  static constexpr std::string_view kName = "GetKeyState";
  bool value = false;
  bool operator==(const GetKeyState&) const = default;
};

}  // namespace keyboard_response

using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;

// ---- Mouse and screen control ----
enum class PointerButton : std::uint8_t {
  // Enumerators count up from 0 without gaps and match their index in kNames: ScrollUp is 5, and
  // kNames[5] is "ScrollUp".
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight,
};

template <>
struct EnumNames<PointerButton> {
  // The length is written out, so a tenth name does not compile until it is raised. Raising it
  // without adding a name does compile and leaves an empty name at the end.
  static constexpr std::array<std::string_view, 9> kNames{
      "Left",     "Middle",     "Right",      "Back",       "Forward",
      "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
};

namespace mouse {

struct MoveTo {
  static constexpr std::string_view kName = "MoveTo";
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveTo&) const = default;
};
// Laid out exactly like MoveTo, yet a MoveTo and a MoveRelative with equal x and y are unequal as
// DataMouse, because the alternatives differ.
struct MoveRelative {
  static constexpr std::string_view kName = "MoveRelative";
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveRelative&) const = default;
};
struct Down {
  static constexpr std::string_view kName = "Down";
  // The initial Left matters only for values built in code. NewtypeContent does not fall back to
  // it: a missing "c" fails because the value is not optional.
  PointerButton value = PointerButton::Left;
  bool operator==(const Down&) const = default;
};
struct Up {
  static constexpr std::string_view kName = "Up";
  PointerButton value = PointerButton::Left;
  bool operator==(const Up&) const = default;
};
struct Click {
  static constexpr std::string_view kName = "Click";
  PointerButton value = PointerButton::Left;
  bool operator==(const Click&) const = default;
};
struct ScrollX {
  static constexpr std::string_view kName = "ScrollX";
  std::int32_t value = 0;
  bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
  static constexpr std::string_view kName = "ScrollY";
  std::int32_t value = 0;
  bool operator==(const ScrollY&) const = default;
};
// Has no fields, so two of them always compare equal. UnitContent suits such a type, accepting
// null or a left-out "c".
struct Refresh {
  static constexpr std::string_view kName = "Refresh";
  bool operator==(const Refresh&) const = default;
};

}  // namespace mouse

using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up,
                               mouse::Click, mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

namespace control {

// The limits are grouped by axis and not by corner: a 1920 by 1080 area starting at the origin
// could be given as {0, 1920, 0, 1080}, not {0, 0, 1920, 1080}.
struct Resolution {
  static constexpr std::string_view kName = "Resolution";
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  bool operator==(const Resolution&) const = default;
};

}  // namespace control

using DataControl = std::variant<control::Resolution>;

// ---- Portable service ----
namespace portable_service {

struct Ping {
  static constexpr std::string_view kName = "Ping";
  bool operator==(const Ping&) const = default;
};
struct Pong {
  static constexpr std::string_view kName = "Pong";
  bool operator==(const Pong&) const = default;
};
struct AuthToken {
  static constexpr std::string_view kName = "AuthToken";
  std::string value;
  bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
  static constexpr std::string_view kName = "AuthResult";
  bool value = false;
  bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
  static constexpr std::string_view kName = "ConnCount";
  // Empty is distinct from a count of 0. Because the value is optional, NewtypeContent also
  // accepts a left-out "c" and yields the empty state.
  std::optional<std::uint64_t> value;
  bool operator==(const ConnCount&) const = default;
};
// The six elements in wire order: bytes, int32, text, uint32, bool, bool.
struct Mouse {
  static constexpr std::string_view kName = "Mouse";
  // Kept as one tuple in value, so NewtypeContent can read it whole; TupleContent would instead
  // spread the elements over separate fields.
  std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool> value;
  bool operator==(const Mouse&) const = default;
};
struct Pointer {
  static constexpr std::string_view kName = "Pointer";
  // One pair in a single field, for the same reason as the tuple in Mouse.
  std::pair<Bytes, std::int32_t> value;
  bool operator==(const Pointer&) const = default;
};
struct Key {
  static constexpr std::string_view kName = "Key";
  Bytes value;
  bool operator==(const Key&) const = default;
};
struct RequestStart {
  static constexpr std::string_view kName = "RequestStart";
  bool operator==(const RequestStart&) const = default;
};
struct WillClose {
  static constexpr std::string_view kName = "WillClose";
  bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
  static constexpr std::string_view kName = "CmShowElevation";
  bool value = false;
  bool operator==(const CmShowElevation&) const = default;
};

}  // namespace portable_service

using DataPortableService =
    std::variant<portable_service::Ping, portable_service::Pong, portable_service::AuthToken,
                 portable_service::AuthResult, portable_service::ConnCount, portable_service::Mouse,
                 portable_service::Pointer, portable_service::Key, portable_service::RequestStart,
                 portable_service::WillClose, portable_service::CmShowElevation>;

// ---- Privacy mode ----
// Written tagged, as {"t":name}, though no variant has content.
enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };

template <>
struct EnumNames<PrivacyModeState> {
  // Must follow the enumerator order: OffByPeer is 1, and kNames[1] is "OffByPeer".
  static constexpr std::array<std::string_view, 3> kNames{"OffSucceeded", "OffByPeer",
                                                          "OffUnknown"};
};

// ---- Whiteboard ----
// A record that writes its own "t":"Cursor" first. Coordinates compare by bit pattern, so
// a negative zero or a particular NaN survives a round-trip comparison as itself.
struct Cursor {
  static constexpr std::string_view kName = "Cursor";
  float x = 0.0f;
  float y = 0.0f;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;

  // A defaulted comparison would use float ==, which treats 0.0f and -0.0f as equal and a NaN as
  // unequal to itself. Only the two floats go through memcmp; text must be compared as a string,
  // since its object bytes are not its characters.
  friend bool operator==(const Cursor& a, const Cursor& b) {
    return std::memcmp(&a.x, &b.x, sizeof a.x) == 0 && std::memcmp(&a.y, &b.y, sizeof a.y) == 0 &&
           a.argb == b.argb && a.btns == b.btns && a.text == b.text;
  }
};

namespace custom_event {

// Not the default event: a default-constructed CustomEvent holds a Cursor at 0, 0 with empty text.
struct Clear {
  static constexpr std::string_view kName = "Clear";
  bool operator==(const Clear&) const = default;
};
struct Exit {
  static constexpr std::string_view kName = "Exit";
  bool operator==(const Exit&) const = default;
};

}  // namespace custom_event

using CustomEvent = std::variant<Cursor, custom_event::Clear, custom_event::Exit>;

// ---- Side switch ----
enum class SwitchUuidAction : std::uint8_t { Check, Consume };

template <>
struct EnumNames<SwitchUuidAction> {
  static constexpr std::array<std::string_view, 2> kNames{"Check", "Consume"};
};

// ---- File read result: {"Ok":[bytes]} or {"Err":text} ----
namespace file_result {

// Being first, this is what a default-constructed FileResult holds: success with no bytes. A
// failure must therefore be assigned explicitly as Err, and an empty value still counts as Ok.
struct Ok {
  static constexpr std::string_view kName = "Ok";
  Bytes value;
  bool operator==(const Ok&) const = default;
};
struct Err {
  static constexpr std::string_view kName = "Err";
  std::string value;
  bool operator==(const Err&) const = default;
};

}  // namespace file_result

using FileResult = std::variant<file_result::Ok, file_result::Err>;

}  // namespace corvend_remote::ipc
