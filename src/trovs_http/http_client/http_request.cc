/*
 * Runs one HTTP request on one libcurl easy handle, either blocking the caller or as a coroutine
 * on an Asio executor. EasyRequest::create turns client settings and a request into a configured
 * handle owned by a State; libcurl's callbacks fill that State while the transfer runs, and
 * outcome() turns it and the result code into a response or a failure. The blocking path calls
 * curl_easy_perform, while the asynchronous one lends the handle to a MultiDriver that waits on
 * sockets and timers. Requests share libcurl's one-time initialisation and the locked connect-to
 * list.
 */
#include "src/trovs_http/http_client/http_request.h"

#include <poll.h>

#include <cctype>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/verifier/native_tls.h"
#include "libs/trov_common/src/verifier/tls_client_config.h"
#include "src/trovs_http/http_client/body_text.h"

namespace corvend_remote::trovs_http::http_client {

namespace asio = boost::asio;
using trov_common::Status;

namespace {

// An answer body kept in memory is refused beyond this; streamed bodies are the sink's affair.
constexpr std::size_t kMaxBodyBytes = 16u << 20;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Also takes off the CR LF that libcurl leaves at the end of a header line.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Has to come before the first curl_easy_init; call_once makes concurrent first callers wait until
// it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& connect_to_lock() {
  static std::mutex lock;
  return lock;
}
// Read or replace the entries only with connect_to_lock() held.
std::vector<std::string>& connect_to_entries() {
  static std::vector<std::string> entries;
  return entries;
}

// The verifier back end one handle's TLS contexts get; four fixed values, so the pointer
// handed to libcurl never dangles.
struct TlsSetup {
  TlsType type;
  bool accept_invalid;
};
constexpr TlsSetup kTlsSetups[] = {{TlsType::NativeTls, false},
                                   {TlsType::NativeTls, true},
                                   {TlsType::BuiltinTls, false},
                                   {TlsType::BuiltinTls, true}};

// Null when no row matches, as for Plain; create() turns that into a builder error.
const TlsSetup* tls_setup(TlsType type, bool accept_invalid) {
  for (const TlsSetup& setup : kTlsSetups) {
    if (setup.type == type && setup.accept_invalid == accept_invalid) return &setup;
  }
  return nullptr;
}

// libcurl's SSL-context callback: the origin's and an HTTPS proxy's TLS both come here.
CURLcode apply_tls_setup(CURL* /*easy*/, void* ssl_ctx, void* user) {
  const auto* setup = static_cast<const TlsSetup*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const Status applied = setup->type == TlsType::NativeTls
                             ? trov_common::verifier::apply_native_tls(ctx, setup->accept_invalid)
                             : trov_common::verifier::apply_builtin_tls(ctx, setup->accept_invalid);
  if (!applied) {
    LOG_WARN(kLogTarget, "Failed to set up TLS: {}", applied.error().text());
    // A code other than CURLE_OK makes libcurl give up the connection. Before a status line has
    // come, outcome() classes that as a send failure, so the TLS walk can try its next choice.
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

// Lives on the heap because libcurl keeps raw pointers into it: the error buffer, the callback
// argument, the body and both lists. Moving an EasyRequest moves just the pointer, so these
// addresses stay valid.
struct EasyRequest::State {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  // Stays true across redirects once the first answer has begun; outcome() uses it to tell send
  // failures from later ones.
  bool status_line_seen = false;
  long status = 0;
  HttpResponse response;
  BodySink sink;
  // Holds success until a sink refuses a piece, which outcome() relies on.
  Status sink_result;
  bool too_large = false;

  ~State() {
    // The handle goes first, since it still refers to the two lists; freeing a null list does
    // nothing.
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

namespace {

using State = EasyRequest::State;

// libcurl calls this with one complete header line at a time and aborts the transfer if the
// returned count differs from the line's length.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim one): its headers replace the earlier.
    s.status_line_seen = true;
    s.response.headers.clear();
    const std::size_t space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) break;
        code = code * 10 + (line[i] - '0');
      }
    }
    s.status = code;
    return line.size();
  }
  // Splits at the first colon, so a value with colons of its own stays whole. The blank line that
  // ends the headers has none and is passed over.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    s.response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

// Returning less than the piece's size makes libcurl stop with a write error; sink_result or
// too_large then tells outcome() the real reason.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const std::string_view piece(data, size * count);
  // With a sink, response.body stays empty and the size limit does not apply. The status goes
  // along so that the sink can tell an error page from the wanted content.
  if (s.sink) {
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    s.sink_result = s.sink(status, piece);
    return s.sink_result ? piece.size() : 0;
  }
  // Tested before appending, so the body never grows past the limit: exactly 16,777,216 bytes
  // pass, one more is refused.
  if (s.response.body.size() + piece.size() > kMaxBodyBytes) {
    s.too_large = true;
    return 0;
  }
  s.response.body.append(piece);
  return piece.size();
}

// curl_slist_append returns null on failure and leaves the old list intact, so list is overwritten
// only on success and ~State can still free it. It copies the text, so a temporary line will do.
bool append_header(curl_slist*& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

HttpFailure builder_failure(const std::string& url, std::string cause) {
  return HttpFailure{HttpFailure::Class::Other, "builder error", url, std::move(cause)};
}

// Moves the response out of the State, so call it once per transfer. The sink and size tests come
// before the look at rc, because both cases reach libcurl as the same write error.
tl::expected<HttpResponse, HttpFailure> outcome(State& s, CURLcode rc) {
  if (rc == CURLE_OK) {
    HttpResponse response = std::move(s.response);
    long status = 0;
    // After redirects this is the status of the last answer.
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    return response;
  }
  // The error buffer usually says more than the generic text, but libcurl may leave it empty.
  std::string cause = s.error[0] != '\0' ? std::string(s.error) : curl_easy_strerror(rc);
  HttpFailure failure;
  failure.url = s.url;
  if (!s.sink_result) {
    failure.kind = "error reading response body";
    failure.cause = s.sink_result.error().text();
    return tl::unexpected(std::move(failure));
  }
  if (s.too_large) {
    failure.kind = "error reading response body";
    failure.cause = fmt::format("response body longer than {} bytes", kMaxBodyBytes);
    return tl::unexpected(std::move(failure));
  }
  failure.cause = std::move(cause);
  // No answer has begun. A URL libcurl cannot use is the request's own fault; the rest, such as
  // name lookup, connection, TLS or a time-out, counts as a send failure.
  if (!s.status_line_seen) {
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      failure.kind = "builder error";
    } else {
      failure.failure_class = HttpFailure::Class::Send;
      failure.kind = "error sending request";
    }
  } else if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // After an answer, an unsupported protocol means that a redirect led to a scheme outside the
    // allowed ones.
    failure.kind = "error following redirect";
  } else if (rc == CURLE_BAD_CONTENT_ENCODING) {
    failure.kind = "error decoding response body";
  } else {
    // A time-out that strikes once an answer has begun also ends up here, not as a send failure.
    failure.kind = "error reading response body";
  }
  return tl::unexpected(std::move(failure));
}

}  // namespace

// Names match without regard to case and the first match wins when a header repeats. A missing
// header and an empty one both give "".
std::string HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const HttpHeader& h : headers) {
    if (lower(h.name) == wanted) return h.value;
  }
  return {};
}

std::string HttpResponse::text() const { return http_body_text(body, header("content-type")); }

std::string HttpFailure::full() const { return fmt::format("{}: {}", one_line(), cause); }

std::string HttpFailure::one_line() const { return fmt::format("{} for url ({})", kind, url); }

EasyRequest::EasyRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, because unique_ptr needs that to destroy it.
EasyRequest::EasyRequest(EasyRequest&&) noexcept = default;
EasyRequest& EasyRequest::operator=(EasyRequest&&) noexcept = default;
EasyRequest::~EasyRequest() = default;

// Null once the request has been moved from.
CURL* EasyRequest::handle() const noexcept { return state_ ? state_->easy : nullptr; }

// Set it before the transfer starts, on a request that has not been moved from; pieces that come
// without a sink are gathered in response.body.
void EasyRequest::set_body_sink(BodySink sink) { state_->sink = std::move(sink); }

// Every early return destroys the State, which frees the handle and whatever the lists hold so
// far.
tl::expected<EasyRequest, HttpFailure> EasyRequest::create(const HttpClient& client,
                                                           HttpRequest request) {
  global_init();
  auto s = std::make_unique<State>();
  s->url = request.url;
  s->body = std::move(request.body);
  s->easy = curl_easy_init();
  if (s->easy == nullptr) return tl::unexpected(builder_failure(s->url, "out of memory"));
  CURL* e = s->easy;
  const CurlSettings settings = effective_curl_settings(client);

  curl_easy_setopt(e, CURLOPT_URL, s->url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->error);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  // A proxy's CONNECT answer is not the server's answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (request.method == "HEAD") {
    // NOBODY rather than a custom "HEAD" verb: with the latter libcurl would wait for a body that
    // never comes.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    // Changes just the verb; the POSTFIELDS options below make libcurl send the body.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET" && request.method != "HEAD") {
    // The explicit size lets a body with zero bytes go out whole. libcurl does not copy
    // POSTFIELDS, hence the pointer into the State's own body, which must not change until the
    // transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->body.c_str());
  }

  if (settings.empty_expect && !append_header(s->headers, "Expect:")) {
    return tl::unexpected(builder_failure(s->url, "out of memory"));
  }
  for (const HttpHeader& h : request.headers) {
    // libcurl takes a line with nothing after the colon as an order to leave that header out, so
    // an empty value sends no header.
    if (!append_header(s->headers, h.name + ": " + h.value)) {
      return tl::unexpected(builder_failure(s->url, "out of memory"));
    }
  }
  if (s->headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headers);

  // The request's own time-out wins: 5000 ms there beats a blocking client's 30000. A value of 0
  // means no limit to libcurl.
  const std::optional<long> timeout =
      request.timeout ? std::optional<long>(static_cast<long>(request.timeout->count()))
                      : settings.timeout_ms;
  if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, *timeout);

  // libcurl copies string options like these, so the local settings may go when create() returns.
  if (settings.proxy) curl_easy_setopt(e, CURLOPT_PROXY, settings.proxy->c_str());
  if (settings.noproxy) curl_easy_setopt(e, CURLOPT_NOPROXY, settings.noproxy->c_str());
  if (settings.proxy_username) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, settings.proxy_username->c_str());
  }
  if (settings.proxy_password) {
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, settings.proxy_password->c_str());
  }
  if (settings.proxy_auth) curl_easy_setopt(e, CURLOPT_PROXYAUTH, *settings.proxy_auth);

  if (settings.ssl_ctx_backend) {
    const TlsSetup* setup = tls_setup(*settings.ssl_ctx_backend, settings.ssl_ctx_accept_invalid);
    if (setup == nullptr) return tl::unexpected(builder_failure(s->url, "no such TLS back end"));
    // The verifier's stores replace libcurl's own bundle reading.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, apply_tls_setup);
    // The cast only fits the void* parameter; apply_tls_setup reads the entry as const.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TlsSetup*>(setup));
  }
  if (settings.verify_peer) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, *settings.verify_peer);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, *settings.verify_peer);
  }
  if (settings.verify_host) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, *settings.verify_host);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, *settings.verify_host);
  }
  if (settings.accept_encoding) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, settings.accept_encoding->c_str());
  }
  if (settings.protocols) curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings.protocols->c_str());
  if (settings.redir_protocols) {
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, settings.redir_protocols->c_str());
  }
  if (settings.follow_location) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, *settings.follow_location);
  }
  if (settings.max_redirs) curl_easy_setopt(e, CURLOPT_MAXREDIRS, *settings.max_redirs);

  {
    // The lock is held while the entries are copied into this handle's own list, so a later
    // SetConnectToForTesting does not alter a prepared request.
    const std::lock_guard guard(connect_to_lock());
    for (const std::string& entry : connect_to_entries()) {
      if (!append_header(s->connect_to, entry)) {
        return tl::unexpected(builder_failure(s->url, "out of memory"));
      }
    }
  }
  // libcurl keeps the pointer without copying the list, which is why the State owns it.
  if (s->connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, s->connect_to);
  return EasyRequest(std::move(s));
}

// Blocks the calling thread for the whole transfer and uses the request up, since outcome() moves
// the response out.
tl::expected<HttpResponse, HttpFailure> perform_blocking(EasyRequest& request) {
  State& s = request.state();
  return outcome(s, curl_easy_perform(s.easy));
}

namespace {

// Drives one easy handle through a multi handle of its own on one executor: curl says which
// sockets to watch and when to wake it; the descriptors only watch and are released, never
// closed, when curl forgets a socket.
class MultiDriver : public std::enable_shared_from_this<MultiDriver> {
 public:
  explicit MultiDriver(asio::any_io_executor executor)
      : executor_(executor), timer_(executor), done_signal_(executor) {
    // Used as an event, not a clock: it never expires, and cancelling it wakes wait().
    done_signal_.expires_at(asio::steady_timer::time_point::max());
  }
  ~MultiDriver() { finish(); }

  // The driver must already be owned by a shared_ptr: adding the handle can call on_timer at once,
  // and that uses weak_from_this(). The callbacks are set first for the same reason.
  bool start(CURL* easy) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    easy_ = easy;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      // finish() must not remove a handle that was never added; it still frees the multi handle.
      easy_ = nullptr;
      return false;
    }
    return true;
  }

  asio::awaitable<CURLcode> wait() {
    // done_ decides, not the wake-up, so a transfer that ended before the wait began is not
    // missed.
    while (!done_) {
      boost::system::error_code ec;
      co_await done_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return result_;
  }

  // Takes the handle out and drops every watch; safe to call more than once.
  void finish() noexcept {
    // libcurl wants the easy handle removed before the multi handle is cleaned up. Cleanup can
    // still call on_socket, which edits watches_, so the loop over it comes afterwards. The null
    // multi_ makes a second call harmless and lets act() ignore late events.
    if (multi_ != nullptr) {
      if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);  // forgets the remaining sockets through on_socket
      multi_ = nullptr;
      easy_ = nullptr;
    }
    for (auto& [fd, watch] : watches_) release(*watch);
    watches_.clear();
    timer_.cancel();
    done_signal_.cancel();
  }

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    // The latest CURL_POLL_* value, used as bits: IN is 1, OUT is 2 and INOUT is 3.
    int wanted = 0;
    // True while a wait for that direction is outstanding, so arm() never starts a second one.
    bool reading = false;
    bool writing = false;
    // Handlers share ownership of the Watch, so they can still read this after the map entry is
    // erased.
    bool gone = false;
  };

  static void release(Watch& watch) noexcept {
    // Set before cancelling, because a handler already queued with a success code must stop as
    // well.
    watch.gone = true;
    boost::system::error_code ec;
    watch.descriptor->cancel(ec);
    (void)watch.descriptor->release();
  }

  static int on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* user, void* /*sp*/) {
    auto* self = static_cast<MultiDriver*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->watches_.find(fd); it != self->watches_.end()) {
        release(*it->second);
        self->watches_.erase(it);
      }
      return 0;
    }
    // For a new socket operator[] inserts a null pointer, which is filled below or erased again if
    // the descriptor cannot take the socket.
    auto& watch = self->watches_[fd];
    if (!watch) {
      watch = std::make_shared<Watch>();
      watch->descriptor = std::make_unique<asio::posix::stream_descriptor>(self->executor_);
      boost::system::error_code ec;
      watch->descriptor->assign(fd, ec);
      if (ec) {
        self->watches_.erase(fd);
        return -1;
      }
    }
    // Replaces the earlier interest. A running wait for a direction no longer wanted is not
    // cancelled; arm() merely starts missing ones.
    watch->wanted = what;
    self->arm(fd, watch);
    return 0;
  }

  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* user) {
    auto* self = static_cast<MultiDriver*>(user);
    // A negative value is libcurl's request to delete the timer.
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    // Setting a new expiry cancels the pending wait, whose handler then sees an error and returns.
    // Even 0 ms goes through the timer, since libcurl must not be re-entered from its own
    // callback.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      auto driver = weak.lock();
      if (ec || !driver) return;
      driver->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // A zero time-out makes poll return at once. Errors and hang-ups count as ready too, because
  // poll reports them unasked.
  static bool ready_now(curl_socket_t fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // With wanted at 3 and a read wait already running, only the write wait is started.
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      wait_on(fd, watch, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN, POLLIN);
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      wait_on(fd, watch, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT, POLLOUT);
    }
  }

  void wait_on(curl_socket_t fd, const std::shared_ptr<Watch>& watch,
               asio::posix::stream_descriptor::wait_type type, int select, short events) {
    // Holds the driver weakly, so a pending wait does not keep it alive, but the Watch strongly.
    // The flag is cleared first so that arm() can start the next wait, as each wait reports once.
    auto handler = [weak = weak_from_this(), fd, watch, select](boost::system::error_code ec) {
      (select == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
      auto driver = weak.lock();
      if (ec || !driver || watch->gone) return;
      driver->act(fd, select);
      // act() may have made libcurl drop this socket through on_socket, so gone is looked at
      // again.
      if (!watch->gone) driver->arm(fd, watch);
    };
    // Readiness that came while nothing waited gives no new edge: look once first.
    if (ready_now(fd, events)) {
      // Posted, not called: arm() can run inside libcurl's socket callback, where act() would
      // re-enter the multi handle.
      asio::post(executor_, [handler]() mutable { handler({}); });
    } else {
      watch->descriptor->async_wait(type, handler);
    }
  }

  void act(curl_socket_t fd, int select) {
    // Events can still arrive after the transfer is done or finish() has run; they are dropped
    // here.
    if (multi_ == nullptr || done_) return;
    int running = 0;
    // May call on_socket and on_timer before it returns, so watches_ can change during this call.
    curl_multi_socket_action(multi_, fd, select, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        // Copied at once, since the message belongs to libcurl and does not outlive the handle's
        // removal.
        result_ = msg->data.result;
        done_signal_.cancel();
      }
    }
  }

  // No lock guards these members, so the executor must not run two handlers at the same time: one
  // thread or a strand.
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  asio::steady_timer done_signal_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

// Takes the request by value so that the coroutine frame owns the handle across suspensions.
asio::awaitable<tl::expected<HttpResponse, HttpFailure>> perform_async(EasyRequest request) {
  auto executor = co_await asio::this_coro::executor;
  State& s = request.state();
  auto driver = std::make_shared<MultiDriver>(executor);
  // The handle leaves the multi handle before the request (and its easy handle) goes.
  struct Finish {
    MultiDriver& driver;
    ~Finish() { driver.finish(); }
  } finish{*driver};
  if (!driver->start(s.easy)) co_return tl::unexpected(builder_failure(s.url, "out of memory"));
  const CURLcode rc = co_await driver->wait();
  // Ends all watching before the result is read; the guard's later call then finds nothing left to
  // release.
  driver->finish();
  co_return outcome(s, rc);
}

tl::expected<HttpResponse, HttpFailure> send_blocking(const HttpClient& client,
                                                      HttpRequest request) {
  auto prepared = EasyRequest::create(client, std::move(request));
  if (!prepared) return tl::unexpected(std::move(prepared.error()));
  return perform_blocking(*prepared);
}

// Both arguments are copies in the coroutine frame, because the body starts only when awaited and
// the caller's objects may be gone by then.
asio::awaitable<tl::expected<HttpResponse, HttpFailure>> send_async(HttpClient client,
                                                                    HttpRequest request) {
  auto prepared = EasyRequest::create(client, std::move(request));
  if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
  co_return co_await perform_async(std::move(*prepared));
}

// Replaces the whole list for requests created afterwards, in any thread; an empty list ends the
// redirection. Entries use libcurl's CONNECT_TO form, HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT.
void SetConnectToForTesting(std::vector<std::string> entries) {
  const std::lock_guard guard(connect_to_lock());
  connect_to_entries() = std::move(entries);
}

}  // namespace corvend_remote::trovs_http::http_client
