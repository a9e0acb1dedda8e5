#pragma once

// The kernel's view of the process on the other end of a connected Unix-domain socket.
// Any thread may call this.

#include <sys/types.h>

#include <optional>

namespace corvend_remote::platform {

struct PeerCredentials {
  std::optional<pid_t> pid;  // unknown when the query fails or reports 0 or less
  std::optional<uid_t> uid;  // effective uid; unknown when the query fails
};

// Reads the peer's pid and uid of `socket_fd`. Never fails as a whole.
PeerCredentials peer_credentials(int socket_fd);

}  // namespace corvend_remote::platform
