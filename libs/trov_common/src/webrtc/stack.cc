#include "libs/trov_common/src/webrtc/stack.h"

namespace trov_common::webrtc {

std::string_view peer_connection_state_text(PeerConnectionState state) noexcept {
  switch (state) {
    case PeerConnectionState::Unspecified:
      return "Unspecified";
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "Unspecified";
}

}  // namespace trov_common::webrtc
