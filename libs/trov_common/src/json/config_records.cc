/*
 * Decodes Config, Config2, their pair and Socks5Server by two routes: from a Reader walking JSON
 * text and from a BufferedValue already held. Both routes end in a read_record template, which
 * turns a member name or array position into a field index and passes it to a per-record function
 * that fills the field. A member of the wrong kind becomes empty, while a wrong record shape, a
 * repeated known member or a bad socks entry fails the decode. The text route must also consume
 * what it rejects, so that the reader stands at the next value.
 */
#include "libs/trov_common/src/json/config_records.h"

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trov_common::json {

namespace {

using config::Config;
using config::Config2;
using config::KeyPairBytes;
using config::Socks5Server;

constexpr const char* kPairExpected = "a tuple of size 2";
constexpr const char* kSocksExpected = "struct Socks5Server";

// Field names in declaration order, which is also the order of the array form.
constexpr std::array<std::string_view, 3> kSocksFields = {"proxy", "username", "password"};
// The position of a name is the case number in read_config_field and held_config_field, so "salt"
// is case 3. A change of order here needs the same change in both switches.
constexpr std::array<std::string_view, 7> kConfigFields = {
    "id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"};
// Tied in the same way to the case numbers of read_config2_field and held_config2_field.
constexpr std::array<std::string_view, 7> kConfig2Fields = {
    "rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "socks", "options"};

// Gives the position of an exact match, or -1 for an unknown key. Callers must test for -1 before
// they use the result as a shift count or a case number.
int field_index(std::span<const std::string_view> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// ---- Tolerant members from the text: a value of another kind is read past, checked like
// the value of an unknown key, and the member keeps its empty value.

DecodeResult<std::string> tolerant_string(Reader& r) {
  if (r.peek() == ValueKind::kString) return r.read_string();
  TROV_JSON_TRY(r.skip_value());
  return std::string();
}

DecodeResult<bool> tolerant_bool(Reader& r) {
  if (r.peek() == ValueKind::kBool) return r.read_bool();
  TROV_JSON_TRY(r.skip_value());
  return false;
}

// Two inputs give 0: a value that is not a number, which is skipped, and a number that
// integer_from cannot turn into an int32. The second is already consumed by read_number, so it
// needs no skip.
DecodeResult<std::int32_t> tolerant_i32(Reader& r) {
  if (r.peek() != ValueKind::kNumber) {
    TROV_JSON_TRY(r.skip_value());
    return 0;
  }
  TROV_JSON_ASSIGN(const Number n, r.read_number());
  return integer_from<std::int32_t>(n).value_or(0);
}

// Accepts exactly two arrays of byte values: [[1,2],[3]] gives the parts {1,2} and {3}. With any
// other content the pair is empty, yet the loops run on to the end of the outer array so that the
// reader is left behind the whole member.
DecodeResult<KeyPairBytes> tolerant_key_pair(Reader& r) {
  if (r.peek() != ValueKind::kArray) {
    TROV_JSON_TRY(r.skip_value());
    return KeyPairBytes{};
  }
  TROV_JSON_TRY(r.begin_array());
  std::array<std::vector<std::uint8_t>, 2> parts;
  std::size_t count = 0;
  bool ok = true;
  Seq outer;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_element(outer));
    if (!more) break;
    // The count test must come before parts[count++] below, as it keeps the index at 0 or 1. In
    // [[1],[2],[3]] the third array finds count at 2, clears ok and is skipped.
    if (!ok || count == parts.size() || r.peek() != ValueKind::kArray) {
      ok = false;
      TROV_JSON_TRY(r.skip_value());
      continue;
    }
    TROV_JSON_TRY(r.begin_array());
    std::vector<std::uint8_t>& bytes = parts[count++];
    Seq inner;
    for (;;) {
      TROV_JSON_ASSIGN(const bool element, r.next_element(inner));
      if (!element) break;
      if (ok && r.peek() == ValueKind::kNumber) {
        TROV_JSON_ASSIGN(const Number n, r.read_number());
        if (const auto b = integer_from<std::uint8_t>(n)) {
          bytes.push_back(*b);
          continue;
        }
        // The number is already consumed, so nothing is skipped here; a skip would act on what
        // follows it.
        ok = false;
        continue;
      }
      ok = false;
      TROV_JSON_TRY(r.skip_value());
    }
  }
  // The count test catches a list that is too short: [[1]] leaves ok true but count at 1.
  if (!ok || count != parts.size()) return KeyPairBytes{};
  return KeyPairBytes{std::move(parts[0]), std::move(parts[1])};
}

// A map member: one entry of the wrong kind empties the whole map; a repeated key keeps its
// last value.
template <class V, class ReadValue>
DecodeResult<std::map<std::string, V>> tolerant_map(Reader& r, ValueKind kind, ReadValue read) {
  if (r.peek() != ValueKind::kObject) {
    TROV_JSON_TRY(r.skip_value());
    return std::map<std::string, V>{};
  }
  TROV_JSON_TRY(r.begin_object());
  std::map<std::string, V> map;
  bool ok = true;
  Seq seq;
  std::string_view key;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) break;
    // After the first bad entry ok stays false, so later values are skipped without being decoded.
    // The given kind must be the one that `read` consumes.
    if (ok && r.peek() == kind) {
      std::string owned(key);  // the view does not survive reading the value
      TROV_JSON_ASSIGN(V value, read(r));
      map.insert_or_assign(std::move(owned), std::move(value));
      continue;
    }
    ok = false;
    TROV_JSON_TRY(r.skip_value());
  }
  // Entries stored before the bad one go too: {"a":true,"b":1} read as a map of flags ends up
  // empty.
  if (!ok) map.clear();
  return map;
}

// A record from the text: an object of members by name, or an array of member values in
// field order. `read_field(reader, index, record)` reads one member.
template <class Record, class ReadField>
DecodeResult<Record> read_record(Reader& r, std::span<const std::string_view> fields,
                                 const char* expected, ReadField read_field) {
  // Value-initialised because no member is required: {} and [] both give a record with its default
  // contents.
  Record record{};
  const ValueKind kind = r.peek();
  if (kind == ValueKind::kObject) {
    // Taken before the object is opened, so a duplicate error points at the start of the record
    // and not at the repeated key.
    const std::size_t at = r.position();
    TROV_JSON_TRY(r.begin_object());
    std::uint32_t seen = 0;
    Seq seq;
    std::string_view key;
    for (;;) {
      TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
      if (!more) return record;
      // The key is turned into an index before the value is read, so unlike in tolerant_map the
      // view needs no copy.
      const int index = field_index(fields, key);
      if (index < 0) {
        TROV_JSON_TRY(r.skip_value());
        continue;
      }
      // One bit per field, so a record can have at most 32 fields. For "salt" the index is 3 and
      // the bit 8; a second "salt" finds that bit set in `seen` and fails. Unknown keys never get
      // this far and may repeat.
      const std::uint32_t bit = std::uint32_t{1} << index;
      if ((seen & bit) != 0) return decode_fail(ErrorKind::kDuplicateField, at, expected);
      seen |= bit;
      TROV_JSON_TRY(read_field(r, index, record));
    }
  }
  if (kind == ValueKind::kArray) {
    TROV_JSON_TRY(r.begin_array());
    std::size_t index = 0;
    Seq seq;
    for (;;) {
      TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
      if (!more) return record;
      // Tested before the read, so read_field never gets an index past the last name. A shorter
      // array is accepted and leaves the remaining fields at their defaults.
      if (index == fields.size()) {
        return decode_fail(ErrorKind::kInvalidLength, r.position(), expected);
      }
      TROV_JSON_TRY(read_field(r, static_cast<int>(index++), record));
    }
  }
  return tl::unexpected(r.type_error(expected));
}

DecodeStatus read_socks_field(Reader& r, int index, Socks5Server& s) {
  // Must follow the order of kSocksFields. The index is not checked here; read_record passes only
  // 0 to 2.
  std::string* const members[] = {&s.proxy, &s.username, &s.password};
  TROV_JSON_ASSIGN(*members[index], tolerant_string(r));
  return {};
}

DecodeStatus read_config_field(Reader& r, int index, Config& c) {
  switch (index) {
    case 0: {
      TROV_JSON_ASSIGN(c.id, tolerant_string(r));
      return {};
    }
    case 1: {
      TROV_JSON_ASSIGN(c.enc_id, tolerant_string(r));
      return {};
    }
    case 2: {
      TROV_JSON_ASSIGN(c.password, tolerant_string(r));
      return {};
    }
    case 3: {
      TROV_JSON_ASSIGN(c.salt, tolerant_string(r));
      return {};
    }
    case 4: {
      TROV_JSON_ASSIGN(c.key_pair, tolerant_key_pair(r));
      return {};
    }
    case 5: {
      TROV_JSON_ASSIGN(c.key_confirmed, tolerant_bool(r));
      return {};
    }
    // read_record passes only 0 to 6, so this is index 6, keys_confirmed.
    default: {
      TROV_JSON_ASSIGN(c.keys_confirmed, tolerant_map<bool>(r, ValueKind::kBool, [](Reader& v) {
                         return v.read_bool();
                       }));
      return {};
    }
  }
}

DecodeStatus read_config2_field(Reader& r, int index, Config2& c) {
  switch (index) {
    case 0: {
      TROV_JSON_ASSIGN(c.rendezvous_server, tolerant_string(r));
      return {};
    }
    case 1: {
      TROV_JSON_ASSIGN(c.nat_type, tolerant_i32(r));
      return {};
    }
    case 2: {
      TROV_JSON_ASSIGN(c.serial, tolerant_i32(r));
      return {};
    }
    case 3: {
      TROV_JSON_ASSIGN(c.unlock_pin, tolerant_string(r));
      return {};
    }
    case 4: {
      TROV_JSON_ASSIGN(c.trusted_devices, tolerant_string(r));
      return {};
    }
    case 5: {
      // The one strict member: a proxy entry of another form rejects the record.
      TROV_JSON_ASSIGN(c.socks, de_json_opt_socks5_server(r));
      return {};
    }
    default: {
      TROV_JSON_ASSIGN(c.options, tolerant_map<std::string>(r, ValueKind::kString, [](Reader& v) {
                         return v.read_string();
                       }));
      return {};
    }
  }
}

DecodeResult<Socks5Server> read_socks5_server(Reader& r) {
  return read_record<Socks5Server>(r, kSocksFields, kSocksExpected, read_socks_field);
}

// ---- The same members from held values. Held values are well-formed already, so only the
// record shapes can fail.

std::string tolerant_string(const BufferedValue& v) {
  // as_string gives a view into the held value; the copy lets the record outlive it.
  return std::string(v.as_string().value_or(std::string_view()));
}

KeyPairBytes tolerant_key_pair(const BufferedValue& v) {
  const auto parts = v.as_array();
  // Both the array test and the length test must pass before the elements are indexed below.
  if (!parts || parts->size() != 2) return KeyPairBytes{};
  auto secret = (*parts)[0].as_bytes();
  auto pub = (*parts)[1].as_bytes();
  if (!secret || !pub) return KeyPairBytes{};
  return KeyPairBytes{std::move(*secret), std::move(*pub)};
}

template <class V, class ReadValue>
std::map<std::string, V> tolerant_map(const BufferedValue& v, ReadValue read) {
  std::map<std::string, V> map;
  const auto members = v.as_object();
  if (!members) return map;
  for (const BufferedMember& m : *members) {
    auto value = read(m.value);
    // Unlike the text form this can stop at the first bad entry, as there is no reader to move
    // past the rest.
    if (!value) return {};
    // For options `*value` is a string_view, and V(...) makes the owned string that the map
    // stores.
    map.insert_or_assign(m.key, V(*value));
  }
  return map;
}

template <class Record, class ReadField>
DecodeResult<Record> read_record(const BufferedValue& v, std::span<const std::string_view> fields,
                                 const char* expected, ReadField read_field) {
  Record record{};
  if (const auto members = v.as_object()) {
    std::uint32_t seen = 0;
    for (const BufferedMember& m : *members) {
      const int index = field_index(fields, m.key);
      if (index < 0) continue;
      const std::uint32_t bit = std::uint32_t{1} << index;
      if ((seen & bit) != 0) return decode_fail(ErrorKind::kDuplicateField, 0, expected);
      seen |= bit;
      TROV_JSON_TRY(read_field(m.value, index, record));
    }
    return record;
  }
  if (const auto elements = v.as_array()) {
    // The length is known here, so a long array fails before any field is read. The text form
    // finds the surplus only after reading the fields: eight elements with a bad socks at index 5
    // give the socks error there, but the length error here.
    if (elements->size() > fields.size()) {
      return decode_fail(ErrorKind::kInvalidLength, 0, expected);
    }
    for (std::size_t i = 0; i < elements->size(); ++i) {
      TROV_JSON_TRY(read_field((*elements)[i], static_cast<int>(i), record));
    }
    return record;
  }
  return decode_fail(ErrorKind::kInvalidType, 0, expected);
}

// Cannot fail, but returns a status because read_record wraps each read_field call in
// TROV_JSON_TRY.
DecodeStatus held_socks_field(const BufferedValue& v, int index, Socks5Server& s) {
  std::string* const members[] = {&s.proxy, &s.username, &s.password};
  *members[index] = tolerant_string(v);
  return {};
}

DecodeStatus held_config_field(const BufferedValue& v, int index, Config& c) {
  switch (index) {
    case 0:
      c.id = tolerant_string(v);
      break;
    case 1:
      c.enc_id = tolerant_string(v);
      break;
    case 2:
      c.password = tolerant_string(v);
      break;
    case 3:
      c.salt = tolerant_string(v);
      break;
    case 4:
      c.key_pair = tolerant_key_pair(v);
      break;
    case 5:
      c.key_confirmed = v.as_bool().value_or(false);
      break;
    default:
      c.keys_confirmed = tolerant_map<bool>(v, [](const BufferedValue& e) { return e.as_bool(); });
      break;
  }
  return {};
}

DecodeStatus held_config2_field(const BufferedValue& v, int index, Config2& c) {
  switch (index) {
    case 0:
      c.rendezvous_server = tolerant_string(v);
      break;
    case 1:
      // as_integer fails both for another kind and for a number that does not fit, so both give 0,
      // as in tolerant_i32.
      c.nat_type = v.as_integer<std::int32_t>().value_or(0);
      break;
    case 2:
      c.serial = v.as_integer<std::int32_t>().value_or(0);
      break;
    case 3:
      c.unlock_pin = tolerant_string(v);
      break;
    case 4:
      c.trusted_devices = tolerant_string(v);
      break;
    case 5: {
      // The only case in this switch that can return an error, which then ends the read_record of
      // the whole Config2.
      TROV_JSON_ASSIGN(c.socks, de_buffered_opt_socks5_server(v));
      break;
    }
    default:
      c.options =
          tolerant_map<std::string>(v, [](const BufferedValue& e) { return e.as_string(); });
      break;
  }
  return {};
}

}  // namespace

DecodeResult<std::optional<Socks5Server>> de_json_opt_socks5_server(Reader& reader) {
  const ValueKind kind = reader.peek();
  if (kind == ValueKind::kNull) {
    TROV_JSON_TRY(reader.read_null());
    return std::optional<Socks5Server>();
  }
  if (kind != ValueKind::kObject && kind != ValueKind::kArray) {
    return tl::unexpected(reader.type_error(kSocksExpected));
  }
  // Strict about the shape only: the members inside are still tolerant, so {"proxy":5} gives a
  // server with an empty proxy and no error.
  TROV_JSON_ASSIGN(Socks5Server server, read_socks5_server(reader));
  return std::optional<Socks5Server>(std::move(server));
}

// One step of a caller's loop over an array: false at the end, with `out` left as it was, and true
// after an element is stored. A null element returns true with `out` empty, so only the result
// tells the end of the array.
DecodeResult<bool> de_json_seq_opt_socks5_server(Reader& reader, Seq& seq,
                                                 std::optional<Socks5Server>& out) {
  TROV_JSON_ASSIGN(const bool more, reader.next_element(seq));
  if (!more) return false;
  TROV_JSON_ASSIGN(out, de_json_opt_socks5_server(reader));
  return true;
}

DecodeResult<Socks5Server> de_buffered_socks5_server(const BufferedValue& value) {
  return read_record<Socks5Server>(value, kSocksFields, kSocksExpected, held_socks_field);
}

DecodeResult<std::optional<Socks5Server>> de_buffered_opt_socks5_server(
    const BufferedValue& value) {
  // Null must be caught here, because read_record accepts only an object or an array and would
  // report a type error.
  if (value.is_null()) return std::optional<Socks5Server>();
  TROV_JSON_ASSIGN(Socks5Server server, de_buffered_socks5_server(value));
  return std::optional<Socks5Server>(std::move(server));
}

// The caller must have opened the array already and must close it afterwards, as
// de_json_sync_config does. The local Seq starts fresh, so no element may have been read before
// the call.
DecodeResult<ConfigPair> de_json_config_pair(Reader& reader) {
  Seq seq;
  TROV_JSON_ASSIGN(const bool has_first, reader.next_element(seq));
  if (!has_first) return decode_fail(ErrorKind::kInvalidLength, reader.position(), kPairExpected);
  TROV_JSON_ASSIGN(Config first,
                   read_record<Config>(reader, kConfigFields, "struct Config", read_config_field));
  // The same seq carries on from the first element, so the Config must have been consumed
  // completely by now.
  TROV_JSON_ASSIGN(const bool has_second, reader.next_element(seq));
  if (!has_second) {
    return decode_fail(ErrorKind::kInvalidLength, reader.position(), kPairExpected);
  }
  TROV_JSON_ASSIGN(Config2 second, read_record<Config2>(reader, kConfig2Fields, "struct Config2",
                                                        read_config2_field));
  return ConfigPair(std::move(first), std::move(second));
}

DecodeResult<ConfigPair> de_buffered_config_pair(const BufferedValue& value) {
  const auto elements = value.as_array();
  if (!elements) return decode_fail(ErrorKind::kInvalidType, 0, kPairExpected);
  // Unlike the fields of a record, neither half of the pair may be left out: a single element is
  // an error, not a default Config2.
  if (elements->size() != 2) return decode_fail(ErrorKind::kInvalidLength, 0, kPairExpected);
  TROV_JSON_ASSIGN(Config first, read_record<Config>((*elements)[0], kConfigFields, "struct Config",
                                                     held_config_field));
  TROV_JSON_ASSIGN(Config2 second, read_record<Config2>((*elements)[1], kConfig2Fields,
                                                        "struct Config2", held_config2_field));
  return ConfigPair(std::move(first), std::move(second));
}

DecodeResult<std::optional<ConfigPair>> de_json_sync_config(Reader& reader) {
  const ValueKind kind = reader.peek();
  if (kind == ValueKind::kNull) {
    TROV_JSON_TRY(reader.read_null());
    return std::optional<ConfigPair>();
  }
  // Tested before begin_array so that a value of another kind is reported with the text for the
  // pair.
  if (kind != ValueKind::kArray) return tl::unexpected(reader.type_error(kPairExpected));
  TROV_JSON_TRY(reader.begin_array());
  TROV_JSON_ASSIGN(ConfigPair pair, de_json_config_pair(reader));
  // de_json_config_pair stops after the second element, so the end of the array is still to be
  // read here.
  TROV_JSON_TRY(reader.end_array());
  return std::optional<ConfigPair>(std::move(pair));
}

DecodeResult<std::optional<ConfigPair>> de_buffered_sync_config(const BufferedValue& value) {
  // Null means no pair at all, which differs from [{},{}], a pair of records with default
  // contents.
  if (value.is_null()) return std::optional<ConfigPair>();
  TROV_JSON_ASSIGN(ConfigPair pair, de_buffered_config_pair(value));
  return std::optional<ConfigPair>(std::move(pair));
}

}  // namespace trov_common::json
