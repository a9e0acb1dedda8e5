/*
 * Runs a client TLS handshake over a TCP socket and offers the result as a byte stream.
 * tls_connect takes the socket, builds the stream, sets the server name on its SSL object and
 * shakes hands; only then does the caller get the stream, whose reads and writes turn Asio errors
 * into Results. On failure the stream is destroyed with its socket, and the caller gets a message,
 * a verify result and an OS code.
 */
#include "libs/trov_common/src/verifier/tls_stream.h"

#include <openssl/err.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trov_common::verifier {

namespace asio = boost::asio;

namespace {

bool is_end(const boost::system::error_code& ec) {
  // Many servers close without close_notify; for a byte stream that is the end of input.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// stream_ is built from *context_, so context_ has to be declared, and thereby initialised, before
// it.
TlsSocketStream::TlsSocketStream(asio::ip::tcp::socket socket,
                                 std::shared_ptr<asio::ssl::context> context)
    : context_(std::move(context)), stream_(std::move(socket), *context_) {}

asio::awaitable<Result<std::size_t>> TlsSocketStream::read_some(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  // End of input is reported as 0 bytes, not as an error.
  if (is_end(ec)) co_return std::size_t{0};
  if (ec) co_return tl::unexpected(tcp::io_error(ec));
  co_return n;
}

asio::awaitable<Result<std::size_t>> TlsSocketStream::write_some(
    std::span<const std::uint8_t> bytes) {
  // May take fewer bytes than offered; the caller goes on from the returned count.
  auto [ec, n] = co_await stream_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(tcp::io_error(ec));
  co_return n;
}

asio::awaitable<Status> TlsSocketStream::flush() {
  // Each write hands a whole record to the socket.
  co_return Status{};
}

// The coroutine starts only when awaited, so config must live until then; the socket and the name
// are held by value.
asio::awaitable<tl::expected<std::unique_ptr<TlsSocketStream>, TlsHandshakeFailure>> tls_connect(
    asio::ip::tcp::socket socket, const TlsClientConfig& config, std::string server_name) {
  auto stream = std::make_unique<TlsSocketStream>(std::move(socket), config.context);
  SSL* ssl = stream->stream().native_handle();
  if (auto prepared = prepare_tls_connection(ssl, server_name, config.verify); !prepared) {
    co_return tl::unexpected(TlsHandshakeFailure{prepared.error().message, X509_V_OK, 0});
  }
  auto [ec] = co_await stream->stream().async_handshake(asio::ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec) {
    TlsHandshakeFailure failure;
    failure.verify_result = SSL_get_verify_result(ssl);
    // Only in this category is the value a packed OpenSSL error code; a truncated stream has its
    // own category and takes the other branch.
    if (ec.category() == asio::error::get_ssl_category()) {
      failure.message =
          handshake_error_text(static_cast<unsigned long>(ec.value()), failure.verify_result);
    } else {
      failure.message = is_end(ec) ? "connection closed during the TLS handshake" : ec.message();
      if (ec.category() == boost::system::system_category()) failure.os_code = ec.value();
    }
    // The queue belongs to the thread, not the connection, so leftovers could be blamed on another
    // stream.
    ERR_clear_error();
    co_return tl::unexpected(std::move(failure));
  }
  co_return std::move(stream);
}

}  // namespace trov_common::verifier
