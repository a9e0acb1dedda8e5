#pragma once

// TLS over a connected TCP socket as a byte stream, and the client handshake that makes one
// from a configuration of either back end. A stream is used by one task at a time on its
// socket's executor; dropping it closes the connection.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <tl/expected.hpp>

#include "libs/trov_common/src/tcp/byte_stream.h"
#include "libs/trov_common/src/verifier/tls_client_config.h"

namespace trov_common::verifier {

class TlsSocketStream final : public tcp::ByteStream {
 public:
  TlsSocketStream(boost::asio::ip::tcp::socket socket,
                  std::shared_ptr<boost::asio::ssl::context> context);

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<Status> flush() override;

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream() noexcept { return stream_; }

 private:
  // Declared first: the stream's SSL object refers to the context.
  std::shared_ptr<boost::asio::ssl::context> context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

struct TlsHandshakeFailure {
  std::string message;  // OpenSSL's reason, with the verify result when that was the cause
  long verify_result = 0;
  int os_code = 0;  // when the socket itself failed
};

// Runs the client handshake over `socket` for `server_name` with `config`.
boost::asio::awaitable<tl::expected<std::unique_ptr<TlsSocketStream>, TlsHandshakeFailure>>
tls_connect(boost::asio::ip::tcp::socket socket, const TlsClientConfig& config,
            std::string server_name);

}  // namespace trov_common::verifier
