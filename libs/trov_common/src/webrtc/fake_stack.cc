/*
 * Stands in for a WebRTC stack with objects a test scripts first and inspects afterwards. Setters
 * store switches, handlers and failures under the object's mutex; the awaited operations copy what
 * they need under that lock and release it before they suspend or run a handler. A queue carries
 * inbound messages, and watches carry the two pauses, stalled writes and held closes, so a waiting
 * coroutine wakes on a change without polling. A script has to be in place before the operation it
 * is meant to affect.
 */
#include "libs/trov_common/src/webrtc/fake_stack.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/webrtc/io_runtime.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;

std::string current_thread_name() {
  // The zeroed buffer gives an empty name if the lookup fails.
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> queue_pair() {
  return make_queue<T>();
}

}  // namespace

// Delegates to the private constructor so that both ends come from a single make_queue and a
// single make_watch call; member initialisers alone could not split one pair over two members.
FakeDetachedChannel::FakeDetachedChannel()
    : FakeDetachedChannel(queue_pair<Inbound>(), make_watch(false)) {}

FakeDetachedChannel::FakeDetachedChannel(
    std::pair<QueueSender<Inbound>, QueueReceiver<Inbound>> inbound,
    std::pair<WatchSender<bool>, WatchReceiver<bool>> stalled)
    : inbound_tx_(std::move(inbound.first)),
      inbound_rx_(std::move(inbound.second)),
      stalled_tx_(std::move(stalled.first)),
      stalled_rx_(std::move(stalled.second)) {}

void FakeDetachedChannel::push_message(std::vector<std::uint8_t> message) {
  std::lock_guard guard(mutex_);
  // Once end_inbound has dropped the sender, further messages are silently discarded.
  if (inbound_tx_) inbound_tx_->send(std::move(message));
}

// Errors share the queue with messages, so one surfaces only after the messages pushed before it.
// The variant's type tells them apart: a string is an error, a byte vector is a message.
void FakeDetachedChannel::push_read_error(std::string error) {
  std::lock_guard guard(mutex_);
  if (inbound_tx_) inbound_tx_->send(std::move(error));
}

void FakeDetachedChannel::end_inbound() {
  std::lock_guard guard(mutex_);
  inbound_tx_.reset();
}

void FakeDetachedChannel::set_keep_written(bool keep) {
  std::lock_guard guard(mutex_);
  keep_written_ = keep;
}

void FakeDetachedChannel::set_writes_stalled(bool stalled) { stalled_tx_.send(stalled); }

// `count` is measured over the channel's whole life, not from this call. With 2, the first two
// recorded writes pass and the third fails; if three were already recorded, the very next one
// fails.
void FakeDetachedChannel::fail_writes_after(std::size_t count, std::string error) {
  std::lock_guard guard(mutex_);
  fail_after_ = count;
  write_error_ = std::move(error);
}

void FakeDetachedChannel::set_yield_on_write(bool yield) {
  std::lock_guard guard(mutex_);
  yield_on_write_ = yield;
}

// Keeps the peer alive while it is set; a null pointer goes back to recording.
void FakeDetachedChannel::forward_writes_to(std::shared_ptr<FakeDetachedChannel> peer) {
  std::lock_guard guard(mutex_);
  forward_to_ = std::move(peer);
}

std::vector<std::vector<std::uint8_t>> FakeDetachedChannel::written() const {
  std::lock_guard guard(mutex_);
  return written_;
}

std::vector<FakeDetachedChannel::Written> FakeDetachedChannel::written_summary() const {
  std::lock_guard guard(mutex_);
  return summary_;
}

std::size_t FakeDetachedChannel::written_count() const {
  std::lock_guard guard(mutex_);
  // Counted from summary_, which also grows when whole messages are not kept. Forwarded and failed
  // writes are not in it.
  return summary_.size();
}

// Takes one queued item per call. A message larger than the window is already off the queue when
// the error returns, so the next read gets the following item. Both the end of the queue and an
// empty message give 0.
asio::awaitable<Result<std::size_t>> FakeDetachedChannel::read(std::span<std::uint8_t> window) {
  std::optional<Inbound> item = co_await inbound_rx_.recv();
  if (!item) co_return std::size_t{0};
  if (auto* error = std::get_if<std::string>(&*item)) co_return fail(*error);
  const auto& message = std::get<std::vector<std::uint8_t>>(*item);
  if (message.size() > window.size()) {
    co_return fail(fmt::format("message of {} bytes does not fit the {} byte buffer",
                               message.size(), window.size()));
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!message.empty()) std::memcpy(window.data(), message.data(), message.size());
  co_return message.size();
}

// Passes through fixed stages: the optional yield, the stall, then either forwarding or the
// failure check and the recording.
asio::awaitable<Status> FakeDetachedChannel::write(std::vector<std::uint8_t> message) {
  bool yield = false;
  std::optional<WatchReceiver<bool>> stalled;
  {
    // The lock ends with this block because a mutex must not be held across co_await: the
    // coroutine could resume on another thread, and other callers would block meanwhile.
    std::lock_guard guard(mutex_);
    yield = yield_on_write_;
    stalled.emplace(stalled_rx_);
  }
  // Posting puts the rest of this coroutine behind work already queued on its executor, which is
  // what lets another writer get in between.
  if (yield) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // The value is looked at again after each change, since a change may have set it to stalled once
  // more. An error from changed() ends the write with nothing sent.
  while (stalled->borrow_and_update()) {
    if (auto changed = co_await stalled->changed(); !changed) co_return changed;
  }
  std::shared_ptr<FakeDetachedChannel> forward_to;
  {
    // Read only after the stall, so a peer set while the write was waiting still receives the
    // message.
    std::lock_guard guard(mutex_);
    forward_to = forward_to_;
  }
  if (forward_to) {
    // Called with this channel's mutex released, because push_message locks the peer's: two
    // channels that forward to each other could otherwise deadlock. A forwarded write skips the
    // failure limit.
    forward_to->push_message(std::move(message));
    co_return Status{};
  }
  std::lock_guard guard(mutex_);
  // A failed write does not raise write_attempts_, so once the limit is reached later writes keep
  // failing.
  if (fail_after_ && write_attempts_ >= *fail_after_) co_return fail(write_error_);
  ++write_attempts_;
  // Size and first byte have to be read before the message is moved below. An empty message has no
  // first byte and is noted as 0xFF; its size of 0 tells it from a real 0xFF.
  summary_.push_back({message.size(), message.empty() ? std::uint8_t{0xFF} : message[0]});
  if (keep_written_) written_.push_back(std::move(message));
  co_return Status{};
}

FakeDataChannel::FakeDataChannel(std::string label, bool ordered,
                                 std::optional<std::uint16_t> max_packet_lifetime,
                                 std::optional<std::uint16_t> max_retransmits)
    : label_(std::move(label)),
      ordered_(ordered),
      lifetime_(max_packet_lifetime),
      retransmits_(max_retransmits) {}

void FakeDataChannel::open() {
  OpenHandler handler;
  {
    std::lock_guard guard(mutex_);
    open_ = true;
    // The handler is copied and called outside the lock, since it may call detach() or other
    // methods that take the same mutex.
    handler = open_handler_;
  }
  if (!handler) return;
  if (auto runtime = webrtc_io_runtime()) {
    // The completion handler ignores the exception pointer, so an exception in the open handler's
    // task ends there.
    asio::co_spawn(*runtime, handler(), [](const std::exception_ptr&) {});
  }
}

std::size_t FakeDataChannel::close_count() const {
  std::lock_guard guard(mutex_);
  return closes_;
}

std::size_t FakeDataChannel::detach_count() const {
  std::lock_guard guard(mutex_);
  return detaches_;
}

void FakeDataChannel::on_open(OpenHandler handler) {
  bool open = false;
  {
    // Storing the handler and reading open_ under one lock pairs with open(), which sets open_ and
    // copies the handler under it. Whichever call comes second starts the task, so a single open()
    // neither misses the handler nor runs it twice.
    std::lock_guard guard(mutex_);
    open_handler_ = handler;
    open = open_;
  }
  if (open && handler) {
    if (auto runtime = webrtc_io_runtime()) {
      asio::co_spawn(*runtime, handler(), [](const std::exception_ptr&) {});
    }
  }
}

// Each successful call hands out the same detached channel and is counted; calls before open()
// fail uncounted. close() leaves open_ alone, so detaching still works after it.
asio::awaitable<Result<std::shared_ptr<DetachedDataChannel>>> FakeDataChannel::detach() {
  std::lock_guard guard(mutex_);
  if (!open_) co_return fail("data channel is not opened");
  ++detaches_;
  co_return std::shared_ptr<DetachedDataChannel>(detached_);
}

asio::awaitable<Status> FakeDataChannel::close() {
  std::lock_guard guard(mutex_);
  ++closes_;
  co_return Status{};
}

FakePeerConnection::FakePeerConnection() : FakePeerConnection(make_watch(false)) {}

FakePeerConnection::FakePeerConnection(std::pair<WatchSender<bool>, WatchReceiver<bool>> held)
    : held_tx_(std::move(held.first)), held_rx_(std::move(held.second)) {}

void FakePeerConnection::hold_closes() { held_tx_.send(true); }
void FakePeerConnection::release_closes() { held_tx_.send(false); }

void FakePeerConnection::fail_closes(std::string error) {
  std::lock_guard guard(mutex_);
  close_error_ = std::move(error);
}

bool FakePeerConnection::wait_for_closes(std::size_t count, std::chrono::milliseconds limit) const {
  // ended_count_ covers the connection's whole life, so closes that ended before this call count
  // and may let it return at once. The result is false when the limit passes first.
  std::unique_lock guard(mutex_);
  return ended_.wait_for(guard, limit, [&] { return ended_count_ >= count; });
}

std::size_t FakePeerConnection::closes_started() const {
  std::lock_guard guard(mutex_);
  return started_;
}

std::size_t FakePeerConnection::closes_ended() const {
  std::lock_guard guard(mutex_);
  return ended_count_;
}

std::vector<std::string> FakePeerConnection::close_threads() const {
  std::lock_guard guard(mutex_);
  return threads_;
}

// A close counts as started before the hold and as ended after it: with one close held,
// closes_started() is 1 and closes_ended() is 0.
asio::awaitable<Status> FakePeerConnection::close() {
  std::optional<WatchReceiver<bool>> held;
  {
    std::lock_guard guard(mutex_);
    ++started_;
    held.emplace(held_rx_);
  }
  while (held->borrow_and_update()) {
    // Unlike a stalled write, an error from changed() is not returned; the close goes on and is
    // counted as ended.
    if (auto changed = co_await held->changed(); !changed) break;
  }
  std::optional<std::string> error;
  {
    // The count and the thread name change under one lock, so a test woken by the count finds a
    // name for each ended close.
    std::lock_guard guard(mutex_);
    ++ended_count_;
    threads_.push_back(current_thread_name());
    // Copied and not consumed, so every later close fails as well, whereas fail_step gives one
    // failure per call.
    error = close_error_;
  }
  ended_.notify_all();
  if (error) co_return fail(*error);
  co_return Status{};
}

void FakePeerConnection::on_peer_connection_state_change(StateHandler handler) {
  std::lock_guard guard(mutex_);
  state_handler_ = std::move(handler);
}

void FakePeerConnection::on_data_channel(DataChannelHandler handler) {
  std::lock_guard guard(mutex_);
  channel_handler_ = std::move(handler);
}

void FakePeerConnection::on_ice_candidate(CandidateHandler handler) {
  std::lock_guard guard(mutex_);
  candidate_handler_ = std::move(handler);
}

asio::awaitable<void> FakePeerConnection::emit_state(PeerConnectionState state) {
  StateHandler handler;
  {
    std::lock_guard guard(mutex_);
    // The local copy lives until the awaited task is done, so a handler replaced meanwhile is not
    // destroyed under it. Awaiting without the lock lets the handler call back into this
    // connection.
    handler = state_handler_;
  }
  if (handler) co_await handler(state);
}

asio::awaitable<void> FakePeerConnection::emit_remote_channel(
    std::shared_ptr<DataChannel> channel) {
  DataChannelHandler handler;
  {
    std::lock_guard guard(mutex_);
    handler = channel_handler_;
  }
  if (handler) co_await handler(std::move(channel));
}

asio::awaitable<void> FakePeerConnection::emit_candidate(std::optional<IceCandidate> candidate) {
  CandidateHandler handler;
  {
    std::lock_guard guard(mutex_);
    handler = candidate_handler_;
  }
  if (handler) co_await handler(std::move(candidate));
}

bool FakePeerConnection::has_data_channel_handler() const {
  std::lock_guard guard(mutex_);
  return static_cast<bool>(channel_handler_);
}

void FakePeerConnection::fail_step(Step step, std::string error) {
  std::lock_guard guard(mutex_);
  failures_.emplace_back(step, std::move(error));
}

// Removes and returns the oldest failure stored for `step`. After CreateOffer "a", SetLocal "b"
// and CreateOffer "c", two offers fail with "a" and then "c", while "b" waits for
// set_local_description. It locks mutex_ itself, so callers must call it before they take the
// lock.
std::optional<std::string> FakePeerConnection::take_failure(Step step) {
  std::lock_guard guard(mutex_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first != step) continue;
    std::string error = std::move(it->second);
    failures_.erase(it);
    return error;
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::created_channels() const {
  std::lock_guard guard(mutex_);
  return created_;
}

std::optional<SessionDescription> FakePeerConnection::local_description() const {
  std::lock_guard guard(mutex_);
  return local_;
}

std::optional<SessionDescription> FakePeerConnection::remote_description() const {
  std::lock_guard guard(mutex_);
  return remote_;
}

std::vector<IceCandidate> FakePeerConnection::remote_candidates() const {
  std::lock_guard guard(mutex_);
  return remote_candidates_;
}

void FakePeerConnection::set_offer_sdp(std::string sdp) {
  std::lock_guard guard(mutex_);
  offer_sdp_ = std::move(sdp);
}

asio::awaitable<Result<std::shared_ptr<DataChannel>>> FakePeerConnection::create_data_channel(
    std::string label) {
  if (auto error = take_failure(Step::CreateDataChannel)) co_return fail(*error);
  // The channel starts out closed; the test finds it through created_channels() and calls open()
  // on it.
  auto channel = std::make_shared<FakeDataChannel>(std::move(label));
  std::lock_guard guard(mutex_);
  created_.push_back(channel);
  co_return std::shared_ptr<DataChannel>(channel);
}

asio::awaitable<Result<SessionDescription>> FakePeerConnection::create_offer() {
  if (auto error = take_failure(Step::CreateOffer)) co_return fail(*error);
  std::lock_guard guard(mutex_);
  co_return SessionDescription{SdpType::Offer, offer_sdp_};
}

// Echoes the remote SDP as the answer, so set_remote_description has to come first. A scripted
// failure is reported ahead of a missing remote description.
asio::awaitable<Result<SessionDescription>> FakePeerConnection::create_answer() {
  if (auto error = take_failure(Step::CreateAnswer)) co_return fail(*error);
  std::lock_guard guard(mutex_);
  if (!remote_) co_return fail("no remote description");
  co_return SessionDescription{SdpType::Answer, remote_->sdp};
}

asio::awaitable<Status> FakePeerConnection::set_local_description(SessionDescription description) {
  // A scripted failure returns before the assignment, so the earlier local description stays in
  // place.
  if (auto error = take_failure(Step::SetLocal)) co_return fail(*error);
  std::lock_guard guard(mutex_);
  local_ = std::move(description);
  co_return Status{};
}

asio::awaitable<Status> FakePeerConnection::set_remote_description(SessionDescription description) {
  if (auto error = take_failure(Step::SetRemote)) co_return fail(*error);
  std::lock_guard guard(mutex_);
  remote_ = std::move(description);
  co_return Status{};
}

asio::awaitable<Status> FakePeerConnection::add_remote_candidate(IceCandidate candidate) {
  std::lock_guard guard(mutex_);
  remote_candidates_.push_back(std::move(candidate));
  co_return Status{};
}

Result<std::shared_ptr<PeerConnection>> FakeWebRtcStack::create_peer_connection(
    const PeerConnectionSettings& settings) {
  std::function<void(FakePeerConnection&)> prepare;
  {
    std::lock_guard guard(mutex_);
    // Recorded before the failure check, so a refused creation shows up too: one failure and one
    // success leave two settings but one peer.
    settings_.push_back(settings);
    // The exchange clears the failure as it is read, so only one creation fails.
    if (peer_failure_) return fail(*std::exchange(peer_failure_, std::nullopt));
    prepare = prepare_;
  }
  auto peer = std::make_shared<FakePeerConnection>();
  // Runs without the lock, so the callback may use the stack itself. The peer joins peers() only
  // after it returns.
  if (prepare) prepare(*peer);
  std::lock_guard guard(mutex_);
  peers_.push_back(peer);
  return std::shared_ptr<PeerConnection>(peer);
}

void FakeWebRtcStack::set_congestion_control(bool enabled) {
  // The value is stored before the flag, and congestion_control() reads them the other way round,
  // so a reader that sees the flag never gets the initial value in place of a set one.
  congestion_control_.store(enabled);
  congestion_control_set_.store(true);
}

std::optional<bool> FakeWebRtcStack::congestion_control() const {
  if (!congestion_control_set_.load()) return std::nullopt;
  return congestion_control_.load();
}

std::vector<std::shared_ptr<FakePeerConnection>> FakeWebRtcStack::peers() const {
  std::lock_guard guard(mutex_);
  return peers_;
}

std::vector<PeerConnectionSettings> FakeWebRtcStack::settings() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

void FakeWebRtcStack::fail_next_peer(std::string error) {
  std::lock_guard guard(mutex_);
  // Holds one failure: a second call before the next creation replaces the first.
  peer_failure_ = std::move(error);
}

void FakeWebRtcStack::on_new_peer(std::function<void(FakePeerConnection&)> prepare) {
  std::lock_guard guard(mutex_);
  prepare_ = std::move(prepare);
}

}  // namespace trov_common::webrtc
