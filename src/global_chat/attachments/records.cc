/*
 * Turns JSON into the attachment records and back, along two separate decoding routes. Registry
 * and envelope text goes straight through read_text_record, which walks the reader once and hands
 * each field's index to a callback. Requests are buffered whole by parse_request_value, then
 * record_fields returns pointers to their members in declared order. The name arrays therefore fix
 * the indices used by the decoders as well as the accepted keys. Decoding settles shape and type
 * only: the limits on size, name and source sit in is_valid_attachment, which no decoder here
 * calls.
 */
#include "src/global_chat/attachments/records.h"

#include <array>
#include <bitset>
#include <optional>
#include <span>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/json_write/json_write.h"
#include "libs/trov_common/src/uuid/uuid.h"

namespace corvend_remote::global_chat::attachments {
namespace {

using trov_common::json::BufferedMember;
using trov_common::json::BufferedValue;
using trov_common::json::decode_fail;
using trov_common::json::DecodeResult;
using trov_common::json::DecodeStatus;
using trov_common::json::ErrorKind;
using trov_common::json::Reader;
using trov_common::json::Seq;
using trov_common::json::ValueKind;

// Positions matter as much as names: they are the case numbers in read_attachment and the element
// order of the array form. Moving "size" from index 2, for instance, would send its number to the
// text reader.
constexpr std::array<std::string_view, 5> kAttachmentFields = {"id", "name", "size", "source",
                                                               "modified_ms"};
constexpr std::array<std::string_view, 4> kOfferFields = {"attachment", "path", "modified_ns",
                                                          "identity"};
// selected_file_from_value takes these by position, f[0] to f[4], so a change of order here has to
// be made there too.
constexpr std::array<std::string_view, 5> kSelectedFields = {"path", "name", "size", "modified_ns",
                                                             "identity"};

// Gives the position of `key` in `fields`, or -1. Callers must test for the negative value before
// casting to an unsigned index.
int field_index(std::span<const std::string_view> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Reads an object or array record field by field. `field(i)` reads field i at the reader.
// Unknown keys are an error unless `skip_unknown`; a repeated key is always an error.
template <std::size_t N, class ReadField>
DecodeStatus read_text_record(Reader& r, const std::array<std::string_view, N>& fields,
                              bool skip_unknown, const char* expected, ReadField&& field) {
  // One bit per declared field, used by the object form: a set bit exposes a repeated key, a clear
  // one at the end a missing key.
  std::bitset<N> seen;
  const ValueKind kind = r.peek();
  if (kind == ValueKind::kObject) {
    TROV_JSON_TRY(r.begin_object());
    Seq seq;
    for (;;) {
      std::string_view key;
      // Taken before next_key moves the reader, so an unknown or repeated key is reported where it
      // begins and not past it.
      const std::size_t at = r.position();
      TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
      if (!more) break;
      const int i = field_index(fields, key);
      if (i < 0) {
        if (!skip_unknown) return decode_fail(ErrorKind::kSyntax, at, "a known field");
        // The value has to be consumed even though it is dropped, or the next round would meet it
        // where a key is expected. No bit is set for it, as `seen` covers declared fields alone.
        TROV_JSON_TRY(r.skip_value());
        continue;
      }
      if (seen[static_cast<std::size_t>(i)]) {
        return decode_fail(ErrorKind::kDuplicateField, at, expected);
      }
      seen.set(static_cast<std::size_t>(i));
      TROV_JSON_TRY(field(static_cast<std::size_t>(i)));
    }
    // An offer with attachment, path and identity but no modified_ns leaves bit 2 clear and fails
    // here, whatever order its keys came in.
    if (!seen.all()) return decode_fail(ErrorKind::kMissingField, r.position(), expected);
    return {};
  }
  if (kind == ValueKind::kArray) {
    TROV_JSON_TRY(r.begin_array());
    Seq seq;
    // Without keys, position alone picks the field. An attachment given as two elements runs out
    // at i = 2 and fails with kInvalidLength.
    for (std::size_t i = 0; i < N; ++i) {
      TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
      if (!more) return decode_fail(ErrorKind::kInvalidLength, r.position(), expected);
      TROV_JSON_TRY(field(i));
    }
    return r.end_array();
  }
  return tl::unexpected(r.type_error(expected));
}

// Stores through a reference and returns just a status, which is the shape the field callbacks of
// read_text_record need. read_text does the same for strings.
DecodeStatus read_u64(Reader& r, std::uint64_t& out) {
  TROV_JSON_ASSIGN(out, r.read_integer<std::uint64_t>());
  return {};
}

DecodeStatus read_text(Reader& r, std::string& out) {
  TROV_JSON_ASSIGN(out, r.read_string());
  return {};
}

// A decimal of the full 128-bit range: digits only, no sign, no leading zero.
std::optional<uint128> parse_u128(std::string_view token) {
  // The largest 128-bit value, 340282366920938463463374607431768211455, has 39 digits, so a longer
  // token cannot fit. One of 39 digits still may not, which the test inside the loop catches.
  if (token.empty() || token.size() > 39) return std::nullopt;
  // A lone "0" is accepted, while "00" and "07" are not.
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  uint128 value = 0;
  constexpr uint128 kMax = ~uint128{0};
  for (const char c : token) {
    // Also turns away tokens that are proper JSON numbers but not plain integers, such as -1, 1.5
    // and 1e3.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value at kMax
    // / 10, which ends in 145, a digit of 5 gives exactly kMax and passes; for a digit of 6 the
    // bound drops by one and the token is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Lets the reader step over the number, then parses the same stretch of `text` by hand. `text`
// must be the very string the reader was opened on, since reader positions are used as offsets
// into it.
DecodeStatus read_u128(Reader& r, std::string_view text, uint128& out) {
  if (r.peek() != ValueKind::kNumber) return tl::unexpected(r.type_error("an integer"));
  const std::size_t start = r.position();
  TROV_JSON_TRY(r.skip_value());
  auto value = parse_u128(text.substr(start, r.position() - start));
  if (!value) return decode_fail(ErrorKind::kInvalidValue, start, "a 128-bit unsigned integer");
  out = *value;
  return {};
}

// ---- Generic values: the last member of a repeated key wins.

const BufferedValue* member(std::span<const BufferedMember> members, std::string_view key) {
  const BufferedValue* found = nullptr;
  // Runs to the end on purpose: stopping at the first match would reverse which of two equal keys
  // counts. For {"id":"a","id":"b"} the result is "b".
  for (const BufferedMember& m : members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// Checks that every key of `members` is one of `allowed`, and that each of them is given.
DecodeStatus check_members(std::span<const BufferedMember> members,
                           std::span<const std::string_view> allowed, bool skip_unknown,
                           const char* expected) {
  // Unknown keys are looked for first, so a request with both an unknown and a missing key fails
  // with kSyntax, not kMissingField.
  for (const BufferedMember& m : members) {
    if (!skip_unknown && field_index(allowed, m.key) < 0) {
      return decode_fail(ErrorKind::kSyntax, 0, "a known field");
    }
  }
  for (std::string_view key : allowed) {
    if (!member(members, key)) return decode_fail(ErrorKind::kMissingField, 0, expected);
  }
  return {};
}

DecodeStatus value_text(const BufferedValue& v, std::string& out) {
  TROV_JSON_ASSIGN(const std::string_view s, v.as_string());
  out = std::string(s);
  return {};
}

DecodeStatus value_u64(const BufferedValue& v, std::uint64_t& out) {
  TROV_JSON_ASSIGN(out, v.as_integer<std::uint64_t>());
  return {};
}

// The fields of a generic record in declared order: from an object (checked against
// `fields`) or an array of exactly that many elements.
DecodeResult<std::vector<const BufferedValue*>> record_fields(
    const BufferedValue& value, std::span<const std::string_view> fields, const char* expected) {
  // Holds pointers into `value`, not copies, so the result is usable only while that buffered
  // value lives unchanged.
  std::vector<const BufferedValue*> out;
  if (value.kind() == BufferedValue::Kind::kObject) {
    TROV_JSON_ASSIGN(const auto members, value.as_object());
    TROV_JSON_TRY(check_members(members, fields, false, expected));
    // check_members has just shown each key to be present, so no null gets in and callers may
    // dereference by index without a test.
    for (std::string_view key : fields) out.push_back(member(members, key));
    return out;
  }
  if (value.kind() == BufferedValue::Kind::kArray) {
    TROV_JSON_ASSIGN(const auto elements, value.as_array());
    if (elements.size() != fields.size()) {
      return decode_fail(ErrorKind::kInvalidLength, 0, expected);
    }
    for (const BufferedValue& e : elements) out.push_back(&e);
    return out;
  }
  return decode_fail(ErrorKind::kInvalidType, 0, expected);
}

// Works on bytes, covering the ASCII controls, DEL and the two-byte controls. C2 85 is refused,
// while C2 A0, the no-break space, passes. Stepping one byte at a time is enough, as a UTF-8
// continuation byte is never below 0x20, nor 7F, nor C2.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    ++i;
  }
  return false;
}

}  // namespace

bool is_valid_attachment(const Attachment& a) {
  if (!trov_common::uuid::parse_uuid(a.id)) return false;
  // The limit itself is allowed: 17179869184 bytes pass, one more does not.
  if (a.size > kMaxFileSize) return false;
  // Lengths count bytes, not characters, so a name of two-byte characters may have at most 512 of
  // them.
  if (a.name.empty() || a.name.size() > 1024 || a.name == "." || a.name == "..") return false;
  // Both separators are refused on every platform, which keeps the name a single path component
  // wherever it is used.
  if (has_control(a.name) || a.name.find_first_of("/\\") != std::string::npos) return false;
  // Unlike the name, the source may contain slashes. modified_ms has no limit here.
  if (a.source.empty() || a.source.size() > 256 || has_control(a.source)) return false;
  return true;
}

// Adds to whatever `out` already holds. The keys are spelled out by hand and must stay in step
// with kAttachmentFields, because read_attachment refuses an object with a key too many or too
// few.
void append_attachment_json(std::string& out, const Attachment& a) {
  namespace json = trov_common::json;
  out.append("{\"id\":");
  json::append_string(out, a.id);
  out.append(",\"name\":");
  json::append_string(out, a.name);
  out.append(",\"size\":");
  json::append_uint(out, a.size);
  out.append(",\"source\":");
  json::append_string(out, a.source);
  out.append(",\"modified_ms\":");
  json::append_uint(out, a.modified_ms);
  out.push_back('}');
}

DecodeResult<Attachment> read_attachment(Reader& r) {
  Attachment a;
  TROV_JSON_TRY(read_text_record(r, kAttachmentFields, false, "struct Attachment",
                                 [&](std::size_t i) -> DecodeStatus {
                                   switch (i) {
                                     case 0:
                                       return read_text(r, a.id);
                                     case 1:
                                       return read_text(r, a.name);
                                     case 2:
                                       return read_u64(r, a.size);
                                     case 3:
                                       return read_text(r, a.source);
                                     default:
                                       // Stands for index 4, as read_text_record passes only
                                       // indices below the number of fields.
                                       return read_u64(r, a.modified_ms);
                                   }
                                 }));
  return a;
}

DecodeResult<Offer> read_offer(Reader& r, std::string_view text) {
  Offer o;
  TROV_JSON_TRY(
      read_text_record(r, kOfferFields, true, "struct Offer", [&](std::size_t i) -> DecodeStatus {
        switch (i) {
          case 0: {
            // The nested attachment keeps its own strict rule: an extra key beside "path" is
            // skipped, but one inside "attachment" fails the whole offer.
            TROV_JSON_ASSIGN(o.attachment, read_attachment(r));
            return {};
          }
          case 1:
            return read_text(r, o.path);
          case 2:
            return read_u128(r, text, o.modified_ns);
          default:
            return read_text(r, o.identity);
        }
      }));
  return o;
}

DecodeResult<Registry> parse_registry(std::string_view text) {
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  Registry registry;
  static constexpr std::array<std::string_view, 1> kFields = {"offers"};
  // Reads the map of offers as the record's single field, so the index is ignored. An empty object
  // gives an empty registry, and one bad offer fails the whole text.
  const auto read_offers = [&](std::size_t) -> DecodeStatus {
    TROV_JSON_TRY(r.begin_object());
    Seq seq;
    for (;;) {
      std::string_view key_view;
      const std::size_t at = r.position();
      TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key_view));
      if (!more) return {};
      // Copied before read_offer moves the reader on, so the entry does not depend on how long the
      // view stays good.
      std::string key(key_view);
      // Needed because emplace would keep the first entry and silently drop the second.
      if (registry.offers.count(key)) {
        return decode_fail(ErrorKind::kDuplicateField, at, "a map without repeated keys");
      }
      TROV_JSON_ASSIGN(Offer offer, read_offer(r, text));
      registry.offers.emplace(std::move(key), std::move(offer));
    }
  };
  TROV_JSON_TRY(read_text_record(r, kFields, true, "struct Registry", read_offers));
  TROV_JSON_TRY(r.finish());
  return registry;
}

DecodeResult<SelectedFile> selected_file_from_value(const BufferedValue& value) {
  TROV_JSON_ASSIGN(const auto f, record_fields(value, kSelectedFields, "struct SelectedFile"));
  SelectedFile s;
  TROV_JSON_TRY(value_text(*f[0], s.path));
  TROV_JSON_TRY(value_text(*f[1], s.name));
  TROV_JSON_TRY(value_u64(*f[2], s.size));
  // Read as 64 bits and then widened, whereas a stored offer's time goes through read_u128 and may
  // use the full 128-bit range.
  std::uint64_t modified = 0;
  TROV_JSON_TRY(value_u64(*f[3], modified));
  s.modified_ns = modified;
  TROV_JSON_TRY(value_text(*f[4], s.identity));
  return s;
}

DecodeResult<Files> files_from_value(const BufferedValue& value) {
  static constexpr std::array<std::string_view, 1> kFields = {"paths"};
  TROV_JSON_ASSIGN(const auto f, record_fields(value, kFields, "struct Files"));
  TROV_JSON_ASSIGN(const auto elements, f[0]->as_array());
  Files files;
  // Order and duplicates are kept, and an empty list is accepted. A single element that is not a
  // string fails the whole request.
  for (const BufferedValue& e : elements) {
    std::string path;
    TROV_JSON_TRY(value_text(e, path));
    files.paths.push_back(std::move(path));
  }
  return files;
}

// Finds the step name first, then decodes the value again as the record that name calls for.
// ["read", id, 0, 4096] and the object with the same four fields give the same ReadOperation.
DecodeResult<Operation> parse_operation(const BufferedValue& value) {
  static constexpr std::array<std::string_view, 2> kStat = {"step", "id"};
  static constexpr std::array<std::string_view, 4> kRead = {"step", "id", "offset", "length"};
  const BufferedValue* step = nullptr;
  std::span<const BufferedMember> members;
  std::span<const BufferedValue> elements;
  const bool is_object = value.kind() == BufferedValue::Kind::kObject;
  if (is_object) {
    TROV_JSON_ASSIGN(members, value.as_object());
    step = member(members, "step");
  } else if (value.kind() == BufferedValue::Kind::kArray) {
    TROV_JSON_ASSIGN(elements, value.as_array());
    if (!elements.empty()) step = &elements[0];
  } else {
    return decode_fail(ErrorKind::kInvalidType, 0, "enum Operation");
  }
  // Reached with no step for {} and for [].
  if (!step) return decode_fail(ErrorKind::kMissingField, 0, "enum Operation");
  TROV_JSON_ASSIGN(const std::string_view name, step->as_string());
  if (name == "share_clipboard") {
    // The array form must hold the step name alone, while the object form is not checked for
    // further keys.
    if (!is_object && elements.size() != 1) {
      return decode_fail(ErrorKind::kInvalidLength, 0, "variant ShareClipboard");
    }
    return ShareClipboardOperation{};
  }
  if (name == "stat") {
    // f[0] is the step name again, so the record's own fields start at f[1]. A stat that carries
    // an offset fails as an unknown field.
    TROV_JSON_ASSIGN(const auto f, record_fields(value, kStat, "variant Stat"));
    StatOperation op;
    TROV_JSON_TRY(value_text(*f[1], op.id));
    return op;
  }
  if (name == "read") {
    TROV_JSON_ASSIGN(const auto f, record_fields(value, kRead, "variant Read"));
    ReadOperation op;
    TROV_JSON_TRY(value_text(*f[1], op.id));
    // Only the type is checked here; offset and length are not compared with any file size or
    // chunk limit.
    TROV_JSON_TRY(value_u64(*f[2], op.offset));
    TROV_JSON_TRY(value_u64(*f[3], op.length));
    return op;
  }
  return decode_fail(ErrorKind::kUnknownVariant, 0, "stat, read or share_clipboard");
}

// Buffering the whole value lets parse_operation find "step" wherever it stands among an object's
// keys.
DecodeResult<BufferedValue> parse_request_value(std::string_view text) {
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  TROV_JSON_ASSIGN(BufferedValue value, r.read_buffered());
  TROV_JSON_TRY(r.finish());
  return value;
}

}  // namespace corvend_remote::global_chat::attachments

namespace corvend_remote::global_chat::attachments {

// Builds a value that can be nested in a larger reply, where append_attachment_json writes text
// directly.
trov_common::json::JsonValue attachment_to_json(const Attachment& a) {
  using trov_common::json::JsonValue;
  return JsonValue(JsonValue::Object{{"id", a.id},
                                     {"name", a.name},
                                     {"size", a.size},
                                     {"source", a.source},
                                     {"modified_ms", a.modified_ms}});
}

}  // namespace corvend_remote::global_chat::attachments
