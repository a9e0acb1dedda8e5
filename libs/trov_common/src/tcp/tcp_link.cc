#include "libs/trov_common/src/tcp/tcp_link.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "libs/trov_common/src/lib/timing.h"

namespace trov_common::tcp {

namespace asio = boost::asio;

struct TcpLinkAccess {
  static asio::awaitable<Status> flush(TcpLink& link) {
    bytes_codec::ByteBuffer& pending = link.write_buffer_;
    while (!pending.empty()) {
      Result<std::size_t> written = co_await link.io_->write_some(pending.readable());
      if (!written) co_return tl::unexpected(std::move(written.error()));
      if (*written == 0) co_return fail(std::string(kWriteZero));
      pending.advance(*written);
    }
    co_return co_await link.io_->flush();
  }

  static asio::awaitable<Status> write_frame(TcpLink& link, std::span<const std::uint8_t> payload) {
    // Bytes left by a send that did not complete go out first once they fill the buffer.
    if (link.write_buffer_.size() >= kLinkBufferSize) {
      Status flushed = co_await flush(link);
      if (!flushed) co_return flushed;
    }
    if (payload.size() < kLinkBufferSize) {
      auto encoded = bytes_codec::length_prefix_encode(link.codec_, payload, link.write_buffer_);
      if (!encoded) co_return fail(encoded.error().message);
      co_return co_await flush(link);
    }
    // A large payload is written from where it lies, behind its header and whatever the
    // buffer still holds, rather than copied into the buffer first.
    auto header = bytes_codec::frame_header_for(payload.size());
    if (!header) co_return fail(header.error().message);
    link.write_buffer_.append(header->span());
    co_return co_await flush_with(link, payload);
  }

  // Writes the buffer and then `rest`; what is not written of `rest` joins the buffer, so a
  // send that fails or is abandoned leaves the stream where a buffered send would.
  static asio::awaitable<Status> flush_with(TcpLink& link, std::span<const std::uint8_t> rest) {
    bytes_codec::ByteBuffer& pending = link.write_buffer_;
    Status status;
    while (!pending.empty() || !rest.empty()) {
      Result<std::size_t> written = co_await link.io_->write_some_of_two(pending.readable(), rest);
      if (!written) {
        status = tl::unexpected(std::move(written.error()));
        break;
      }
      if (*written == 0) {
        status = fail(std::string(kWriteZero));
        break;
      }
      const std::size_t from_pending = std::min(*written, pending.size());
      pending.advance(from_pending);
      rest = rest.subspan(*written - from_pending);
    }
    if (!status) {
      pending.append(rest);
      co_return status;
    }
    co_return co_await link.io_->flush();
  }

  static asio::awaitable<Status> write_with_deadline(TcpLink& link,
                                                     std::span<const std::uint8_t> payload) {
    if (link.send_timeout_ms_ == 0) co_return co_await write_frame(link, payload);
    co_return lib::elapsed_as_error(
        co_await lib::with_timeout(link.send_timeout_ms_, write_frame(link, payload)));
  }

  static asio::awaitable<Status> send_frame(TcpLink& link, std::span<const std::uint8_t> packet) {
    if (!link.cipher_) co_return co_await write_with_deadline(link, packet);
    // Refuse before sealing: a sealed frame that is never sent would leave the peer one
    // frame number behind for good.
    if (auto header = bytes_codec::frame_header_for(std::uint64_t{packet.size()} + kSealOverhead);
        !header) {
      co_return fail(header.error().message);
    }
    const std::vector<std::uint8_t> sealed = link.cipher_->seal(packet);
    co_return co_await write_with_deadline(link, sealed);
  }

  static asio::awaitable<NextFrame> next(TcpLink& link) {
    for (;;) {
      FrameCipher* cipher = link.cipher_ ? &*link.cipher_ : nullptr;
      if (std::optional<NextFrame> ready = link.reader_.poll(cipher)) co_return std::move(*ready);
      Result<std::size_t> got = co_await link.io_->read_some(link.reader_.read_room());
      if (got) link.reader_.commit(*got);
      // An abandoned receive keeps what it read and marks nothing; its result is dropped.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return NextFrame(fail("operation cancelled"));
      }
      if (!got) co_return link.reader_.fail_read(std::move(got.error()));
    }
  }
};

TcpLink::TcpLink(std::unique_ptr<ByteStream> io, asio::ip::tcp::endpoint local_addr)
    : io_(std::move(io)), write_buffer_(kLinkBufferSize), local_addr_(std::move(local_addr)) {}

void TcpLink::set_cipher(FrameCipher cipher) { cipher_ = std::move(cipher); }

asio::awaitable<Status> tcp_link_send(TcpLink& link, const rendezvous::RendezvousPacket& packet) {
  Result<std::vector<std::uint8_t>> encoded = rendezvous::encode_rendezvous_packet(packet);
  if (!encoded) co_return tl::unexpected(std::move(encoded.error()));
  co_return co_await TcpLinkAccess::send_frame(link, *encoded);
}

asio::awaitable<Status> tcp_link_send_frame(TcpLink& link, std::span<const std::uint8_t> packet) {
  return TcpLinkAccess::send_frame(link, packet);
}

asio::awaitable<Status> tcp_link_write_with_deadline(TcpLink& link,
                                                     std::span<const std::uint8_t> payload) {
  return TcpLinkAccess::write_with_deadline(link, payload);
}

asio::awaitable<NextFrame> tcp_link_next(TcpLink& link) { return TcpLinkAccess::next(link); }

}  // namespace trov_common::tcp
