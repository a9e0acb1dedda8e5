// A scripted IPC client for whole-binary tests. Connects to a socket (by default the service's
// "_service" socket), then runs its actions in order and prints one line per outcome:
//   send:<text>      sends one frame whose payload is <text>
//   announce:<n>     sends only the header of a frame of <n> payload bytes
//   recv[:<ms>]      waits for one frame: "recv <payload>", "closed" or "timeout" (default 3000)
//   closed[:<ms>]    waits for the server to close: "closed", or "open" when it does not
//   sleep:<ms>       pauses
//   shutrd           shuts down the reading half, so the server's next reply fails at once
// Options before the actions: --socket <path>. Exit status 0, or 2 when the connect fails.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/paths/paths.h"
#include "tests/e2e/ipc_client/frame_io.h"

namespace {

namespace codec = trov_common::bytes_codec;
using e2e::Got;
using e2e::recv_frame;
using e2e::send_frame;

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un addr = e2e::unix_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool send_header(int fd, std::uint64_t payload_length) {
  const auto header = codec::frame_header_for(payload_length);
  if (!header) return false;
  return ::send(fd, header->bytes.data(), header->size, MSG_NOSIGNAL) ==
         static_cast<ssize_t>(header->size);
}

int int_arg(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  return std::atoi(std::string(text).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = trov_common::paths::ipc_socket_path("_service");
  int first = 1;
  if (argc >= 3 && std::string_view(argv[1]) == "--socket") {
    socket_path = argv[2];
    first = 3;
  }
  const int fd = connect_to(socket_path);
  if (fd < 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return 2;
  }
  codec::LengthPrefixCodec c;
  codec::ByteBuffer in(8192);
  for (int i = first; i < argc; ++i) {
    std::string_view action = argv[i];
    const std::size_t colon = action.find(':');
    const std::string_view verb = action.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? "" : action.substr(colon + 1);
    if (verb == "send") {
      std::printf("%s\n", send_frame(fd, value) ? "sent" : "send failed");
    } else if (verb == "announce") {
      const auto length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      std::printf("%s\n", send_header(fd, length) ? "sent" : "send failed");
    } else if (verb == "recv" || verb == "closed") {
      std::string payload;
      const int ms = int_arg(value, 3000);
      // Frames that arrive while waiting for the close are drained.
      Got got = recv_frame(fd, c, in, ms, payload);
      while (verb == "closed" && got == Got::Frame) got = recv_frame(fd, c, in, ms, payload);
      if (got == Got::Frame) {
        std::printf("recv %s\n", payload.c_str());
      } else if (got == Got::Closed) {
        std::printf("closed\n");
      } else {
        std::printf("%s\n", verb == "closed" ? "open" : "timeout");
      }
    } else if (verb == "shutrd") {
      std::printf("%s\n", ::shutdown(fd, SHUT_RD) == 0 ? "shut" : "shutdown failed");
    } else if (verb == "sleep") {
      ::usleep(static_cast<useconds_t>(int_arg(value, 0)) * 1000u);
    } else {
      std::fprintf(stderr, "unknown action: %s\n", argv[i]);
      return 64;
    }
    std::fflush(stdout);
  }
  ::close(fd);
  return 0;
}
