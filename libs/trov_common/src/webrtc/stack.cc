/*
 * Supplies the parts of the stack interface that need no real WebRTC stack: a placeholder data
 * channel and the state names. The placeholder answers each call without any connection: closing
 * succeeds, detaching fails and an open handler is dropped. Callers can therefore hold a channel
 * object from the start instead of testing for null.
 */
#include "libs/trov_common/src/webrtc/stack.h"

namespace trov_common::webrtc {
namespace {

class UnopenedDataChannel : public DataChannel {
 public:
  std::string label() const override { return {}; }
  bool ordered() const override { return true; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return std::nullopt; }
  std::optional<std::uint16_t> max_retransmits() const override { return std::nullopt; }
  // It never opens, so the handler never runs.
  void on_open(OpenHandler) override {}
  boost::asio::awaitable<Result<std::shared_ptr<DetachedDataChannel>>> detach() override {
    co_return fail("data channel is not opened");
  }
  boost::asio::awaitable<Status> close() override { co_return Status{}; }
};

}  // namespace

std::shared_ptr<DataChannel> unopened_data_channel() {
  return std::make_shared<UnopenedDataChannel>();
}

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
  // Reached only when a number outside the enumerators was cast to the type; each named state
  // returns inside the switch.
  return "Unspecified";
}

}  // namespace trov_common::webrtc
