/*
 * Turns nested JSON values into typed unions, records and input keys. Each union goes through
 * read_tagged when its text is at hand, or held_tagged when the value was buffered first, and
 * those rely on a Content specialisation for each alternative. Record contents in turn rely on a
 * RecordMembers table that pairs key names with fields. The specialisations therefore come first
 * and the union definitions that instantiate them come last. InputKey and Cursor are decoded by
 * hand here because they accept more than one JSON shape.
 */
#include "src/ipc/data/decode_nested.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "libs/trov_common/src/base/utf8.h"
#include "src/ipc/data/decode_tagged.h"

namespace corvend_remote::ipc::decode {

// ---- Enums of unit variants framed as tagged unions: one empty alternative per enumerator.

template <class E, std::size_t I>
struct UnitTag {
  // The index makes each alternative a distinct type, even though none of them holds data, and
  // picks the name from the enum's own table, so names are kept in one place.
  static constexpr std::string_view kName = EnumNames<E>::kNames[I];
  bool operator==(const UnitTag&) const = default;
};

// Gives every generated alternative the rules for a variant without content, so no enumerator
// needs a specialisation of its own.
template <class E, std::size_t I>
struct Content<UnitTag<E, I>> : UnitContent<UnitTag<E, I>> {};

// Declared without a body so that the partial specialisation below can unpack the index sequence
// into a pack.
template <class E, class Indices>
struct UnitTagUnion;
template <class E, std::size_t... I>
struct UnitTagUnion<E, std::index_sequence<I...>> {
  using type = std::variant<UnitTag<E, I>...>;
};

// One alternative per entry of kNames, in the same order, so an alternative's index in the variant
// equals its name's position in the table.
template <class E>
using UnitTagUnionOf =
    typename UnitTagUnion<E, std::make_index_sequence<EnumNames<E>::kNames.size()>>::type;

// The decoded alternative carries nothing but its index, which is cast straight to the enum. This
// holds only while the enumerators count up from 0 in the order of kNames: the third name gives
// index 2 and must be the enumerator with value 2.
DecodeResult<PrivacyModeState> Place<PrivacyModeState>::read(Reader& r) {
  TROV_JSON_ASSIGN(const auto tag, read_tagged<UnitTagUnionOf<PrivacyModeState>>(r));
  return static_cast<PrivacyModeState>(tag.index());
}
// Relies on the same match between index and enumerator value as read.
DecodeResult<PrivacyModeState> Place<PrivacyModeState>::held(const BufferedValue& v) {
  TROV_JSON_ASSIGN(const auto tag, held_tagged<UnitTagUnionOf<PrivacyModeState>>(v));
  return static_cast<PrivacyModeState>(tag.index());
}

// ---- Input keys.

namespace {

// Sees only the name and not the reader, so an unknown name is reported at offset 0.
DecodeResult<InputKeyKind> key_named(std::string_view name) {
  if (const auto kind = enum_from_name<InputKeyKind>(name)) return *kind;
  return decode_fail(ErrorKind::kUnknownVariant, 0, "a key name");
}

// Separates the two kinds that carry a value from those that are a name alone. Both decoding paths
// use it to refuse a bare "Layout" or "Raw" string, which would leave the key without its
// character or code.
bool key_has_content(InputKeyKind kind) {
  return kind == InputKeyKind::Layout || kind == InputKeyKind::Raw;
}

// The one Unicode scalar value `text` holds; anything shorter or longer fails.
DecodeResult<InputKey> layout_key(std::string_view text) {
  // The 0 stands in for an empty text so that front() is not called on it; the emptiness test
  // below then rejects that case.
  const auto lead = text.empty() ? 0U : static_cast<unsigned char>(text.front());
  // The length the lead byte announces. Stray continuation bytes (0x80 to 0xBF) and bytes above
  // 0xF7 also get a length here, and it is the UTF-8 check that turns them away.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The size test comes on top of the UTF-8 check because valid text may hold several characters:
  // "ab" announces 1 byte but has 2, and a letter followed by a combining mark fails the same way.
  if (text.empty() || text.size() != length || !trov_common::is_valid_utf8(text)) {
    return decode_fail(ErrorKind::kInvalidLength, 0, "one character");
  }
  // Strips the length marker from the lead byte: the mask is 0x1F for 2 bytes, 0x0F for 3 and 0x07
  // for 4. A single byte is taken whole, since the shifted mask would be 0x3F and turn 'A' (0x41)
  // into 1.
  char32_t c = length == 1 ? lead : lead & (0x7FU >> length);
  // Each further byte adds its low six bits. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29
  // gives 0xE9.
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3FU);
  }
  return InputKey::layout(c);
}

}  // namespace

// A string must name a key without content; anything else has to be an object with exactly one
// entry, whose name decides how its value is read.
DecodeResult<InputKey> Place<InputKey>::read(Reader& r) {
  if (r.peek() == ValueKind::kString) {
    TROV_JSON_ASSIGN(const std::string_view name, r.read_string_view());
    TROV_JSON_ASSIGN(const InputKeyKind kind, key_named(name));
    if (key_has_content(kind)) {
      return decode_fail(ErrorKind::kInvalidType, r.position(), "a key with its content");
    }
    return InputKey::named(kind);
  }
  TROV_JSON_TRY(r.begin_object());
  Seq seq;
  std::string_view key;
  TROV_JSON_ASSIGN(const bool given, r.next_key(seq, key));
  if (!given) return decode_fail(ErrorKind::kInvalidLength, r.position(), "one entry");
  // The name is resolved before the value is read, because the view in `key` ends with the next
  // string read, and a Layout value is a string.
  TROV_JSON_ASSIGN(const InputKeyKind kind, key_named(key));
  // Already the complete result for a key without content; the Layout and Raw branches replace it.
  InputKey out = InputKey::named(kind);
  if (kind == InputKeyKind::Layout) {
    TROV_JSON_ASSIGN(const std::string_view text, r.read_string_view());
    TROV_JSON_ASSIGN(out, layout_key(text));
  } else if (kind == InputKeyKind::Raw) {
    TROV_JSON_ASSIGN(const std::uint16_t code, r.read_integer<std::uint16_t>());
    out = InputKey::raw(code);
  } else {
    // The value must still be consumed although it carries nothing, or the reader would not stand
    // at the end of the entry.
    TROV_JSON_TRY(read_unit_name_value(r));
  }
  // Asking for another key also consumes the closing brace, so the reader is left after the
  // object. A second entry fails, even one that repeats the first name.
  TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
  if (more) return decode_fail(ErrorKind::kInvalidLength, r.position(), "one entry");
  return out;
}

// Accepts the same shapes as read, from a buffered value. A failed as_string is not an error here,
// it only means the object form is tried; if that fails too, the error of as_object is returned.
DecodeResult<InputKey> Place<InputKey>::held(const BufferedValue& v) {
  if (const auto name = v.as_string()) {
    TROV_JSON_ASSIGN(const InputKeyKind kind, key_named(*name));
    if (key_has_content(kind)) return decode_fail(ErrorKind::kInvalidType, 0, "a key with content");
    return InputKey::named(kind);
  }
  TROV_JSON_ASSIGN(const std::span<const BufferedMember> members, v.as_object());
  // Covers both the empty object and one with extra entries, which read has to check separately
  // before and after the value.
  if (members.size() != 1) return decode_fail(ErrorKind::kInvalidLength, 0, "one entry");
  TROV_JSON_ASSIGN(const InputKeyKind kind, key_named(members[0].key));
  const BufferedValue& value = members[0].value;
  if (kind == InputKeyKind::Layout) {
    TROV_JSON_ASSIGN(const std::string_view text, value.as_string());
    return layout_key(text);
  }
  if (kind == InputKeyKind::Raw) {
    TROV_JSON_ASSIGN(const std::uint16_t code, value.as_integer<std::uint16_t>());
    return InputKey::raw(code);
  }
  // Only the value check is borrowed from the general unit-enum place: null or an empty object
  // passes, anything else fails.
  TROV_JSON_TRY(ExternalUnitEnumPlace<InputKeyKind>::held_unit_value(value));
  return InputKey::named(kind);
}

// ---- Whiteboard cursor: a record, so an array of its members in order serves too.

template <>
struct RecordMembers<Cursor> {
  // These names serve the object form only; the array form goes by position through CursorTuple,
  // so a change to the members has to be made in both.
  static constexpr auto kMembers =
      std::tuple{member("x", &Cursor::x), member("y", &Cursor::y), member("argb", &Cursor::argb),
                 member("btns", &Cursor::btns), member("text", &Cursor::text)};
};

using CursorTuple = std::tuple<float, float, std::uint32_t, std::int32_t, std::string>;

// An array such as [1.5, 2, 255, 0, "hi"] fills x, y, argb, btns and text by position. Every other
// kind goes to read_record, which fails unless it is an object.
DecodeResult<Cursor> Place<Cursor>::read(Reader& r) {
  if (r.peek() == ValueKind::kArray) return TupleContent<Cursor, CursorTuple>::read(r);
  return read_record<Cursor>(r);
}
DecodeResult<Cursor> Place<Cursor>::held(const BufferedValue& v) {
  if (v.kind() == BufferedValue::Kind::kArray) return TupleContent<Cursor, CursorTuple>::held(v);
  return held_record<Cursor>(v);
}

// Forwards to the cursor's place, so a cursor that is the content of a tagged event may be an
// object or an array too.
template <>
struct Content<Cursor> {
  static DecodeResult<Cursor> read(Reader& r) { return Place<Cursor>::read(r); }
  static DecodeResult<Cursor> held(const BufferedValue& v) { return Place<Cursor>::held(v); }
  // No value stands in for a cursor whose content was left out.
  static std::optional<Cursor> absent() { return std::nullopt; }
};
template <>
struct Content<custom_event::Clear> : UnitContent<custom_event::Clear> {};
template <>
struct Content<custom_event::Exit> : UnitContent<custom_event::Exit> {};

// ---- File-system requests: struct variants, except SendConfirm's plain byte list.

// One entry of a file list: [name, size].
template <>
struct Place<fs::FileEntry> : TupleContent<fs::FileEntry, std::pair<std::string, std::uint64_t>> {};

// In this table and those below, a member's position is its bit in the seen-set and not a demand
// on the text, where keys may come in any order. Key names are matched exactly, so renaming a
// string here changes what is accepted.
template <>
struct RecordMembers<fs::ReadEmptyDirs> {
  using R = fs::ReadEmptyDirs;
  static constexpr auto kMembers =
      std::tuple{member("dir", &R::dir), member("include_hidden", &R::include_hidden)};
};
template <>
struct RecordMembers<fs::ReadDir> {
  using R = fs::ReadDir;
  static constexpr auto kMembers =
      std::tuple{member("dir", &R::dir), member("include_hidden", &R::include_hidden)};
};
template <>
struct RecordMembers<fs::RemoveDir> {
  using R = fs::RemoveDir;
  static constexpr auto kMembers = std::tuple{member("path", &R::path), member("id", &R::id),
                                              member("recursive", &R::recursive)};
};
template <>
struct RecordMembers<fs::RemoveFile> {
  using R = fs::RemoveFile;
  static constexpr auto kMembers =
      std::tuple{member("path", &R::path), member("id", &R::id), member("file_num", &R::file_num)};
};
template <>
struct RecordMembers<fs::CreateDir> {
  using R = fs::CreateDir;
  static constexpr auto kMembers = std::tuple{member("path", &R::path), member("id", &R::id)};
};
template <>
struct RecordMembers<fs::NewWrite> {
  using R = fs::NewWrite;
  // `sizes` is at position 4, so the required mask is 0xEF instead of 0xFF. Without that key the
  // record keeps the value from its initialisation, while a message lacking conn_id has at most
  // 0x7F seen and fails as kMissingField.
  static constexpr auto kMembers = std::tuple{
      member("path", &R::path),
      member("id", &R::id),
      member("file_num", &R::file_num),
      member("files", &R::files),
      member("sizes", &R::sizes, /*required=*/false),  // older senders leave it out
      member("overwrite_detection", &R::overwrite_detection),
      member("total_size", &R::total_size),
      member("conn_id", &R::conn_id),
  };
};
template <>
struct RecordMembers<fs::CancelWrite> {
  using R = fs::CancelWrite;
  // Even a single member is wrapped in an object, {"id": 7}; a bare 7 is refused.
  static constexpr auto kMembers = std::tuple{member("id", &R::id)};
};
// The block may also come as a string standing for its UTF-8 bytes.
template <>
struct RecordMembers<fs::WriteBlock> {
  using R = fs::WriteBlock;
  // The place is named explicitly because the default one for a byte list refuses strings. With
  // it, "AB" and [65, 66] give the same block.
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("file_num", &R::file_num),
                 member<ByteStringPlace>("data", &R::data), member("compressed", &R::compressed)};
};
template <>
struct RecordMembers<fs::WriteDone> {
  using R = fs::WriteDone;
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("file_num", &R::file_num)};
};
template <>
struct RecordMembers<fs::WriteError> {
  using R = fs::WriteError;
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("file_num", &R::file_num), member("err", &R::err)};
};
template <>
struct RecordMembers<fs::WriteOffset> {
  using R = fs::WriteOffset;
  static constexpr auto kMembers = std::tuple{
      member("id", &R::id), member("file_num", &R::file_num), member("offset_blk", &R::offset_blk)};
};
template <>
struct RecordMembers<fs::CheckDigest> {
  using R = fs::CheckDigest;
  // Flags are required like the rest: leaving out is_resume is a failure and is not read as false.
  static constexpr auto kMembers = std::tuple{member("id", &R::id),
                                              member("file_num", &R::file_num),
                                              member("file_size", &R::file_size),
                                              member("last_modified", &R::last_modified),
                                              member("is_upload", &R::is_upload),
                                              member("is_resume", &R::is_resume)};
};
template <>
struct RecordMembers<fs::Rename> {
  using R = fs::Rename;
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("path", &R::path), member("new_name", &R::new_name)};
};
template <>
struct RecordMembers<fs::ReadFile> {
  using R = fs::ReadFile;
  static constexpr auto kMembers = std::tuple{
      member("path", &R::path),         member("id", &R::id),
      member("file_num", &R::file_num), member("include_hidden", &R::include_hidden),
      member("conn_id", &R::conn_id),   member("overwrite_detection", &R::overwrite_detection)};
};
template <>
struct RecordMembers<fs::CancelRead> {
  using R = fs::CancelRead;
  static constexpr auto kMembers = std::tuple{member("id", &R::id), member("conn_id", &R::conn_id)};
};
template <>
struct RecordMembers<fs::SendConfirmForRead> {
  using R = fs::SendConfirmForRead;
  // A key counts as seen whatever its value, so null is enough where the member's place takes
  // null, but leaving the key out fails.
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("file_num", &R::file_num), member("skip", &R::skip),
                 member("offset_blk", &R::offset_blk), member("conn_id", &R::conn_id)};
};
template <>
struct RecordMembers<fs::ReadAllFiles> {
  using R = fs::ReadAllFiles;
  static constexpr auto kMembers =
      std::tuple{member("path", &R::path), member("id", &R::id),
                 member("include_hidden", &R::include_hidden), member("conn_id", &R::conn_id)};
};

// Three shapes of content: UNIT carries none, NEWTYPE is the wrapped value itself with no object
// around it, and RECORD is an object read through the type's RecordMembers table.
#define CORVEND_UNIT(A) \
  template <>           \
  struct Content<A> : UnitContent<A> {}
#define CORVEND_NEWTYPE(A) \
  template <>              \
  struct Content<A> : NewtypeContent<A> {}
#define CORVEND_RECORD(A) \
  template <>             \
  struct Content<A> : RecordContent<A> {}

CORVEND_RECORD(fs::ReadEmptyDirs);
CORVEND_RECORD(fs::ReadDir);
CORVEND_RECORD(fs::RemoveDir);
CORVEND_RECORD(fs::RemoveFile);
CORVEND_RECORD(fs::CreateDir);
CORVEND_RECORD(fs::NewWrite);
CORVEND_RECORD(fs::CancelWrite);
CORVEND_RECORD(fs::WriteBlock);
CORVEND_RECORD(fs::WriteDone);
CORVEND_RECORD(fs::WriteError);
CORVEND_RECORD(fs::WriteOffset);
CORVEND_RECORD(fs::CheckDigest);
// Has no member table, so it must stay a NEWTYPE; as a RECORD there would be nothing to look its
// keys up in.
CORVEND_NEWTYPE(fs::SendConfirm);
CORVEND_RECORD(fs::Rename);
CORVEND_RECORD(fs::ReadFile);
CORVEND_RECORD(fs::CancelRead);
CORVEND_RECORD(fs::SendConfirmForRead);
CORVEND_RECORD(fs::ReadAllFiles);

// ---- Keyboard.

CORVEND_NEWTYPE(keyboard::Sequence);
CORVEND_NEWTYPE(keyboard::KeyDown);
CORVEND_NEWTYPE(keyboard::KeyUp);
CORVEND_NEWTYPE(keyboard::KeyClick);
CORVEND_NEWTYPE(keyboard::GetKeyState);
// A different type from keyboard::GetKeyState, belonging to the response union, so it needs its
// own specialisation.
CORVEND_NEWTYPE(keyboard_response::GetKeyState);

// ---- Mouse and screen control.

template <>
struct Content<mouse::MoveTo> : TupleContent<mouse::MoveTo, std::pair<std::int32_t, std::int32_t>> {
};
// Two signed whole numbers in an array, such as [-5, 3]; a fraction like 1.5 fails.
template <>
struct Content<mouse::MoveRelative>
    : TupleContent<mouse::MoveRelative, std::pair<std::int32_t, std::int32_t>> {};
CORVEND_NEWTYPE(mouse::Down);
CORVEND_NEWTYPE(mouse::Up);
CORVEND_NEWTYPE(mouse::Click);
CORVEND_NEWTYPE(mouse::ScrollX);
CORVEND_NEWTYPE(mouse::ScrollY);
CORVEND_UNIT(mouse::Refresh);

template <>
struct RecordMembers<control::Resolution> {
  using R = control::Resolution;
  // Both x bounds come before the y bounds here, but since members are found by name the order has
  // no effect on decoding.
  static constexpr auto kMembers = std::tuple{member("minx", &R::minx), member("maxx", &R::maxx),
                                              member("miny", &R::miny), member("maxy", &R::maxy)};
};
CORVEND_RECORD(control::Resolution);

// ---- Portable service.

CORVEND_UNIT(portable_service::Ping);
CORVEND_UNIT(portable_service::Pong);
CORVEND_NEWTYPE(portable_service::AuthToken);
CORVEND_NEWTYPE(portable_service::AuthResult);
CORVEND_NEWTYPE(portable_service::ConnCount);
CORVEND_NEWTYPE(portable_service::Mouse);
CORVEND_NEWTYPE(portable_service::Pointer);
CORVEND_NEWTYPE(portable_service::Key);
CORVEND_UNIT(portable_service::RequestStart);
CORVEND_UNIT(portable_service::WillClose);
CORVEND_NEWTYPE(portable_service::CmShowElevation);

#undef CORVEND_UNIT
#undef CORVEND_NEWTYPE
#undef CORVEND_RECORD

// Defines the two functions the header only declares, so users of a union's place need none of the
// specialisations above.
#define CORVEND_TAGGED_PLACE(T)                                           \
  DecodeResult<T> Place<T>::read(Reader& r) { return read_tagged<T>(r); } \
  DecodeResult<T> Place<T>::held(const BufferedValue& v) { return held_tagged<T>(v); }

// These definitions instantiate the tagged decoding of every alternative, so they must stay below
// all Content, RecordMembers and Place specialisations: C++ does not allow a specialisation to be
// declared after a use that would already have instantiated the general template.
CORVEND_TAGGED_PLACE(FS)
CORVEND_TAGGED_PLACE(DataKeyboard)
CORVEND_TAGGED_PLACE(DataKeyboardResponse)
CORVEND_TAGGED_PLACE(DataMouse)
CORVEND_TAGGED_PLACE(DataControl)
CORVEND_TAGGED_PLACE(DataPortableService)
CORVEND_TAGGED_PLACE(CustomEvent)

#undef CORVEND_TAGGED_PLACE

}  // namespace corvend_remote::ipc::decode
