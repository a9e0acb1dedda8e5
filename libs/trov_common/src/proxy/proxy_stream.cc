/*
 * Carries out the waiting steps of a proxied connection as coroutines: looking up the proxy, then
 * asking it for a tunnel by HTTP CONNECT or SOCKS5. Lookups go to a small shared thread pool and
 * their results return to the awaiting coroutine, while the address rules themselves stay in the
 * pure functions of proxy_kind. Both exchanges send through write_all and must leave the stream
 * exactly at the tunnel's first byte. CONNECT reads in blocks and hands any surplus to a
 * PrefixedStream; SOCKS5 asks for exact byte counts, so it has no surplus.
 */
#include "libs/trov_common/src/proxy/proxy_stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/proxy/http_connect.h"
#include "libs/trov_common/src/proxy/socks5.h"

namespace trov_common::proxy {

namespace asio = boost::asio;

namespace {

constexpr char kLogTarget[] = "trov_common::proxy";
constexpr std::size_t kReadBufferSize = 8192;

using Answer = tl::expected<std::vector<SocketAddress>, IoError>;

// Created on first use and shared by all lookups. While two slow names occupy both threads, a
// third lookup waits in the queue.
asio::thread_pool& resolver_pool() {
  // Lookups block for as long as the system resolver takes; two threads keep one slow name
  // from holding up every other connection.
  static asio::thread_pool pool(2);
  return pool;
}

// Reads exactly `size` bytes, or fails (an early end of input is an error too).
asio::awaitable<Result<std::string>> read_exact(tcp::ByteStream& stream, std::size_t size) {
  // Asks for no more than is still missing, so bytes after the reply stay in the stream for the
  // tunnel. A size of 0 returns an empty string without reading.
  std::string out(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    auto n = co_await stream.read_some(
        {reinterpret_cast<std::uint8_t*>(out.data()) + have, size - have});
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) co_return fail("SOCKS5 server closed the connection during the handshake");
    have += *n;
  }
  co_return out;
}

// Turns the IoError of write_all into the general Error, keeping its OS code, so the handshake can
// return it as its own Status.
asio::awaitable<Status> send(tcp::ByteStream& stream, const Bytes& bytes) {
  auto wrote = co_await write_all(stream, bytes);
  if (!wrote) co_return tl::unexpected(Error(wrote.error().message, wrote.error().os_code));
  co_return Status{};
}

}  // namespace

namespace {

// A plain coroutine, not a capturing lambda: its arguments live in its own frame.
asio::awaitable<Answer> resolve_on_worker(std::string name, std::uint16_t port) {
  co_return system_resolve(name, port);
}

}  // namespace

// The name is taken by value because the caller's string may be gone by the time a pool thread
// runs the lookup. With use_awaitable the caller resumes on its own executor, not on the pool.
asio::awaitable<Answer> resolve_async(std::string name, std::uint16_t port) {
  co_return co_await asio::co_spawn(resolver_pool(), resolve_on_worker(std::move(name), port),
                                    asio::use_awaitable);
}

asio::awaitable<ProxyResult<ProxyKind>> parse_proxy_url_async(std::string text,
                                                              std::uint64_t timeout_ms) {
  // The same two halves as parse_proxy_url, with an awaited lookup between them; a literal address
  // or an HTTP proxy never reaches the pool.
  auto parse = parse_proxy_text(text, timeout_ms);
  if (!parse) co_return fail_proxy(std::move(parse.error()));
  if (!parse->needs_lookup) co_return std::move(parse->kind);
  auto answer = co_await resolve_async(parse->socks_host, parse->socks_port);
  co_return finish_proxy_parse(std::move(*parse), std::move(answer));
}

// The proxy is held by reference across the lookup, as its host is needed for the failure text, so
// it must outlive the await.
asio::awaitable<ProxyResult<SocketAddress>> resolve_proxy_addr(const ProxyKind& proxy) {
  LOG_TRACE(kLogTarget, "Resolving socket address");
  if (proxy.form == ProxyKind::Form::Socks5) co_return proxy.address;
  const std::uint16_t default_port = proxy.form == ProxyKind::Form::Http ? 80 : 443;
  auto [name, port] = split_host_port(proxy.host, default_port);
  co_return first_address(proxy.host, co_await resolve_async(std::move(name), port));
}

asio::awaitable<Result<std::size_t>> PrefixedStream::read_some(std::span<std::uint8_t> buffer) {
  // A read is served from the prefix or from inner, never from both. With a 6-byte prefix and a
  // 4-byte buffer, reads give 4, then 2, then what inner delivers.
  if (taken_ < prefix_.size()) {
    const std::size_t n = std::min(buffer.size(), prefix_.size() - taken_);
    std::memcpy(buffer.data(), prefix_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }
  co_return co_await inner_->read_some(buffer);
}

// Writes do not wait for the prefix to be read; the two directions are independent.
asio::awaitable<Result<std::size_t>> PrefixedStream::write_some(
    std::span<const std::uint8_t> bytes) {
  co_return co_await inner_->write_some(bytes);
}

asio::awaitable<Status> PrefixedStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<tl::expected<void, IoError>> write_all(tcp::ByteStream& stream,
                                                       std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write_some(bytes);
    if (!n) co_return tl::unexpected(IoError::from_error(n.error()));
    // Without this test, a stream that accepts nothing would keep the loop running forever.
    if (*n == 0) {
      co_return tl::unexpected(
          IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
    }
    bytes = bytes.subspan(*n);
  }
  // The peer answers only once it has the request, so bytes a stream may hold back are pushed out
  // before the caller starts to read. Empty input goes straight to this flush.
  auto flushed = co_await stream.flush();
  if (!flushed) co_return tl::unexpected(IoError::from_error(flushed.error()));
  co_return tl::expected<void, IoError>{};
}

// Owns the stream throughout: a failure destroys it along with the coroutine, and success hands it
// back to the caller.
asio::awaitable<ProxyResult<std::unique_ptr<tcp::ByteStream>>> http_connect_exchange(
    std::unique_ptr<tcp::ByteStream> stream, const ProxyKind& proxy, const ProxyTarget& target) {
  const auto [host, port] = target_host_and_port(target);
  const std::string request = build_connect_request(proxy, host, port);
  auto wrote = co_await write_all(
      *stream, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  if (!wrote) co_return fail_proxy(ProxyFailure::io(std::move(wrote.error())));

  HeadCollector collector;
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  while (true) {
    auto n = co_await stream->read_some(buffer);
    if (!n) co_return fail_proxy(ProxyFailure::io(IoError::from_error(n.error())));
    if (*n == 0) {
      // The collector must hear of the end before failure() is asked, since the failure depends on
      // how far the head had come.
      collector.end_of_stream();
      co_return fail_proxy(collector.failure());
    }
    const std::string_view got(reinterpret_cast<const char*>(buffer.data()), *n);
    // The rest of a block is not fed again: either the head is done and the rest belongs to the
    // tunnel, or another read follows.
    const std::size_t taken = collector.feed(got);
    if (collector.state() == HeadCollector::State::Failed) {
      co_return fail_proxy(collector.failure());
    }
    if (collector.state() == HeadCollector::State::Done) {
      if (auto checked = check_connect_response(collector.head()); !checked) {
        co_return fail_proxy(std::move(checked.error()));
      }
      // Bytes past the head are the destination's first bytes.
      if (taken == got.size()) co_return std::move(stream);
      // If a read of 120 bytes holds the last 100 bytes of the head, the other 20 are copied into
      // the prefix, as the buffer ends with this coroutine.
      co_return std::make_unique<PrefixedStream>(std::string(got.substr(taken)), std::move(stream));
    }
  }
}

asio::awaitable<Status> socks5_handshake(tcp::ByteStream& stream, const ProxyTarget& target,
                                         const std::optional<Credentials>& credentials) {
  // Everything that could be refused is built before the first byte goes out.
  std::optional<Bytes> auth;
  if (credentials) {
    auto request = socks5_auth_request(*credentials);
    if (!request) co_return tl::unexpected(request.error());
    auth = std::move(*request);
  }
  auto connect = socks5_connect_request(target);
  if (!connect) co_return tl::unexpected(connect.error());

  if (auto s = co_await send(stream, socks5_greeting(credentials.has_value())); !s) co_return s;
  auto method_reply = co_await read_exact(stream, 2);
  if (!method_reply) co_return tl::unexpected(method_reply.error());
  auto method = socks5_read_method(*method_reply, credentials.has_value());
  if (!method) co_return tl::unexpected(method.error());
  // The server chose user name and password. Using auth here relies on socks5_read_method refusing
  // that choice when its flag says no credentials were offered.
  if (*method == kSocksUserPass) {
    if (auto s = co_await send(stream, *auth); !s) co_return s;
    auto auth_reply = co_await read_exact(stream, 2);
    if (!auth_reply) co_return tl::unexpected(auth_reply.error());
    if (auto ok = socks5_read_auth(*auth_reply); !ok) co_return ok;
  }

  if (auto s = co_await send(stream, *connect); !s) co_return s;
  // Five bytes reach the first byte of the bound address, which for a domain is its length, so the
  // full size can be known. An IPv4 reply has 10 bytes in all, leaving 5 to read.
  auto head = co_await read_exact(stream, 5);
  if (!head) co_return tl::unexpected(head.error());
  auto size = socks5_reply_size(*head);
  if (!size) co_return tl::unexpected(size.error());
  // The size must be at least the 5 bytes already read, or this unsigned difference would wrap.
  auto rest = co_await read_exact(stream, *size - head->size());
  if (!rest) co_return tl::unexpected(rest.error());
  // The reply is parsed for its verdict; the bound address in it is not passed on.
  auto bound = socks5_read_reply(*head + *rest);
  if (!bound) co_return tl::unexpected(bound.error());
  co_return Status{};
}

}  // namespace trov_common::proxy
