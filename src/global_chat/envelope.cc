/*
 * Converts envelopes to and from JSON and decides which ones the current account may take in.
 * Parsing accepts an object or an array, and both forms fill the struct through read_field, by the
 * field's index in kFields. It checks the shape only; the limits on sizes, hops and content are
 * left to is_acceptable_envelope, which append_envelope calls. Writing yields either compact text
 * or a JSON value for replies.
 */
#include "src/global_chat/envelope.h"

#include <array>
#include <bitset>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/json/reader.h"
#include "libs/trov_common/src/json_write/json_write.h"

namespace corvend_remote::global_chat {
namespace {

using trov_common::json::decode_fail;
using trov_common::json::DecodeResult;
using trov_common::json::DecodeStatus;
using trov_common::json::ErrorKind;
using trov_common::json::Reader;
using trov_common::json::Seq;
using trov_common::json::ValueKind;

constexpr const char* kExpected = "struct Envelope";
// The order is binding: an index here is the case in read_field, the bit in `seen` and the place
// in the array form. The first six fields are required and the attachment is optional, so it has
// to stay last.
constexpr std::array<std::string_view, 7> kFields = {"id",        "account_id", "sender",    "text",
                                                     "timestamp", "hops",       "attachment"};

DecodeStatus read_field(Reader& r, std::size_t index, Envelope& e) {
  switch (index) {
    case 0: {
      TROV_JSON_ASSIGN(e.id, r.read_string());
      return {};
    }
    case 1: {
      TROV_JSON_ASSIGN(e.account_id, r.read_string());
      return {};
    }
    case 2: {
      TROV_JSON_ASSIGN(e.sender, r.read_string());
      return {};
    }
    case 3: {
      TROV_JSON_ASSIGN(e.text, r.read_string());
      return {};
    }
    case 4: {
      TROV_JSON_ASSIGN(e.timestamp, r.read_integer<std::uint64_t>());
      return {};
    }
    case 5: {
      TROV_JSON_ASSIGN(e.hops, r.read_integer<std::uint8_t>());
      return {};
    }
    default:
      // A null attachment means the same as one left out.
      if (r.peek() == ValueKind::kNull) {
        e.attachment.reset();
        return r.read_null();
      }
      TROV_JSON_ASSIGN(e.attachment, attachments::read_attachment(r));
      return {};
  }
}

DecodeResult<Envelope> read_object(Reader& r) {
  Envelope e;
  std::bitset<7> seen;
  TROV_JSON_TRY(r.begin_object());
  Seq seq;
  for (;;) {
    std::string_view key;
    const std::size_t at = r.position();
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) break;
    // One past the last field marks an unknown key, whose value is skipped, so extra members do no
    // harm.
    std::size_t index = kFields.size();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == key) index = i;
    }
    if (index == kFields.size()) {
      TROV_JSON_TRY(r.skip_value());
      continue;
    }
    // A repeated known key fails the whole envelope, unlike member_of in the commands, where the
    // last one wins.
    if (seen[index]) return decode_fail(ErrorKind::kDuplicateField, at, kExpected);
    seen.set(index);
    TROV_JSON_TRY(read_field(r, index, e));
  }
  // Stops before the attachment, the one field that may be missing.
  for (std::size_t i = 0; i < 6; ++i) {
    if (!seen[i]) return decode_fail(ErrorKind::kMissingField, r.position(), kExpected);
  }
  return e;
}

DecodeResult<Envelope> read_array(Reader& r) {
  Envelope e;
  TROV_JSON_TRY(r.begin_array());
  Seq seq;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
    if (!more) {
      // Six elements make a full envelope without an attachment. With five, the array ends at i =
      // 5 and the envelope is refused.
      if (i < 6) return decode_fail(ErrorKind::kInvalidLength, r.position(), kExpected);
      return e;
    }
    TROV_JSON_TRY(read_field(r, i, e));
  }
  // After seven elements the loop has not yet met the end of the array, so it is read here.
  TROV_JSON_TRY(r.end_array());
  return e;
}

}  // namespace

void append_envelope_json(std::string& out, const Envelope& e) {
  namespace json = trov_common::json;
  out.append("{\"id\":");
  json::append_string(out, e.id);
  out.append(",\"account_id\":");
  json::append_string(out, e.account_id);
  out.append(",\"sender\":");
  json::append_string(out, e.sender);
  out.append(",\"text\":");
  json::append_string(out, e.text);
  out.append(",\"timestamp\":");
  json::append_uint(out, e.timestamp);
  out.append(",\"hops\":");
  json::append_uint(out, e.hops);
  // Left out when there is none, which read_object accepts as a missing attachment.
  if (e.attachment) {
    out.append(",\"attachment\":");
    attachments::append_attachment_json(out, *e.attachment);
  }
  out.push_back('}');
}

std::string envelope_to_json(const Envelope& e) {
  std::string out;
  // The keys, quotes and punctuation take 68 bytes and the two numbers at most 23, so 96 covers
  // them. Escapes or an attachment can need more, and then the string simply grows.
  out.reserve(96 + e.id.size() + e.account_id.size() + e.sender.size() + e.text.size());
  append_envelope_json(out, e);
  return out;
}

std::string encode_chat_text(const Envelope& e) {
  std::string out(kChatTextPrefix);
  append_envelope_json(out, e);
  return out;
}

DecodeResult<Envelope> parse_envelope(std::string_view text) {
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  // Only a starting value; both accepted forms overwrite it.
  DecodeResult<Envelope> e = decode_fail(ErrorKind::kInvalidType, 0, kExpected);
  switch (r.peek()) {
    case ValueKind::kObject:
      e = read_object(r);
      break;
    case ValueKind::kArray:
      e = read_array(r);
      break;
    default:
      return tl::unexpected(r.type_error(kExpected));
  }
  // A decoding error is returned as it is, before finish() could put another in its place.
  if (!e) return e;
  TROV_JSON_TRY(r.finish());
  return e;
}

trov_common::json::JsonValue envelope_to_value(const Envelope& e) {
  using trov_common::json::JsonValue;
  JsonValue::Object o{
      {"id", e.id},     {"account_id", e.account_id}, {"sender", e.sender},
      {"text", e.text}, {"timestamp", e.timestamp},   {"hops", std::uint64_t{e.hops}}};
  if (e.attachment) o.emplace("attachment", attachments::attachment_to_json(*e.attachment));
  return JsonValue(std::move(o));
}

bool is_acceptable_envelope(std::string_view current_account, const Envelope& e) {
  // With the chat off nothing is accepted, not even an envelope whose own account is empty.
  if (current_account.empty() || e.account_id != current_account) return false;
  if (e.id.empty() || e.id.size() > kMaxEnvelopeIdBytes) return false;
  if (e.sender.size() > kMaxSenderBytes) return false;
  if (e.text.size() > kMaxTextBytes) return false;
  // Text of nothing but white space is refused even beside an attachment, so an envelope that
  // announces a file needs visible text too.
  if (trov_common::trim_unicode_space(e.text).empty()) return false;
  if (e.attachment && !attachments::is_valid_attachment(*e.attachment)) return false;
  // The limit itself is allowed, because receive_chat_text has already counted the latest hop.
  return e.hops <= kMaxHops;
}

}  // namespace corvend_remote::global_chat
