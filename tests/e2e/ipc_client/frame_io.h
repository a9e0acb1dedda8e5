#pragma once

// Blocking frame I/O on a Unix socket for the small programs the whole-binary tests run inside
// the sandbox (the scripted client, the stand-in application). Plain descriptors and poll, so
// those programs stay single-threaded and free of the service's own I/O code.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"

namespace e2e {

inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

inline bool send_frame(int fd, std::string_view payload) {
  namespace codec = trov_common::bytes_codec;
  codec::LengthPrefixCodec c;
  codec::ByteBuffer out;
  if (!codec::length_prefix_encode(c, payload, out)) return false;
  const std::uint8_t* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class Got { Frame, Closed, Timeout };

// Reads until one frame is complete, the peer closes (or sends what is no frame), or `ms` pass
// without data.
inline Got recv_frame(int fd, trov_common::bytes_codec::LengthPrefixCodec& c,
                      trov_common::bytes_codec::ByteBuffer& in, int ms, std::string& payload) {
  for (;;) {
    auto frame = trov_common::bytes_codec::length_prefix_decode(c, in);
    if (!frame) return Got::Closed;
    if (*frame) {
      payload = std::string((*frame)->as_string_view());
      return Got::Frame;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return Got::Timeout;
    auto room = in.prepare(4096);
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n <= 0) return Got::Closed;
    in.commit(static_cast<std::size_t>(n));
  }
}

}  // namespace e2e
