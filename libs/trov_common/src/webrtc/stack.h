#pragma once

// The WebRTC stack as this module uses it: peer connections, data channels and the detached
// (message-level) form of a data channel. Stacks run the tasks their handlers return on the
// "webrtc-io" runtime; handler tasks of one peer connection may overlap. Implementations must
// allow calls from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/webrtc/endpoint.h"
#include "libs/trov_common/src/webrtc/ice_servers.h"

namespace trov_common::webrtc {

enum class PeerConnectionState : std::uint8_t {
  Unspecified,
  New,
  Connecting,
  Connected,
  Disconnected,
  Failed,
  Closed,
};

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_connection_state_text(PeerConnectionState state) noexcept;

// A data channel after detaching: whole messages in and out.
class DetachedDataChannel {
 public:
  virtual ~DetachedDataChannel() = default;
  // Reads one whole message into `window` and gives its length; 0 when the channel ended
  // (reset, or an empty message). A message longer than the window is a read error, never
  // cut. Cancelling the read leaves the next message on the channel.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> window) = 0;
  // Sends `message` as one binary message; may wait while the channel cannot take more.
  // Cancelling a waiting write sends nothing.
  virtual boost::asio::awaitable<Status> write(std::vector<std::uint8_t> message) = 0;
};

class DataChannel {
 public:
  using OpenHandler = std::function<boost::asio::awaitable<void>()>;

  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<std::uint16_t> max_packet_lifetime() const = 0;
  virtual std::optional<std::uint16_t> max_retransmits() const = 0;
  // The stack runs the handler's task when the channel opens, at once when it is open already.
  virtual void on_open(OpenHandler handler) = 0;
  // The message-level form; fails when the channel is not open or detaching is not allowed.
  virtual boost::asio::awaitable<Result<std::shared_ptr<DetachedDataChannel>>> detach() = 0;
  virtual boost::asio::awaitable<Status> close() = 0;
};

struct IceCandidate {
  std::string sdp_attribute;  // the candidate in SDP attribute form, without "candidate:"
};

class PeerConnection {
 public:
  using StateHandler = std::function<boost::asio::awaitable<void>(PeerConnectionState)>;
  using DataChannelHandler =
      std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)>;
  // Called with each local candidate, and with none when gathering ends.
  using CandidateHandler = std::function<boost::asio::awaitable<void>(std::optional<IceCandidate>)>;

  virtual ~PeerConnection() = default;
  // Closes the connection and its channels; completes when the close is done.
  virtual boost::asio::awaitable<Status> close() = 0;

  virtual void on_peer_connection_state_change(StateHandler handler) = 0;
  virtual void on_data_channel(DataChannelHandler handler) = 0;
  // Replaces the candidate handler; the old one is dropped.
  virtual void on_ice_candidate(CandidateHandler handler) = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label) = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  virtual boost::asio::awaitable<Status> set_local_description(SessionDescription description) = 0;
  virtual boost::asio::awaitable<Status> set_remote_description(SessionDescription description) = 0;
  // Adds a candidate the remote side gathered (signalling carries it outside this module).
  virtual boost::asio::awaitable<Status> add_remote_candidate(IceCandidate candidate) = 0;
};

// A data channel that belongs to no association and never opens: what the answering side
// holds until the remote side's channel arrives.
std::shared_ptr<DataChannel> unopened_data_channel();

enum class IceTransportPolicy : std::uint8_t { All, Relay };

// What each new peer connection is built with.
struct PeerConnectionSettings {
  std::vector<IceServerEntry> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
  std::function<bool(std::span<const std::uint8_t> address)> ice_address_filter;
  bool multicast_dns = false;
  bool detach_data_channels = true;
  std::chrono::milliseconds ice_disconnected_timeout{5000};
  std::chrono::milliseconds ice_failed_timeout{300000};
  std::chrono::milliseconds ice_keepalive_interval{2000};
  std::optional<std::uint16_t> ice_max_binding_requests;  // none: the stack's default
};

class WebRtcStack {
 public:
  virtual ~WebRtcStack() = default;
  virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      const PeerConnectionSettings& settings) = 0;
  // The process-wide switch read when a data-channel association is created.
  virtual void set_congestion_control(bool enabled) = 0;
};

}  // namespace trov_common::webrtc
