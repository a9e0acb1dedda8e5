#pragma once

// The switch grant's texts: the code's digest and verifier, the signed text, the request body
// and the reading of the server's answer. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvend_remote::trovs_http::sync {

// Standard Base64 of the SHA-256 digest of the code's bytes.
std::string switch_code_digest(std::string_view code);
// Standard Base64 of the SHA-256 digest of the verifier label and the code digest text.
std::string switch_code_verifier(std::string_view code_digest);
// The signing label, id, NUL, verifier, NUL, timestamp.
std::string switch_grant_signed_text(std::string_view id, std::string_view verifier,
                                     std::string_view timestamp);
// Compact JSON {"id","signature","switch_code_verifier","timestamp"}, keys in byte order.
std::string switch_grant_body(std::string_view id, std::string_view signature,
                              std::string_view verifier, std::string_view timestamp);
// Whole seconds of a wall-clock reading in milliseconds; 0 before the epoch.
std::string switch_grant_timestamp(std::int64_t now_ms);

struct GrantAnswer {
  enum class Kind : std::uint8_t {
    kAccepted,
    kRetryWithServerTime,  // refused with a usable "server_time"
    kRejected,             // refused without one
    kMissingAccepted,      // no boolean "accepted" in an object
    kInvalid,              // not JSON
  };
  Kind kind = Kind::kInvalid;
  std::int64_t server_time = 0;  // kRetryWithServerTime
  std::string error;             // kInvalid: the parser's error
};

// The server's answer body read as the registration acts on it.
GrantAnswer read_switch_grant_answer(std::string_view body);

}  // namespace corvend_remote::trovs_http::sync
