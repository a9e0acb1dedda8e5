/*
 * Sends a JSON POST and, when sending fails, repeats it with other TLS settings until one gets an
 * answer or the choices run out. first_post_attempt fills a record from the TLS cache;
 * poll_http_post_json sends it, then either stores the working choice or calls itself with a
 * changed copy. The optional fields of the record steer the chain: an unset one means that choice
 * is still open. Warnings about retries share two process-wide throttles, whose clock tests can
 * replace.
 */
#include "src/common/http_post/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/log/log_throttle.h"

namespace corvend_remote::common {
namespace {

namespace http = trovs_http::http_client;
namespace tls = trov_common::tls;
using trov_common::log::LogThrottle;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPostTimeout{12000};

std::mutex& clock_lock() {
  static std::mutex lock;
  return lock;
}
std::function<Clock::time_point()>& clock_hook() {
  static std::function<Clock::time_point()> hook;
  return hook;
}

// The hook runs with the lock held, so it must not call SetPostThrottleClockForTesting, which
// takes the same non-recursive mutex.
Clock::time_point now() {
  const std::lock_guard guard(clock_lock());
  return clock_hook() ? clock_hook()() : Clock::now();
}

// Each kind of retry has its own throttle, so a reported certificate retry does not silence the
// first platform TLS one.
LogThrottle& accept_invalid_throttle() {
  static LogThrottle throttle(std::chrono::seconds(600));
  return throttle;
}
LogThrottle& platform_tls_throttle() {
  static LogThrottle throttle(std::chrono::seconds(600));
  return throttle;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Heartbeat and telemetry calls repeat for as long as the server is away; their warnings are
// throttled. A URL that does not parse is not one of them.
bool is_repeating_call(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  // curl allocates the path, so it is copied and then released with curl_free. The path part
  // excludes the query: "/api/heartbeat?x=1" still matches below, while "/api/heartbeat/" does
  // not.
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return false;
  }
  const std::string path(raw);
  curl_free(raw);
  return path.ends_with("/api/heartbeat") || path.ends_with("/api/telemetry");
}

void warn(LogThrottle& throttle, bool throttled, const std::string& message) {
  if (!throttled) {
    LOG_WARN(kHttpPostLogTarget, "{}", message);
    return;
  }
  const auto tick = trov_common::log::log_throttle_tick(throttle, now());
  if (!tick.report) return;
  LOG_WARN(kHttpPostLogTarget, "{}", trov_common::log::throttled_message(message, tick.count));
}

std::vector<http::HttpHeader> post_headers(const std::optional<std::string>& extra_header) {
  std::vector<http::HttpHeader> headers;
  if (extra_header) {
    const std::string& text = *extra_header;
    // "Name: a" gives the pair Name and a. "Name:a" and "Name: a: b" are dropped without an error,
    // and the request goes out with the content type alone.
    const std::size_t at = text.find(": ");
    // Exactly two parts: one separator, no second one after it.
    if (at != std::string::npos && text.find(": ", at + 2) == std::string::npos) {
      headers.push_back({text.substr(0, at), text.substr(at + 2)});
    }
  }
  headers.push_back({"Content-Type", "application/json"});
  return headers;
}

}  // namespace

PostAttempt first_post_attempt(std::vector<std::uint8_t> body, std::string url,
                               std::optional<std::string> extra_header, std::string tls_key_url) {
  PostAttempt attempt;
  attempt.body = std::move(body);
  attempt.url = std::move(url);
  attempt.extra_header = std::move(extra_header);
  // Both cache reads need the key URL, so they come before it is moved into the record.
  attempt.tls_type = tls::cached_tls_type(tls_key_url);
  attempt.accept_invalid = tls::cached_accept_invalid(tls_key_url);
  attempt.initial_accept_invalid = attempt.accept_invalid;
  attempt.tls_key_url = std::move(tls_key_url);
  return attempt;
}

boost::asio::awaitable<trov_common::Result<http::HttpResponse>> poll_http_post_json(
    PostAttempt attempt) {
  // The defaults apply to this attempt only; the optionals stay unset, which is how the code below
  // knows that a retry remains.
  const tls::TlsType type = attempt.tls_type.value_or(tls::TlsType::BuiltinTls);
  const bool accepting = attempt.accept_invalid.value_or(false);
  const http::HttpClient client = http::build_async_http_client(type, accepting);
  http::HttpRequest request;
  request.method = "POST";
  request.url = attempt.url;
  request.headers = post_headers(attempt.extra_header);
  request.body.assign(attempt.body.begin(), attempt.body.end());
  request.timeout = kPostTimeout;
  auto answer = co_await http::send_async(client, std::move(request));

  if (answer) {
    tls::remember_tls_choice(attempt.tls_key_url, type, accepting);
    co_return std::move(*answer);
  }
  // With nothing cached there are up to four attempts: built-in strict, built-in accepting, native
  // strict, native accepting. The last has both fields set and ends the chain, as does a cached
  // pair after one attempt.
  const bool known = attempt.tls_type.has_value() && attempt.accept_invalid.has_value();
  if (known || !answer.error().is_send()) {
    co_return trov_common::fail(answer.error().full());
  }

  const bool throttled = is_repeating_call(attempt.url);
  PostAttempt next = attempt;
  if (!attempt.accept_invalid) {
    warn(accept_invalid_throttle(), throttled,
         "HTTP request failed: " + answer.error().full() +
             ", try again, danger accept invalid cert");
    next.accept_invalid = true;
  } else {
    warn(platform_tls_throttle(), throttled,
         "HTTP request failed: " + answer.error().full() + ", try again with " +
             http::kPlatformTlsLabel);
    // Reached only with accept_invalid set and tls_type unset. Setting the type here is what
    // bounds the recursion.
    next.tls_type = tls::TlsType::NativeTls;
    // Goes back to the starting value: if that was unset, the native type also gets a strict
    // attempt first.
    next.accept_invalid = attempt.initial_accept_invalid;
  }
  co_return co_await poll_http_post_json(std::move(next));
}

void SetPostThrottleClockForTesting(std::function<Clock::time_point()> clock) {
  const std::lock_guard guard(clock_lock());
  clock_hook() = std::move(clock);
}

}  // namespace corvend_remote::common
