/*
 * Dials a WebSocket server and moves whole messages over the resulting connection. A dial parses
 * the URL, looks up the remembered TLS choice and makes attempts until one succeeds or the
 * fallbacks run out; each attempt resolves, connects, does TLS if needed and upgrades under one
 * time limit. The link then owns the connection, while a background read shares ownership of it,
 * so a receive can be given up without losing its message. Time limits work by closing the socket,
 * so a send that times out also ends the connection for receives.
 */
#include "libs/trov_common/src/websocket/websocket_link.h"

#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/tcp/byte_stream.h"
#include "libs/trov_common/src/verifier/native_tls.h"
#include "libs/trov_common/src/verifier/tls_client_config.h"

namespace trov_common::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using boost::system::error_code;
using tls::TlsType;

// One read kept across receives: its result waits here until a receive takes it.
struct PendingRead {
  // The timer is set to the farthest time point, so in practice a wait on it ends by cancellation
  // and not by expiry. It serves as an event here, not as a time limit.
  explicit PendingRead(const asio::any_io_executor& executor) : signal(executor) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  bool done = false;
  error_code ec;
  bool text = false;
  beast::flat_buffer buffer;
  asio::steady_timer signal;  // cancelled when the read completes, waking the waiting receive
};

// The upgraded connection over one of the byte transports.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual asio::ip::tcp::socket& socket() = 0;
  virtual asio::awaitable<error_code> write(asio::const_buffer bytes) = 0;
  // One whole message into `buffer`; whether it was text.
  virtual asio::awaitable<std::pair<error_code, bool>> read(beast::flat_buffer& buffer) = 0;

  // Closes the TCP socket under any TLS and WebSocket layers, which makes outstanding operations
  // complete with an error. The error code is dropped, so closing a socket that is already closed
  // does no harm.
  void close() noexcept {
    error_code ignored;
    socket().close(ignored);
  }

  // Null unless a read is running or its result has not been taken yet. ws_link_next starts a read
  // only when this is null, which keeps to the one read at a time that the stream allows. It sits
  // on the connection, so it follows the link when the link is moved.
  std::shared_ptr<PendingRead> pending;
};

namespace {

constexpr std::size_t kMaskedWriteBytes = 256 * 1024;

// `Next` is the layer below the WebSocket stream: a bare TCP socket or a TLS stream over one.
// Links see only the virtual base; connect_once uses the concrete type because the handshakes need
// ws() and its next layer.
template <class Next>
class WsConnectionOver final : public WsConnection {
 public:
  template <class... Args>
  WsConnectionOver(std::shared_ptr<asio::ssl::context> context, Args&&... args)
      : context_(std::move(context)), ws_(std::forward<Args>(args)...) {
    // One frame per message, masked in one piece for messages up to 256 KiB: split into 4 KiB
    // frames or writes, a sealed 4 KiB packet leaves a small last write that Nagle's algorithm
    // (left on) holds until the peer's delayed acknowledgement, some 40 ms.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kMaskedWriteBytes);
  }

  bws::stream<Next>& ws() noexcept { return ws_; }

  asio::ip::tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<error_code> write(asio::const_buffer bytes) override {
    error_code ec;
    // A Beast stream sends text messages unless told otherwise, so the binary mode has to be set
    // before the write.
    ws_.binary(true);
    co_await ws_.async_write(bytes, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  asio::awaitable<std::pair<error_code, bool>> read(beast::flat_buffer& buffer) override {
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // got_text() describes the message just read, so it is consulted only when the read succeeded;
    // a failed read reports false.
    co_return std::pair{ec, !ec && ws_.got_text()};
  }

 private:
  // Declared first: a TLS stream's SSL object refers to the context.
  std::shared_ptr<asio::ssl::context> context_;
  bws::stream<Next> ws_;
};

using PlainConnection = WsConnectionOver<asio::ip::tcp::socket>;
using TlsConnection = WsConnectionOver<asio::ssl::stream<asio::ip::tcp::socket>>;

// Runs `on_expiry` once when `limit_ms` passes before stop(); a limit that cannot be
// represented never expires. Closing what the operation waits on is how it is abandoned: the
// client's operations cannot be cancelled otherwise.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, std::uint64_t limit_ms,
           std::function<void()> on_expiry) {
    // Without a representable deadline no state is made. The timer then does not exist, and stop()
    // returns false.
    const auto deadline =
        lib::deadline_after<std::chrono::steady_clock>(std::chrono::steady_clock::now(), limit_ms);
    if (!deadline) return;
    state_ = std::make_shared<State>(executor);
    state_->on_expiry = std::move(on_expiry);
    state_->timer.expires_at(*deadline);
    // The handler holds the shared state and not the Watchdog, because it still runs, with an
    // error code, after the Watchdog has been destroyed.
    state_->timer.async_wait([state = state_](error_code ec) {
      // Cancelling cannot recall a handler that is already queued with a success code. The
      // `stopped` flag catches that case, so the callback does not run after stop().
      if (ec || state->stopped) return;
      state->fired = true;
      if (auto f = std::exchange(state->on_expiry, nullptr)) f();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Callers pass callbacks that capture locals by reference. Stopping here drops the callback
  // before those locals go away, provided the Watchdog is declared after them.
  ~Watchdog() { (void)stop(); }

  // Whether the limit had passed.
  bool stop() noexcept {
    if (!state_) return false;
    state_->stopped = true;
    state_->on_expiry = nullptr;
    state_->timer.cancel();
    return state_->fired;
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool stopped = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

// The doubled braces print as single ones, giving for example Error { category: "system", code:
// 111, message: "Connection refused" } on Linux.
std::string debug_form(const error_code& ec) {
  return fmt::format("Error {{ category: \"{}\", code: {}, message: \"{}\" }}",
                     ec.category().name(), ec.value(), ec.message());
}

// Besides the peer's orderly close, this covers what a read reports after this side closed the
// socket (aborted, bad descriptor, not connected) and a TCP end without the TLS closing message.
// ws_link_next turns these into a quiet end and anything else into an error.
bool is_end_of_stream(const error_code& ec) {
  return ec == bws::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

// How one attempt ended.
struct AttemptFailure {
  // Only Connect failures are considered for a retry. Immediate and Timeout carry a finished
  // `error` that poll_ws_dial returns as it is.
  enum class Kind { Immediate, Timeout, Connect } kind = Kind::Connect;
  Error error;          // immediate failures: the error itself
  error_code ec;        // connect failures: the client's error
  std::string text;     // connect failures: the error's text
  unsigned status = 0;  // the upgrade answer's status, when one came
};

struct AttemptOk {
  std::shared_ptr<WsConnection> connection;
};

std::string_view stack_name(TlsType type) { return tls::tls_type_name(type); }

// The built-in client's configuration, or the client's own default connector when that
// configuration cannot be made: OpenSSL's default roots, certificates verified.
Result<verifier::TlsClientConfig> builtin_or_default(bool accept_invalid) {
  auto config = verifier::tls_client_config(accept_invalid);
  if (config) return config;
  LOG_WARN(kLogTarget, "Failed to get client config: {}, fallback to default connector",
           config.error().text());
  // This context verifies the peer even when `accept_invalid` is true, and says so in the returned
  // `verify` flag. Errors from loading the default roots are not reported here; with verification
  // on, missing roots show up later as a failed handshake.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  return verifier::TlsClientConfig{std::move(context), true};
}

asio::awaitable<tl::expected<AttemptOk, AttemptFailure>> connect_once(
    const WsTarget& target, TlsType type, std::optional<bool> accept_invalid,
    std::uint64_t timeout_ms) {
  // The order of the steps is fixed: the TLS configuration is chosen first, then come name
  // resolution, TCP connect, TLS handshake and WebSocket upgrade. The time limit starts just
  // before resolution and is shared by the steps after it, not renewed for each.
  const auto executor = co_await asio::this_coro::executor;
  std::optional<verifier::TlsClientConfig> config;
  if (target.secure && type == TlsType::NativeTls) {
    auto native = verifier::native_tls_connector(accept_invalid.value_or(false));
    if (!native) {
      co_return tl::unexpected(
          AttemptFailure{AttemptFailure::Kind::Immediate, native.error(), {}, {}, 0});
    }
    config = std::move(*native);
  } else if (target.secure) {
    // A "wss" URL remembered as Plain still needs TLS: the built-in client serves.
    config = *builtin_or_default(accept_invalid.value_or(false));
  }

  std::shared_ptr<WsConnection> connection;
  // Typed views of the object that `connection` owns; exactly one gets set. They exist because the
  // base class offers no handshake, and they stay valid as long as `connection` holds the object.
  PlainConnection* plain = nullptr;
  TlsConnection* secure = nullptr;
  // From here on, a present `config` is what decides between TLS and a plain socket.
  if (config) {
    auto made = std::make_shared<TlsConnection>(config->context, executor, *config->context);
    secure = made.get();
    connection = std::move(made);
  } else {
    auto made = std::make_shared<PlainConnection>(nullptr, executor);
    plain = made.get();
    connection = std::move(made);
  }

  asio::ip::tcp::resolver resolver(executor);
  // Either step may be the one waiting when the limit passes, so both the lookup and the socket
  // are ended. The callback refers to `resolver` and `connection`, so the watchdog has to be
  // declared after them and is thus destroyed first.
  Watchdog watchdog(executor, timeout_ms, [&resolver, &connection] {
    resolver.cancel();
    connection->close();
  });
  // The watchdog is asked first because an expiry surfaces as an aborted operation. Without that
  // check a timeout would look like a Connect failure and set off the fallback retries.
  auto fail = [&](error_code ec, std::string text, unsigned status = 0) {
    if (watchdog.stop()) {
      return tl::unexpected(AttemptFailure{
          AttemptFailure::Kind::Timeout, Error(std::string(lib::kDeadlineElapsed)), {}, {}, 0});
    }
    return tl::unexpected(
        AttemptFailure{AttemptFailure::Kind::Connect, {}, ec, std::move(text), status});
  };

  error_code ec;
  // A name may resolve to several addresses; async_connect tries them in turn until one accepts,
  // all within the same limit.
  const auto results = co_await resolver.async_resolve(
      target.host, std::to_string(target.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec, ec.message());
  // Nagle's algorithm stays on: no TCP_NODELAY.
  co_await asio::async_connect(connection->socket(), results,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec, ec.message());

  bws::response_type response;
  if (secure) {
    auto& tls = secure->ws().next_layer();
    // The host and the verify flag have to reach the SSL object before the handshake, which is
    // where they matter. A failure here is reported as a Connect failure, so it can lead to a
    // retry like a refused handshake.
    if (auto prepared =
            verifier::prepare_tls_connection(tls.native_handle(), target.host, config->verify);
        !prepared) {
      co_return fail(asio::error::invalid_argument, prepared.error().text());
    }
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec, ec.message());
    co_await secure->ws().async_handshake(response, target.host_header, target.path,
                                          asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await plain->ws().async_handshake(response, target.host_header, target.path,
                                         asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    const unsigned status = response.result_int();
    // The server answered but did not switch protocols. A 302 answer gives "HTTP error: 302
    // Found", and the status is passed along so that poll_ws_dial can recognise a redirect.
    if (ec == bws::error::upgrade_declined && status != 0) {
      co_return fail(ec, fmt::format("HTTP error: {} {}", status, std::string(response.reason())),
                     status);
    }
    co_return fail(ec, ec.message());
  }
  // The limit can pass just as the upgrade succeeds, and the callback has then closed the socket,
  // so the connection must not be handed out. When it has not passed, stopping here keeps the
  // timer from closing a connection now in use.
  if (watchdog.stop()) {
    co_return tl::unexpected(AttemptFailure{
        AttemptFailure::Kind::Timeout, Error(std::string(lib::kDeadlineElapsed)), {}, {}, 0});
  }
  co_return AttemptOk{std::move(connection)};
}

// What stays the same across the attempts of one dial; the stack and the certificate choice of
// each attempt are passed separately.
struct DialState {
  std::string url;
  WsTarget target;
  std::uint64_t timeout_ms = 0;
  // None means no certificate choice is known, so an attempt verifies first and a retry accepts
  // invalid certificates. It is also what the switch to NativeTls starts from.
  std::optional<bool> starting_choice;
  bool remembered = false;
};

// One attempt and, by the fallback table, its retries.
asio::awaitable<Result<std::shared_ptr<WsConnection>>> poll_ws_dial(const DialState& dial,
                                                                    TlsType type,
                                                                    std::optional<bool> choice) {
  // With nothing remembered there can be four attempts: BuiltinTls verifying, BuiltinTls
  // accepting, NativeTls verifying, NativeTls accepting. A remembered BuiltinTls never switches
  // stack, and a known choice of false is not relaxed to true. Each attempt gets the full
  // `timeout_ms`, so a dial can take several times that.
  std::optional<TlsType> retry_type;
  std::optional<bool> retry_choice;
  {
    auto attempt = co_await connect_once(dial.target, type, choice, dial.timeout_ms);
    if (attempt) {
      // An attempt without a choice verified certificates, so it is remembered as false, the same
      // as an explicit false.
      tls::remember_tls_choice(dial.url, type, choice == true);
      co_return std::move(attempt->connection);
    }
    const AttemptFailure& failure = attempt.error();
    if (failure.kind != AttemptFailure::Kind::Connect) co_return tl::unexpected(failure.error);
    const std::string debug = debug_form(failure.ec);
    if (type == TlsType::NativeTls && !choice) {
      LOG_WARN(kLogTarget,
               "WebSocket connection with NativeTls failed, retrying with NativeTls accepting "
               "invalid certificates: {}, {}",
               dial.url, debug);
      retry_type = TlsType::NativeTls;
      retry_choice = true;
    } else if (type == TlsType::BuiltinTls && !choice) {
      LOG_WARN(kLogTarget,
               "WebSocket connection with BuiltinTls failed, retrying with BuiltinTls accepting "
               "invalid certificates: {}, {}",
               dial.url, debug);
      retry_type = TlsType::BuiltinTls;
      retry_choice = true;
    } else if (type == TlsType::BuiltinTls && !dial.remembered) {
      LOG_WARN(kLogTarget,
               "WebSocket connection with BuiltinTls failed, retrying with NativeTls: {}, {}",
               dial.url, debug);
      retry_type = TlsType::NativeTls;
      retry_choice = dial.starting_choice;
    } else {
      LOG_ERROR(kLogTarget, "WebSocket connection failed with tls_type {}: {}, {}",
                stack_name(type), dial.url, debug);
      // A redirect is not followed; its status only selects a clearer message.
      if (failure.status >= 300 && failure.status <= 399) {
        co_return fail(
            fmt::format("WebSocket connection failed ({}). The server may not support WebSocket.",
                        failure.text));
      }
      co_return fail("WebSocket error: " + failure.text);
    }
  }
  // The failed attempt's connection and timer are gone before the retry starts.
  co_return co_await poll_ws_dial(dial, *retry_type, retry_choice);
}

}  // namespace

WebSocketLink::WebSocketLink(std::shared_ptr<WsConnection> connection,
                             asio::ip::tcp::endpoint local, std::uint64_t send_timeout_ms)
    : connection_(std::move(connection)), local_addr_(local), send_timeout_ms_(send_timeout_ms) {}
// Moving leaves the source with a null connection, so its destructor closes nothing.
WebSocketLink::WebSocketLink(WebSocketLink&&) noexcept = default;
WebSocketLink& WebSocketLink::operator=(WebSocketLink&& other) noexcept {
  if (this != &other) {
    // Dropping the pointer would not be enough: a background read may hold another reference, and
    // the old socket would stay open until that read ended.
    if (connection_) connection_->close();
    connection_ = std::move(other.connection_);
    local_addr_ = other.local_addr_;
    cipher_ = std::move(other.cipher_);
    send_timeout_ms_ = other.send_timeout_ms_;
    ended_ = other.ended_;
  }
  return *this;
}
WebSocketLink::~WebSocketLink() {
  // A read still in flight keeps the connection object until it completes, which the close
  // makes happen at once.
  if (connection_) connection_->close();
}

void WebSocketLink::set_cipher(tcp::FrameCipher cipher) { cipher_ = std::move(cipher); }

// After the scheme, "user@host:8443?x=1" gives host "host", host_header "host:8443", port 8443 and
// path "/?x=1". The scheme is matched in lower case only.
Result<WsTarget> parse_ws_url(std::string_view url) {
  WsTarget target;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    target.secure = true;
    url.remove_prefix(6);
  } else {
    return fail("URL error: URL scheme not supported");
  }
  const std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  // The last "@" is used, so everything before it is left out of both the host and the Host
  // header.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  target.host_header = std::string(authority);
  std::string_view port_text;
  // An IPv6 host contains colons itself, so its port is looked for only after the closing bracket;
  // other hosts are split at the last colon.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("URL error: invalid IPv6 address");
    target.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("URL error: invalid port number");
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (target.host.empty()) return fail("URL error: empty host");
  target.port = target.secure ? 443 : 80;
  // A missing port and an empty one, as in "host:", both keep the scheme's default.
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    for (const char c : port_text) {
      // Checking the running value before the next digit bounds it at 65535 * 10 + 9 = 655359, so
      // a long run of digits cannot overflow. The check after the loop catches a value that the
      // last digit pushed over, such as 65536.
      if (c < '0' || c > '9' || port > 65535) return fail("URL error: invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return fail("URL error: invalid port number");
    target.port = static_cast<std::uint16_t>(port);
  }
  target.path = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return target;
}

asio::awaitable<Result<WebSocketLink>> dial_ws_link(std::string url, std::uint64_t timeout_ms) {
  auto target = parse_ws_url(url);
  if (!target) co_return tl::unexpected(target.error());
  DialState dial;
  // The URL can be moved now because the target holds its own strings. The full URL is kept as the
  // key for the TLS cache and for the log lines.
  dial.url = std::move(url);
  dial.target = std::move(*target);
  dial.timeout_ms = timeout_ms;
  const std::optional<TlsType> cached = tls::cached_tls_type(dial.url);
  dial.remembered = cached.has_value();
  dial.starting_choice = tls::cached_accept_invalid(dial.url);
  auto connection =
      co_await poll_ws_dial(dial, cached.value_or(TlsType::BuiltinTls), dial.starting_choice);
  if (!connection) co_return tl::unexpected(connection.error());
  error_code ec;
  // The lookup can fail if the socket is no longer usable. The dial then fails as a whole, so a
  // link always has a local address.
  const auto local = (*connection)->socket().local_endpoint(ec);
  if (ec) {
    (*connection)->close();
    co_return tl::unexpected(tcp::io_error(ec));
  }
  co_return WebSocketLink(std::move(*connection), local, timeout_ms);
}

// Lets the free functions below reach the link's private members while the connection type stays
// incomplete in the header.
struct WebSocketLinkAccess {
  static WsConnection& connection(WebSocketLink& link) { return *link.connection_; }
  static std::shared_ptr<WsConnection> shared(WebSocketLink& link) { return link.connection_; }
  static bool& ended(WebSocketLink& link) { return link.ended_; }
  static std::optional<tcp::FrameCipher>& cipher(WebSocketLink& link) { return link.cipher_; }
};

asio::awaitable<Status> ws_link_send(WebSocketLink& link, std::vector<std::uint8_t> payload) {
  // Sealing happens here and not in ws_link_write, which sends the bytes exactly as given.
  if (auto& cipher = WebSocketLinkAccess::cipher(link)) payload = cipher->seal(payload);
  co_return co_await ws_link_write(link, std::move(payload));
}

asio::awaitable<Status> ws_link_write(WebSocketLink& link, std::vector<std::uint8_t> payload) {
  WsConnection& connection = WebSocketLinkAccess::connection(link);
  const auto executor = co_await asio::this_coro::executor;
  std::optional<Watchdog> watchdog;
  if (link.send_timeout_ms() > 0) {
    // The connection is captured by reference, so the link has to stay alive and keep its
    // connection until the send completes.
    watchdog.emplace(executor, link.send_timeout_ms(), [&connection] { connection.close(); });
  }
  // The buffer only points into `payload`; the parameter lives in the coroutine frame, which keeps
  // the bytes valid until the write ends.
  const error_code ec = co_await connection.write(asio::buffer(payload));
  // Asked before looking at `ec`, so an expiry is reported as the elapsed deadline and not as the
  // aborted write it causes. It counts as a failure even if the write finished, since the socket
  // is closed by then.
  if (watchdog && watchdog->stop()) co_return fail(std::string(lib::kDeadlineElapsed));
  if (ec) co_return tl::unexpected(tcp::io_error(ec));
  co_return Status{};
}

namespace {

// Runs detached and may outlive the link, so it holds its own references to the connection and to
// the buffer being filled.
asio::awaitable<void> read_in_background(std::shared_ptr<WsConnection> connection,
                                         std::shared_ptr<PendingRead> pending) {
  auto [ec, text] = co_await connection->read(pending->buffer);
  pending->ec = ec;
  pending->text = text;
  // The result and `done` are stored before the wake-up, because the receive treats waking with
  // `done` unset as having been abandoned.
  pending->done = true;
  pending->signal.cancel();
}

}  // namespace

asio::awaitable<tcp::NextFrame> ws_link_next(WebSocketLink& link) {
  bool& ended = WebSocketLinkAccess::ended(link);
  if (ended) co_return std::nullopt;
  const std::shared_ptr<WsConnection> connection = WebSocketLinkAccess::shared(link);
  const auto executor = co_await asio::this_coro::executor;
  // A read left by an abandoned receive is picked up here instead of starting a second one.
  if (!connection->pending) {
    connection->pending = std::make_shared<PendingRead>(executor);
    asio::co_spawn(executor, read_in_background(connection, connection->pending), asio::detached);
  }
  // This reference keeps the buffer alive after the connection's own pointer is reset below.
  const std::shared_ptr<PendingRead> pending = connection->pending;
  // A read that has already finished must skip the wait: its cancel came when nobody was waiting
  // and is not remembered, so the timer would not wake this call.
  if (!pending->done) {
    error_code ignored;
    co_await pending->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Woken without a result: the caller gave up. The read stays for the next receive.
    if (!pending->done) co_return std::nullopt;
  }
  // Cleared before the result is examined, so a message that is refused or fails to open does not
  // come back on the next receive.
  connection->pending.reset();
  if (pending->ec) {
    ended = true;
    if (is_end_of_stream(pending->ec)) co_return std::nullopt;
    const std::string text = pending->ec.message();
    LOG_ERROR(kLogTarget, "{}", text);
    co_return tcp::NextFrame(fail("WebSocket protocol error: " + text));
  }
  const auto data = pending->buffer.data();
  auto* bytes = static_cast<std::uint8_t*>(data.data());
  std::size_t size = data.size();
  auto& cipher = WebSocketLinkAccess::cipher(link);
  // A text message is refused once a cipher is installed. Before that, text and binary messages
  // are both returned as plain bytes.
  if (pending->text && cipher) co_return tcp::NextFrame(fail(std::string(kTextAfterKey)));
  // Opened in the message buffer, then copied once into the frame the caller keeps.
  if (!pending->text && cipher) {
    auto opened = cipher->open(std::span<std::uint8_t>(bytes, size));
    if (!opened) co_return tcp::NextFrame(tl::unexpected(opened.error()));
    // The opened payload begins at the same address but has its own length; copying the received
    // size would add bytes that are not part of it.
    size = *opened;
  }
  co_return tcp::NextFrame(bytes_codec::Bytes::copy_of({bytes, size}));
}

}  // namespace trov_common::websocket
