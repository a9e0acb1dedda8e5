/*
 * Builds the texts a switch grant consists of and classifies the server's reply. The code is
 * hashed to Base64 text, that text is hashed again behind a label to give the verifier, and the
 * verifier then goes into both the signed text and the JSON body. The caller must pass the same
 * id, verifier and timestamp to both, or the signature will not match the body.
 */
#include "src/trovs_http/sync/switch_grant_wire.h"

#include <sodium.h>

#include <array>
#include <span>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/json/reader.h"
#include "libs/trov_common/src/json_value/json_value.h"
#include "src/common/signing_labels/signing_labels.h"

namespace corvend_remote::trovs_http::sync {
namespace {

std::string sha256_base64(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return trov_common::config::base64_encode(digest);
}

}  // namespace

std::string switch_code_digest(std::string_view code) { return sha256_base64(code); }

// Hashes the label followed by the digest's Base64 characters, not its 32 raw bytes, so the other
// side must build the same text.
std::string switch_code_verifier(std::string_view code_digest) {
  std::string input(common::kSwitchVerifierLabel);
  input.append(code_digest);
  return sha256_base64(input);
}

// The NULs mark where the fields end: without them id "ab" with verifier "c" would sign the same
// bytes as "a" with "bc".
std::string switch_grant_signed_text(std::string_view id, std::string_view verifier,
                                     std::string_view timestamp) {
  std::string text(common::kSwitchGrantSignLabel);
  text.append(id);
  text.push_back('\0');
  text.append(verifier);
  text.push_back('\0');
  text.append(timestamp);
  return text;
}

std::string switch_grant_body(std::string_view id, std::string_view signature,
                              std::string_view verifier, std::string_view timestamp) {
  trov_common::json::JsonValue::Object body;
  body.emplace("id", id);
  body.emplace("signature", signature);
  body.emplace("switch_code_verifier", verifier);
  body.emplace("timestamp", timestamp);
  return trov_common::json::JsonValue(std::move(body)).dump();
}

// 1999 ms gives "1" because the division drops the remainder; -5 ms gives "0".
std::string switch_grant_timestamp(std::int64_t now_ms) {
  return std::to_string(now_ms < 0 ? 0 : now_ms / 1000);
}

GrantAnswer read_switch_grant_answer(std::string_view body) {
  namespace json = trov_common::json;
  GrantAnswer answer;
  auto reader = json::Reader::open(body);
  if (!reader) {
    answer.error = json::to_error(reader.error()).text();
    return answer;
  }
  auto value = reader->read_buffered();
  if (value) {
    // Text left over after a complete value makes the whole answer invalid, even if that value was
    // a good object.
    if (auto end = reader->finish(); !end) value = tl::unexpected(end.error());
  }
  if (!value) {
    answer.error = json::to_error(value.error()).text();
    return answer;
  }
  // From here on the text is valid JSON, so the early returns below report a missing "accepted"
  // instead of the default kInvalid.
  answer.kind = GrantAnswer::Kind::kMissingAccepted;
  auto members = value->as_object();
  if (!members) return answer;
  // A repeated member counts by its last value, as a map built from the text would hold it.
  const json::BufferedValue* accepted = nullptr;
  const json::BufferedValue* server_time = nullptr;
  for (const json::BufferedMember& member : *members) {
    if (member.key == "accepted") accepted = &member.value;
    if (member.key == "server_time") server_time = &member.value;
  }
  if (accepted == nullptr) return answer;
  const auto flag = accepted->as_bool();
  if (!flag) return answer;
  if (*flag) {
    answer.kind = GrantAnswer::Kind::kAccepted;
    return answer;
  }
  // A refusal stays final unless "server_time" reads as a 64-bit integer:
  // {"accepted":false,"server_time":1700} asks for a retry, while a server_time that does not read
  // so leaves kRejected.
  answer.kind = GrantAnswer::Kind::kRejected;
  if (server_time != nullptr) {
    if (const auto t = server_time->as_integer<std::int64_t>()) {
      answer.kind = GrantAnswer::Kind::kRetryWithServerTime;
      answer.server_time = *t;
    }
  }
  return answer;
}

}  // namespace corvend_remote::trovs_http::sync
