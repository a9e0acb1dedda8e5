#pragma once

// An in-memory WebRTC stack for tests and benchmarks: channels whose messages the test feeds
// and records, and peer connections whose close can be held, failed and counted. Any thread
// may call these.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/trov_common/src/webrtc/async_primitives.h"
#include "libs/trov_common/src/webrtc/stack.h"

namespace trov_common::webrtc {

class FakeDetachedChannel : public DetachedDataChannel {
 public:
  struct Written {
    std::size_t size;
    std::uint8_t flag;
  };

  FakeDetachedChannel();

  // What the next reads return, in order.
  void push_message(std::vector<std::uint8_t> message);
  void push_read_error(std::string error);
  // Reads past the queued messages then report the end (0).
  void end_inbound();

  // Keep whole written messages (default) or only their sizes and flags.
  void set_keep_written(bool keep);
  // While stalled, writes wait (cancellably) and send nothing.
  void set_writes_stalled(bool stalled);
  // Writes after the first `count` fail with `error`.
  void fail_writes_after(std::size_t count, std::string error);
  // Each write first yields to other tasks, so racing writers could interleave.
  void set_yield_on_write(bool yield);
  // Written messages go to `peer`'s reads instead of being recorded.
  void forward_writes_to(std::shared_ptr<FakeDetachedChannel> peer);

  std::vector<std::vector<std::uint8_t>> written() const;
  std::vector<Written> written_summary() const;
  std::size_t written_count() const;

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> window) override;
  boost::asio::awaitable<Status> write(std::vector<std::uint8_t> message) override;

 private:
  using Inbound = std::variant<std::vector<std::uint8_t>, std::string>;
  FakeDetachedChannel(std::pair<QueueSender<Inbound>, QueueReceiver<Inbound>> inbound,
                      std::pair<WatchSender<bool>, WatchReceiver<bool>> stalled);
  std::optional<QueueSender<Inbound>> inbound_tx_;
  QueueReceiver<Inbound> inbound_rx_;
  WatchSender<bool> stalled_tx_;
  WatchReceiver<bool> stalled_rx_;

  mutable std::mutex mutex_;
  bool keep_written_ = true;
  bool yield_on_write_ = true;
  std::optional<std::size_t> fail_after_;
  std::string write_error_;
  std::size_t write_attempts_ = 0;
  std::shared_ptr<FakeDetachedChannel> forward_to_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::vector<Written> summary_;
};

class FakeDataChannel : public DataChannel {
 public:
  explicit FakeDataChannel(std::string label, bool ordered = true,
                           std::optional<std::uint16_t> max_packet_lifetime = std::nullopt,
                           std::optional<std::uint16_t> max_retransmits = std::nullopt);

  // Opens the channel and runs the open handler's task on the "webrtc-io" runtime.
  void open();
  std::shared_ptr<FakeDetachedChannel> detached() const { return detached_; }
  std::size_t close_count() const;
  std::size_t detach_count() const;

  std::string label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return lifetime_; }
  std::optional<std::uint16_t> max_retransmits() const override { return retransmits_; }
  void on_open(OpenHandler handler) override;
  boost::asio::awaitable<Result<std::shared_ptr<DetachedDataChannel>>> detach() override;
  boost::asio::awaitable<Status> close() override;

 private:
  const std::string label_;
  const bool ordered_;
  const std::optional<std::uint16_t> lifetime_;
  const std::optional<std::uint16_t> retransmits_;
  const std::shared_ptr<FakeDetachedChannel> detached_ = std::make_shared<FakeDetachedChannel>();
  mutable std::mutex mutex_;
  bool open_ = false;
  OpenHandler open_handler_;
  std::size_t closes_ = 0;
  std::size_t detaches_ = 0;
};

class FakePeerConnection : public PeerConnection {
 public:
  FakePeerConnection();

  // Closes wait until release_closes(); a held close can still be cancelled.
  void hold_closes();
  void release_closes();
  // Closes fail with `error` (after any hold).
  void fail_closes(std::string error);
  // Blocks the calling thread (never a loop thread) until `count` closes ended.
  bool wait_for_closes(std::size_t count, std::chrono::milliseconds limit) const;
  std::size_t closes_started() const;
  std::size_t closes_ended() const;
  // The name of the thread each ended close ran on.
  std::vector<std::string> close_threads() const;

  // Run the registered handler's task to its end; nothing when none is registered.
  boost::asio::awaitable<void> emit_state(PeerConnectionState state);
  boost::asio::awaitable<void> emit_remote_channel(std::shared_ptr<DataChannel> channel);
  boost::asio::awaitable<void> emit_candidate(std::optional<IceCandidate> candidate);
  bool has_data_channel_handler() const;

  // The next call of that operation fails with `error`.
  enum class Step : std::uint8_t {
    CreateDataChannel,
    CreateOffer,
    CreateAnswer,
    SetLocal,
    SetRemote
  };
  void fail_step(Step step, std::string error);
  // The channels create_data_channel made, the descriptions set and the candidates added.
  std::vector<std::shared_ptr<FakeDataChannel>> created_channels() const;
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  std::vector<IceCandidate> remote_candidates() const;
  // The offer create_offer gives (the default carries "a=fingerprint:sha-256 00:11").
  void set_offer_sdp(std::string sdp);

  boost::asio::awaitable<Status> close() override;
  void on_peer_connection_state_change(StateHandler handler) override;
  void on_data_channel(DataChannelHandler handler) override;
  void on_ice_candidate(CandidateHandler handler) override;
  boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label) override;
  boost::asio::awaitable<Result<SessionDescription>> create_offer() override;
  boost::asio::awaitable<Result<SessionDescription>> create_answer() override;
  boost::asio::awaitable<Status> set_local_description(SessionDescription description) override;
  boost::asio::awaitable<Status> set_remote_description(SessionDescription description) override;
  boost::asio::awaitable<Status> add_remote_candidate(IceCandidate candidate) override;

 private:
  std::optional<std::string> take_failure(Step step);
  explicit FakePeerConnection(std::pair<WatchSender<bool>, WatchReceiver<bool>> held);
  WatchSender<bool> held_tx_;
  WatchReceiver<bool> held_rx_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::optional<std::string> close_error_;
  std::size_t started_ = 0;
  std::size_t ended_count_ = 0;
  std::vector<std::string> threads_;
  StateHandler state_handler_;
  DataChannelHandler channel_handler_;
  CandidateHandler candidate_handler_;
  std::optional<SessionDescription> local_, remote_;
  std::vector<std::pair<Step, std::string>> failures_;
  std::vector<std::shared_ptr<FakeDataChannel>> created_;
  std::vector<IceCandidate> remote_candidates_;
  std::string offer_sdp_ =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 00:11\r\n";
};

class FakeWebRtcStack : public WebRtcStack {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      const PeerConnectionSettings& settings) override;
  void set_congestion_control(bool enabled) override;

  // The switch as last set; none before the first set.
  std::optional<bool> congestion_control() const;
  std::vector<std::shared_ptr<FakePeerConnection>> peers() const;
  std::vector<PeerConnectionSettings> settings() const;
  // Creating the next peer connection fails with `error`.
  void fail_next_peer(std::string error);
  // Runs on each new peer before it is handed out (e.g. to set its offer).
  void on_new_peer(std::function<void(FakePeerConnection&)> prepare);

 private:
  // Process-wide and unsynchronised in the stacks it stands for; atomic so racing set-ups
  // stay defined.
  std::atomic<bool> congestion_control_{true};
  std::atomic<bool> congestion_control_set_{false};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakePeerConnection>> peers_;
  std::vector<PeerConnectionSettings> settings_;
  std::optional<std::string> peer_failure_;
  std::function<void(FakePeerConnection&)> prepare_;
};

}  // namespace trov_common::webrtc
