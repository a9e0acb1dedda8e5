/*
 * Registers a switch code with the API server as a grant signed with the device's secret key. The
 * spawn function detaches a coroutine whose try block turns exceptions from the registration into
 * log lines. The registration derives a verifier from the code, signs it together with the device
 * id and a timestamp, posts the JSON body and acts on the parsed answer. A second attempt follows
 * only when the server refuses and supplies its own time. The clock override and the sync flag are
 * process-wide, each behind its own lock.
 */
#include "src/trovs_http/sync/switch_grant.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "libs/trov_common/src/config/device_id.h"
#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/key_pair.h"
#include "libs/trov_common/src/log/log.h"
#include "src/common/api_request/api_request.h"
#include "src/common/server_address/server_address.h"
#include "src/trovs_http/sync/switch_grant_wire.h"

namespace corvend_remote::trovs_http::sync {
namespace {

constexpr char kTarget[] = "corvend_remote::trovs_http::sync";

struct SyncFlag {
  std::shared_mutex lock;
  bool value = false;
};

// Allocated once and never deleted, so a thread still running during process exit cannot meet a
// destroyed mutex; wall_clock() does the same.
SyncFlag& sync_flag() {
  static SyncFlag* const flag = new SyncFlag();
  return *flag;
}

struct WallClock {
  std::mutex lock;
  std::function<std::int64_t()> now_ms;
};

WallClock& wall_clock() {
  static WallClock* const clock = new WallClock();
  return *clock;
}

// The override runs with the lock held, so it must not read this clock or replace itself: the
// mutex is not recursive.
std::int64_t wall_clock_ms() {
  WallClock& clock = wall_clock();
  std::lock_guard lock(clock.lock);
  if (clock.now_ms) return clock.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The task's copy of the device's secret key, wiped however the task ends.
class SecretKeyCopy {
 public:
  explicit SecretKeyCopy(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Without copies, and so without an implicit move, one object holds the key bytes until its
  // destructor wipes them.
  SecretKeyCopy(const SecretKeyCopy&) = delete;
  SecretKeyCopy& operator=(const SecretKeyCopy&) = delete;
  ~SecretKeyCopy() {
    // A plain memset before the memory is freed could be optimised away; sodium_memzero is not.
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// `secret` must hold crypto_sign_SECRETKEYBYTES bytes, because libsodium gets only a pointer. The
// text goes in with its length, so the NUL separators and what follows them are signed too.
std::string sign_base64(const std::string& text, const SecretKeyCopy& secret) {
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secret.bytes().data());
  return trov_common::config::base64_encode(signature);
}

boost::asio::awaitable<void> register_grant(std::string code) {
  const std::string base_url = common::snapshot_api_base_url();
  if (base_url.empty() || common::is_upstream_project_host(base_url)) co_return;

  const std::string verifier = switch_code_verifier(switch_code_digest(code));
  std::string timestamp = switch_grant_timestamp(wall_clock_ms());
  const std::string id = trov_common::config::device_id();
  trov_common::config::DeviceKeyPair pair = trov_common::config::device_key_pair();
  const SecretKeyCopy secret(std::move(pair.secret_key));
  // Checked before the loop, since signing reads a fixed number of bytes whatever the vector's
  // size; an empty key ends here.
  if (secret.bytes().size() != crypto_sign_SECRETKEYBYTES) {
    LOG_ERROR(kTarget, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = base_url + "/api/switch-grant";

  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Signed anew on each pass: the timestamp is part of the signed text, so the first signature
    // would not fit a body with the server's time.
    const std::string signature =
        sign_base64(switch_grant_signed_text(id, verifier, timestamp), secret);
    const std::string body = switch_grant_body(id, signature, verifier, timestamp);
    const trov_common::Result<std::string> answer = co_await common::send_api_request(
        url, std::vector<std::uint8_t>(body.begin(), body.end()), "");
    if (!answer) {
      LOG_ERROR(kTarget, "Failed to register switch grant: {}", answer.error().text());
      co_return;
    }
    const GrantAnswer grant = read_switch_grant_answer(*answer);
    switch (grant.kind) {
      case GrantAnswer::Kind::kAccepted:
        co_return;
      case GrantAnswer::Kind::kInvalid:
        LOG_ERROR(kTarget, "Failed to register switch grant: invalid response: {}", grant.error);
        co_return;
      case GrantAnswer::Kind::kMissingAccepted:
        LOG_ERROR(kTarget, "Failed to register switch grant: missing accepted response");
        co_return;
      case GrantAnswer::Kind::kRejected:
        LOG_ERROR(kTarget, "Failed to register switch grant: rejected by server");
        co_return;
      case GrantAnswer::Kind::kRetryWithServerTime:
        // Without this test a second refusal would end the loop with no error logged.
        if (attempt == 2) {
          LOG_ERROR(kTarget, "Failed to register switch grant after retrying with server time");
          co_return;
        }
        LOG_WARN(kTarget, "Switch grant timestamp rejected, retrying with server time");
        // Used as the server gave it, without the division by 1000 that the local clock reading
        // gets.
        timestamp = std::to_string(grant.server_time);
        // Leaves only the switch; the loop then starts the second attempt.
        break;
    }
  }
}

}  // namespace

bool server_sync_flag() {
  SyncFlag& flag = sync_flag();
  std::shared_lock lock(flag.lock);
  return flag.value;
}

void SetWallClockForTesting(std::function<std::int64_t()> now_ms) {
  WallClock& clock = wall_clock();
  std::lock_guard lock(clock.lock);
  clock.now_ms = std::move(now_ms);
}

boost::asio::awaitable<void> register_switch_grant(std::string code) {
  try {
    // Awaited inside the try block, so exceptions raised after a suspension are caught as well.
    co_await register_grant(std::move(code));
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "Failed to register switch grant: {}", e.what());
  }
}

void spawn_switch_grant_registration(const boost::asio::any_io_executor& executor,
                                     std::string code) {
  try {
    boost::asio::co_spawn(executor, register_switch_grant(std::move(code)),
                          [](const std::exception_ptr&) {});
  } catch (...) {
    // Out of memory for the task: the grant is not registered, the dispatcher goes on.
  }
}

}  // namespace corvend_remote::trovs_http::sync
