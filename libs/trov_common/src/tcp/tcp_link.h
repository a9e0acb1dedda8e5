#pragma once

// The framed TCP link: a connected byte stream cut into length-prefixed frames, one packet
// per frame, each payload sealed and opened by the link's cipher once a key is installed.
// Owned by one network stream and used by one task at a time on the stream's executor;
// sending and receiving never run at once. Dropping the link closes the stream and wipes the
// cipher's keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "libs/trov_common/src/tcp/byte_stream.h"
#include "libs/trov_common/src/tcp/frame_cipher.h"
#include "libs/trov_common/src/tcp/frame_reader.h"

namespace trov_common::tcp {

inline constexpr std::string_view kWriteZero = "failed to write frame to transport";

class TcpLink {
 public:
  // Wraps a connected stream whose local end (for a proxied stream: of the connection to the
  // proxy) is `local_addr`. Unkeyed, with no send limit.
  TcpLink(std::unique_ptr<ByteStream> io, boost::asio::ip::tcp::endpoint local_addr);
  TcpLink(TcpLink&&) noexcept = default;
  TcpLink& operator=(TcpLink&&) noexcept = default;

  const boost::asio::ip::tcp::endpoint& local_addr() const noexcept { return local_addr_; }
  // Replaces the cipher (the old one's keys are wiped); counters start again with it.
  void set_cipher(FrameCipher cipher);
  const std::optional<FrameCipher>& cipher() const noexcept { return cipher_; }
  // 0: a send waits as long as the stream takes.
  std::uint64_t send_timeout_ms() const noexcept { return send_timeout_ms_; }
  void set_send_timeout_ms_for_testing(std::uint64_t ms) noexcept { send_timeout_ms_ = ms; }
  bool end_seen() const noexcept { return reader_.end_seen(); }
  bool error_seen() const noexcept { return reader_.error_seen(); }

 private:
  friend struct TcpLinkAccess;

  std::unique_ptr<ByteStream> io_;
  bytes_codec::LengthPrefixCodec codec_;
  bytes_codec::ByteBuffer write_buffer_;
  FrameReader reader_;
  boost::asio::ip::tcp::endpoint local_addr_;
  std::optional<FrameCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
};

// Encodes `packet` and sends it as one frame (tcp_link_send_frame); an encoding failure is
// returned and nothing is written.
boost::asio::awaitable<Status> tcp_link_send(TcpLink& link,
                                             const rendezvous::RendezvousPacket& packet);

// Seals `packet` when keyed and writes it as one frame, flushing completely. A payload too
// long for a frame fails with "Overflow" before sealing, so the frame numbers stay in step
// with the peer; a failed write still used its number. `packet` must outlive the call.
boost::asio::awaitable<Status> tcp_link_send_frame(TcpLink& link,
                                                   std::span<const std::uint8_t> packet);

// Frames `payload` (already sealed when keyed) and writes and flushes it, within the link's
// send limit when it has one ("deadline has elapsed"). `payload` must outlive the call.
boost::asio::awaitable<Status> tcp_link_write_with_deadline(TcpLink& link,
                                                            std::span<const std::uint8_t> payload);

// The next frame (opened when keyed), an error, or none at the end of the stream. A call
// abandoned by cancellation loses nothing: what it read stays buffered for the next call.
boost::asio::awaitable<NextFrame> tcp_link_next(TcpLink& link);

}  // namespace trov_common::tcp
