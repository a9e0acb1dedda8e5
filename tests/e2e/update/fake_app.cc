// Stands in for the application in update scenarios, installed as Contents/MacOS/<app>, so that
// both the daemon's admission and the session gate's agent check see the bundle's executable:
//   --server   a user's agent: listens on the agent socket (unless the bundle holds
//              Resources/no-agent-socket) and answers every HasNoActiveConns with true
//   pull       one configuration pull from the daemon's "_service" socket; prints
//              "reply <payload>" and exits 0, or exits 2 without an answer
//   otherwise  an open application window: waits until it is killed

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/paths/paths.h"
#include "tests/e2e/ipc_client/frame_io.h"

namespace {

namespace codec = trov_common::bytes_codec;

constexpr char kIdle[] = R"({"t":"HasNoActiveConns","c":true})";

// The next frame's payload; none when the peer closes, sends garbage or is silent for `ms`.
std::optional<std::string> next_frame(int fd, codec::LengthPrefixCodec& c, codec::ByteBuffer& in,
                                      int ms) {
  std::string payload;
  if (e2e::recv_frame(fd, c, in, ms, payload) != e2e::Got::Frame) return std::nullopt;
  return payload;
}

std::string own_folder() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

int serve_agent() {
  struct stat st {};
  if (::stat((own_folder() + "/../Resources/no-agent-socket").c_str(), &st) == 0) wait_forever();
  const std::string dir = trov_common::paths::ipc_socket_dir(::getuid(), "");
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/ipc";
  ::unlink(path.c_str());
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = e2e::unix_address(path);
  if (server < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 8) != 0) {
    std::perror("agent socket");
    return 1;
  }
  for (;;) {
    const int conn = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    codec::LengthPrefixCodec c;
    codec::ByteBuffer in(8192);
    while (auto request = next_frame(conn, c, in, 5000)) {
      if (request->find("\"HasNoActiveConns\"") != std::string::npos) e2e::send_frame(conn, kIdle);
    }
    ::close(conn);
  }
}

int pull() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = e2e::unix_address(trov_common::paths::ipc_socket_path("_service"));
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 2;
  }
  codec::LengthPrefixCodec c;
  codec::ByteBuffer in(8192);
  if (!e2e::send_frame(fd, R"({"t":"SyncConfig"})")) return 2;
  const auto reply = next_frame(fd, c, in, 5000);
  if (!reply) return 2;
  std::printf("reply %s\n", reply->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--server") return serve_agent();
  }
  if (argc == 2 && std::string_view(argv[1]) == "pull") return pull();
  wait_forever();
}
