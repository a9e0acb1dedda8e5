/*
 * Converts between a session description and the text of an endpoint. Encoding drops the candidate
 * lines, writes the JSON by hand and puts its Base64 after the prefix. Reading back takes two
 * calls: decode_webrtc_endpoint undoes the prefix and the Base64, then read_endpoint_description
 * parses the text it gave. Both directions share one table of type words, so a description's type
 * is read by the same word it was written with.
 */
#include "libs/trov_common/src/webrtc/endpoint.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/json/reader.h"
#include "libs/trov_common/src/json_write/json_write.h"

namespace trov_common::webrtc {
namespace {

constexpr std::array<std::pair<SdpType, std::string_view>, 5> kTypeWords{{
    {SdpType::Unspecified, "Unspecified"},
    {SdpType::Offer, "offer"},
    {SdpType::Pranswer, "pranswer"},
    {SdpType::Answer, "answer"},
    {SdpType::Rollback, "rollback"},
}};
// Spells out the words of kTypeWords for the error text; a change to the table has to be made here
// too.
constexpr char kTypeWordList[] = "one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback`";

json::DecodeResult<SdpType> read_type(json::Reader& reader) {
  // Taken before the read, so that an unknown word is reported where it begins and not where it
  // ends.
  const std::size_t at = reader.position();
  TROV_JSON_ASSIGN(const std::string_view word, reader.read_string_view());
  for (const auto& [type, text] : kTypeWords) {
    if (text == word) return type;
  }
  return json::decode_fail(json::ErrorKind::kUnknownVariant, at, kTypeWordList);
}

json::DecodeResult<SessionDescription> read_description(json::Reader& reader) {
  // The array form goes by position, type first. An empty array fails at the first length check,
  // and `["offer"]` at the second.
  if (reader.peek() == json::ValueKind::kArray) {
    TROV_JSON_TRY(reader.begin_array());
    json::Seq seq;
    SessionDescription out;
    TROV_JSON_ASSIGN(bool more, reader.next_element(seq));
    if (!more) return json::decode_fail(json::ErrorKind::kInvalidLength, reader.position(), "2");
    TROV_JSON_ASSIGN(out.type, read_type(reader));
    TROV_JSON_ASSIGN(more, reader.next_element(seq));
    if (!more) return json::decode_fail(json::ErrorKind::kInvalidLength, reader.position(), "2");
    TROV_JSON_ASSIGN(out.sdp, reader.read_string());
    TROV_JSON_TRY(reader.end_array());
    return out;
  }
  if (reader.peek() != json::ValueKind::kObject) {
    return tl::unexpected(reader.type_error("an object or an array of two elements"));
  }
  TROV_JSON_TRY(reader.begin_object());
  json::Seq seq;
  std::string_view key;
  // Optionals tell a field that never came from one that came empty: `"sdp":""` counts as given,
  // and a second "sdp" after it is a duplicate.
  std::optional<SdpType> type;
  std::optional<std::string> sdp;
  while (true) {
    const std::size_t at = reader.position();
    TROV_JSON_ASSIGN(const bool more, reader.next_key(seq, key));
    if (!more) break;
    if (key == "type") {
      if (type) return json::decode_fail(json::ErrorKind::kDuplicateField, at, "`type` once");
      TROV_JSON_ASSIGN(type, read_type(reader));
    } else if (key == "sdp") {
      if (sdp) return json::decode_fail(json::ErrorKind::kDuplicateField, at, "`sdp` once");
      TROV_JSON_ASSIGN(sdp, reader.read_string());
    } else {
      // The value of an unknown key has to be consumed, or the next next_key would start on it.
      TROV_JSON_TRY(reader.skip_value());
    }
  }
  if (!type) {
    return json::decode_fail(json::ErrorKind::kMissingField, reader.position(), "`type`");
  }
  if (!sdp) return json::decode_fail(json::ErrorKind::kMissingField, reader.position(), "`sdp`");
  return SessionDescription{*type, std::move(*sdp)};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal instead of
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view sdp_type_word(SdpType type) noexcept {
  for (const auto& [kind, text] : kTypeWords) {
    if (kind == type) return text;
  }
  // Reached only by a value outside the five enumerators, such as one made by a cast.
  return "Unspecified";
}

std::string trim_candidate_lines(std::string_view sdp) {
  std::string out;
  // A kept line that ended in a bare LF grows by one byte; the 16 spare bytes absorb a few of
  // these without a reallocation.
  out.reserve(sdp.size() + 16);
  std::size_t at = 0;
  // Goes line by line: "a\nb" gives "a\r\nb\r\n". A final LF leaves `at` at the size, so it adds
  // no empty line.
  while (at < sdp.size()) {
    const std::size_t end = sdp.find('\n', at);
    std::string_view line =
        sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? sdp.size() : end + 1;
    // The CR of a CR LF pair comes off here because CR LF is appended to each kept line below.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (starts_with(line, "a=candidate:") || starts_with(line, "a=end-of-candidates")) continue;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

Result<std::string> encode_webrtc_endpoint(const SessionDescription& description, bool relay_only) {
  std::string json;
  json.push_back('{');
  // The comma belongs to this fragment, so the object stays well formed when the key is left out.
  if (!relay_only) json.append(R"("ice_policy":"all",)");
  json.append(R"("sdp":)");
  json::append_string(json, trim_candidate_lines(description.sdp));
  json.append(R"(,"type":)");
  json::append_string(json, sdp_type_word(description.type));
  json.push_back('}');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  return kEndpointPrefix + config::base64_encode(std::span(bytes, json.size()));
}

Result<std::string> decode_webrtc_endpoint(std::string_view endpoint) {
  const std::string_view prefix = kEndpointPrefix;
  if (endpoint.size() < prefix.size() || !starts_with(endpoint, prefix)) {
    return fail("Invalid WebRTC endpoint format");
  }
  const std::string_view encoded = endpoint.substr(prefix.size());
  if (encoded.empty()) return std::string();
  auto bytes = config::base64_decode(encoded);
  if (!bytes) return fail("Failed to decode Base64 SDP");
  std::string text(bytes->begin(), bytes->end());
  // Base64 can carry arbitrary bytes, so the text is checked before it is handed on as JSON.
  if (!is_valid_utf8(text)) return fail("Failed to convert decoded bytes to UTF-8");
  return text;
}

Result<SessionDescription> read_endpoint_description(std::string_view json) {
  auto reader = json::Reader::open(json);
  if (!reader) return tl::unexpected(json::to_error(reader.error()));
  auto description = read_description(*reader);
  if (!description) return tl::unexpected(json::to_error(description.error()));
  // A description that parsed is not enough: the read also fails if finish() reports an error
  // after it.
  if (auto end = reader->finish(); !end) return tl::unexpected(json::to_error(end.error()));
  return std::move(*description);
}

}  // namespace trov_common::webrtc
