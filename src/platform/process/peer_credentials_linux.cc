// SO_PEERCRED stands in for LOCAL_PEERPID and getpeereid.
#include "src/platform/process/peer_credentials.h"

#include <sys/socket.h>

namespace corvend_remote::platform {

PeerCredentials peer_credentials(int socket_fd) {
  PeerCredentials out;
  struct ucred cred {};
  // The kernel writes back how much it filled; any other size is treated as a failed query,
  // leaving both ids unknown.
  socklen_t length = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
      length != sizeof cred) {
    return out;
  }
  if (cred.pid > 0) out.pid = cred.pid;
  out.uid = cred.uid;
  return out;
}

}  // namespace corvend_remote::platform
