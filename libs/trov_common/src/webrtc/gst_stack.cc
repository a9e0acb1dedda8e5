/*
 * Implements the WebRTC stack interface on GStreamer's webrtcbin, with one pipeline for each peer
 * connection. GLib signals reach a PeerCore or ChannelCore through weak pointers; peer states and
 * channel openings are then handled on the peer's strand, while received data goes straight into
 * the channel's queue. Coroutines wait for promises, messages and close notices through queues and
 * watches. A channel's open handler is held back until the remote certificate has matched the
 * fingerprint in the remote description. Closing is done once for a peer, and later callers wait
 * for it to end.
 */
#include "libs/trov_common/src/webrtc/gst_stack.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// GLib's casting macros are C casts.
#define GST_USE_UNSTABLE_API
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#include <agent.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/async_primitives.h"
#include "libs/trov_common/src/webrtc/dtls_certificate.h"
#include "libs/trov_common/src/webrtc/io_runtime.h"
#include "libs/trov_common/src/webrtc/sdp.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kLogTarget[] = "trov_common::webrtc";

// The longest wait for a webrtcbin promise, and also for the pipeline to stop in PeerCore::close.
constexpr std::chrono::seconds kPromiseLimit{10};
// Shared by all channels of a closing peer, not granted to each.
constexpr std::chrono::seconds kChannelCloseLimit{2};
// 32 MiB of received but unread bytes for one channel; ChannelCore::push ends the queue when a
// message would pass it.
constexpr std::size_t kMaxQueuedInbound = 32u << 20;
// A writer waits while more than 1 MiB is buffered and is woken when the amount has fallen to 256
// KiB. The low mark must stay below this one: a writer waiting above 1 MiB then still has a
// downward crossing, and so a signal, ahead of it.
constexpr guint64 kMaxBuffered = 1u << 20;
constexpr guint64 kBufferedLow = 256u << 10;
constexpr int kIceBufferSize = 4 << 20;

// The two are counted apart because a pipeline may outlive its PeerCore, for example while the
// stopping thread of PeerCore::close still holds a reference.
std::atomic<std::size_t> g_live_peers{0};
std::atomic<std::size_t> g_live_webrtcbins{0};

// Races the receive against a timer; the awaitable || operator cancels the loser. The queue yields
// an optional itself, so none means either that the limit passed or that the queue ended without a
// value, and callers treat both alike.
template <class T>
asio::awaitable<std::optional<T>> recv_within(QueueReceiver<T>& rx,
                                              std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

// Detaches the task. An exception that leaves it is dropped in the completion handler, so a task
// has to report its own failures.
void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](const std::exception_ptr&) {});
}

// Weak pointers handed to GLib as signal data.
template <class T>
gpointer weak_box(const std::shared_ptr<T>& target) {
  // The box is on the heap because signal data is one plain pointer. It is weak because the core
  // owns the GStreamer object: a strong pointer in that object's closure would form a cycle, and
  // neither would be freed.
  return new std::weak_ptr<T>(target);
}
// The GClosureNotify form, for g_signal_connect_data; GLib calls it when the handler is
// disconnected or its object goes away.
template <class T>
void delete_weak_box(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<T>*>(data);
}
// The GDestroyNotify form, without the closure argument, as gst_bus_set_sync_handler takes it.
template <class T>
void delete_weak_box_plain(gpointer data) {
  delete static_cast<std::weak_ptr<T>*>(data);
}
// Null once the core is gone, so a late signal finds nothing to act on. The returned pointer keeps
// the core alive for the length of the callback.
template <class T>
std::shared_ptr<T> unbox(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards; null is
// accepted and gives the fallback text.
std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// ---- promises

struct PromiseReply {
  // False when the promise was interrupted or expired. True with a null reply means it was
  // answered without a structure.
  bool replied = false;
  std::shared_ptr<GstStructure> reply;
};

// Runs on the thread that settles the promise. gst_promise_wait does not block here, as the state
// has already changed; it serves to read the result. The reply belongs to the promise, so a copy
// is sent to the waiting coroutine.
void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* tx = static_cast<QueueSender<PromiseReply>*>(data);
  PromiseReply out;
  out.replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  if (out.replied) {
    if (const GstStructure* reply = gst_promise_get_reply(promise)) {
      out.reply.reset(gst_structure_copy(reply), gst_structure_free);
    }
  }
  tx->send(std::move(out));
}

void delete_promise_sender(gpointer data) { delete static_cast<QueueSender<PromiseReply>*>(data); }

// Turns one GstPromise into something a coroutine can await. The GstPromise owns the sending end
// and this object the receiving end, so a late answer still has a sender to go through. Pass get()
// to one webrtcbin action signal, then await wait once.
class Promise {
 public:
  Promise() {
    auto [tx, rx] = make_queue<PromiseReply>();
    rx_.emplace(std::move(rx));
    promise_ = gst_promise_new_with_change_func(
        on_promise_changed, new QueueSender<PromiseReply>(std::move(tx)), delete_promise_sender);
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  // Gives up this object's reference only; webrtcbin may hold its own while the action still runs.
  ~Promise() { gst_promise_unref(promise_); }
  GstPromise* get() const { return promise_; }

  // The reply (none for an empty one), or why there is none within the limit.
  asio::awaitable<Result<std::shared_ptr<GstStructure>>> wait(std::string_view what) {
    auto got = co_await recv_within(*rx_, kPromiseLimit);
    if (!got) {
      // Interrupting settles the promise, so an answer that comes later is discarded by GStreamer.
      gst_promise_interrupt(promise_);
      co_return fail(fmt::format("{} did not complete within {} s", what, kPromiseLimit.count()));
    }
    if (!got->replied) co_return fail(fmt::format("{} was interrupted", what));
    // webrtcbin answers a failed action with a structure that has an error field, so a replied
    // promise alone does not mean success.
    if (got->reply && gst_structure_has_field(got->reply.get(), "error")) {
      GError* error = nullptr;
      gst_structure_get(got->reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
      co_return fail(fmt::format("{} failed: {}", what, gerror_text(error)));
    }
    co_return got->reply;
  }

 private:
  GstPromise* promise_ = nullptr;
  std::optional<QueueReceiver<PromiseReply>> rx_;
};

// ---- set-up helpers

Status ensure_gstreamer() {
  // The outcome is kept for the process: the body does not run again after it has recorded a
  // failure, so each later call returns the same error. Reading the string after call_once needs
  // no lock, as call_once orders it behind the write.
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    GError* init_error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &init_error)) {
      error = "GStreamer failed to initialise: " + gerror_text(init_error);
      return;
    }
    // The first DTLS element makes GStreamer's process-wide key, which takes a while; made
    // here once instead of inside a session's set-up.
    GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
    if (!dtls) {
      error = "GStreamer has no dtlsdec element";
      return;
    }
    gst_object_unref(dtls);
    GstElementFactory* factory = gst_element_factory_find("webrtcbin");
    if (!factory) {
      error = "GStreamer has no webrtcbin element";
      return;
    }
    gst_object_unref(factory);
    LOG_DEBUG(kLogTarget, "GStreamer {} initialised for WebRTC", gst_version_string());
  });
  if (!error.empty()) return fail(error);
  return Status{};
}

// Keeps the unreserved URI characters and writes every other byte as % and two hex digits. A ':'
// or '@' in a TURN user name or credential would otherwise move the boundaries of the URL built in
// apply_servers; "a:b@c" becomes "a%3Ab%40c".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Unsigned, so that a byte above 0x7F is formatted as two hex digits and not as a negative
    // number.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct ServerUrl {
  std::string scheme;
  std::string host_port;  // host (IPv6 in brackets) and ":port"
};

// "scheme:host[:port][?query]", as the server list writes them.
std::optional<ServerUrl> split_server_url(std::string_view url) {
  // With no colon, or with nothing before it, there is no scheme and the URL is refused.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ServerUrl out;
  for (char c : url.substr(0, colon)) {
    out.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  // Drops everything from '?' or '#' on: "TURN:[::1]?transport=udp" gives the scheme "turn" and
  // "[::1]" here. With neither present, find_first_of returns npos and substr keeps the whole.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::nullopt;
  std::string host_port(rest);
  const bool bracketed = host_port.front() == '[';
  const auto last_colon = host_port.rfind(':');
  // Colons inside IPv6 brackets do not separate a port, so a bracketed host has one only when
  // something follows the ']': "[::1]" gets DEFAULT_ICE_PORT, while "[::1]:5000" stays as it is.
  const bool has_port = bracketed ? host_port.back() != ']' : last_colon != std::string::npos;
  if (!has_port) host_port += fmt::format(":{}", DEFAULT_ICE_PORT);
  out.host_port = std::move(host_port);
  return out;
}

// The length alone picks the family: 4 bytes are IPv4 and 16 are IPv6, in network order, as
// interface_addresses produces them. Another length gives none, and configure_ice passes over that
// address.
std::optional<std::string> address_text(const std::vector<std::uint8_t>& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.size() == 4 && inet_ntop(AF_INET, address.data(), text.data(), text.size())) {
    return std::string(text.data());
  }
  if (address.size() == 16 && inet_ntop(AF_INET6, address.data(), text.data(), text.size())) {
    return std::string(text.data());
  }
  return std::nullopt;
}

// Empty for an element made without a factory. The factory and its name are both borrowed, so
// nothing is released here.
std::string factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return {};
  return gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
}

// Gives a DTLS decoder the peer's own certificate and leaves other elements alone. The current
// value is compared first because on_deep_element_added can meet one element more than once, by
// itself and inside a bin.
void set_pem_if_dtls(GstElement* element, const std::string& pem) {
  if (factory_name(element) != "dtlssrtpdec") return;
  gchar* current = nullptr;
  g_object_get(element, "pem", &current, nullptr);
  const bool same = current && pem == current;
  g_free(current);
  if (!same) g_object_set(element, "pem", pem.c_str(), nullptr);
}

// The DER of a PEM certificate.
std::optional<std::vector<std::uint8_t>> pem_to_der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return std::nullopt;
  // With a null output pointer i2d_X509 allocates the buffer itself, which then has to go back
  // through OPENSSL_free.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  X509_free(cert);
  if (size <= 0) return std::nullopt;
  std::vector<std::uint8_t> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

// None for Unspecified, which set_description turns into an error before it touches webrtcbin.
std::optional<GstWebRTCSDPType> gst_sdp_type(SdpType type) {
  switch (type) {
    case SdpType::Offer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Pranswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    case SdpType::Unspecified:
      break;
  }
  return std::nullopt;
}

PeerConnectionState peer_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
  }
  // Reached only for a value outside the enumerators above.
  return PeerConnectionState::Unspecified;
}

// A remote candidate whose address is an mDNS name ("....local").
bool is_mdns_candidate(std::string_view attribute) {
  // Four spaces are passed to reach the fifth field: in "1 1 udp 2122 abc.local 5000 typ host"
  // that is "abc.local". A string with fewer fields is not an mDNS candidate.
  std::size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    start = attribute.find(' ', start);
    if (start == std::string_view::npos) return false;
    ++start;
  }
  // When no space follows the address the count comes out huge, and substr cuts it at the end of
  // the string.
  std::string_view address = attribute.substr(start, attribute.find(' ', start) - start);
  // Longer than 6, so that the bare suffix ".local" does not count as a name.
  return address.size() > 6 && address.ends_with(".local");
}

// ---- channels

struct PeerCore;

using Inbound = std::variant<std::vector<std::uint8_t>, std::string>;

// The state of one data channel, shared by its wrappers and its signal handlers; the constructor
// takes over one reference to the GStreamer channel. The mutex guards the flags, the counters and
// the sending side of the inbound queue, since signals and coroutines reach them from different
// threads. The queue carries messages, and a string as its last item when too much was left
// unread.
struct ChannelCore {
  ChannelCore(GstWebRTCDataChannel* channel, asio::any_io_executor runtime_executor,
              asio::strand<asio::any_io_executor> peer_strand,
              std::shared_ptr<std::atomic<bool>> peer_verified)
      : gst(channel),
        runtime(std::move(runtime_executor)),
        strand(std::move(peer_strand)),
        verified(std::move(peer_verified)) {
    auto [tx, rx] = make_queue<Inbound>();
    inbound_tx.emplace(std::move(tx));
    inbound_rx.emplace(std::move(rx));
    auto [wtx, wrx] = make_watch<std::uint64_t>(0);
    wake_tx.emplace(std::move(wtx));
    wake_rx.emplace(std::move(wrx));
    auto [ctx, crx] = make_watch<bool>(false);
    closed_tx.emplace(std::move(ctx));
    closed_rx.emplace(std::move(crx));
  }
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;
  ~ChannelCore() {
    // webrtcbin may still hold the channel object, so the handlers are taken off before the
    // reference is given up. Disconnecting also frees the weak box of each.
    for (gulong id : handler_ids) g_signal_handler_disconnect(gst, id);
    gst_object_unref(gst);
  }

  // What the channel was made with; construct-only, so read once.
  void read_properties() {
    gchar* text = nullptr;
    gboolean is_ordered = TRUE;
    // -1 stands for a limit that is not set and leaves the optional empty.
    gint lifetime = -1;
    gint retransmits = -1;
    g_object_get(gst, "label", &text, "ordered", &is_ordered, "max-packet-lifetime", &lifetime,
                 "max-retransmits", &retransmits, nullptr);
    // Taken only after the properties have been fetched, so the mutex is not held during the call
    // into GObject.
    std::lock_guard guard(mutex);
    label = text ? text : "";
    g_free(text);
    ordered = is_ordered != FALSE;
    if (lifetime >= 0) max_lifetime = static_cast<std::uint16_t>(lifetime);
    if (retransmits >= 0) max_retransmits = static_cast<std::uint16_t>(retransmits);
  }

  // webrtcbin has no receive flow control: past the limit the read fails and the peer ends.
  void push(std::vector<std::uint8_t> message) {
    {
      // This runs on the thread that delivers the message, not through the strand, so messages
      // keep their order and the count is up to date before the next one comes.
      std::lock_guard guard(mutex);
      // The sender is gone after an overflow or a close, and a message that comes later is
      // dropped.
      if (!inbound_tx) return;
      // With 33554400 bytes queued of the 33554432 allowed, a message of 32 bytes is taken and one
      // of 33 is not. GstDetachedChannel::read takes the size off again.
      if (queued + message.size() <= kMaxQueuedInbound) {
        queued += message.size();
        inbound_tx->send(std::move(message));
        return;
      }
      // The error goes behind the messages already queued, so the reader gets those first;
      // resetting the sender then keeps anything more from following it.
      inbound_tx->send(
          fmt::format("WebRTC data channel {} has over {} bytes unread", label, kMaxQueuedInbound));
      inbound_tx.reset();
    }
    // Posted once the lock is released and not run here, because it starts the close of the whole
    // peer, which comes back to this channel.
    if (on_overflow) asio::post(strand, on_overflow);
  }

  void wake() {
    std::lock_guard guard(mutex);
    // The number itself means nothing; counting up makes each notice a new value of the watch.
    wake_tx->send(++wakes);
  }

  // May run more than once: on-close calls it, and PeerCore::close calls it again for channels
  // whose signal may not have come. Resetting inbound_tx ends the queue for the reader, and the
  // wake lets a waiting writer see close_seen.
  void mark_closed() {
    {
      std::lock_guard guard(mutex);
      close_seen = true;
      inbound_tx.reset();
      wake_tx->send(++wakes);
    }
    closed_tx->send(true);
  }

  void mark_open() {
    std::lock_guard guard(mutex);
    open_seen = true;
  }

  // Runs the open handler once the channel is open and the peer's certificate matched.
  void maybe_report_open() {
    DataChannel::OpenHandler handler;
    {
      std::lock_guard guard(mutex);
      // The channel opening, the handler being set and the certificate matching can come in
      // different orders, so this is called again as they happen. open_reported lets only the
      // first complete call through.
      if (!open_seen || open_reported || close_seen || !open_handler || !verified->load()) return;
      // Set before the handler starts, because the handler may call detach, which refuses a
      // channel without this flag.
      open_reported = true;
      handler = open_handler;
    }
    // Started on the runtime and not on the strand, so a slow handler does not hold up the peer's
    // events.
    spawn_task(runtime, handler());
  }

  bool closed() const {
    std::lock_guard guard(mutex);
    return close_seen;
  }

  // step is a plain function pointer and so cannot capture anything that would keep the core
  // alive. The queued work holds a weak pointer and is skipped when the core is gone.
  void post(void (*step)(ChannelCore&), const std::shared_ptr<ChannelCore>& self) {
    asio::post(strand, [weak = std::weak_ptr<ChannelCore>(self), step]() {
      if (auto strong = weak.lock()) step(*strong);
    });
  }

  GstWebRTCDataChannel* const gst;
  const asio::any_io_executor runtime;
  const asio::strand<asio::any_io_executor> strand;
  // Shared with the PeerCore, which sets it when the remote certificate has matched.
  const std::shared_ptr<std::atomic<bool>> verified;
  std::vector<gulong> handler_ids;
  std::function<void()> on_overflow;  // set before any signal is connected

  mutable std::mutex mutex;
  std::string label;
  bool ordered = true;
  std::optional<std::uint16_t> max_lifetime;
  std::optional<std::uint16_t> max_retransmits;
  bool open_seen = false;
  bool open_reported = false;
  bool close_seen = false;
  DataChannel::OpenHandler open_handler;
  std::size_t queued = 0;
  std::uint64_t wakes = 0;
  std::optional<QueueSender<Inbound>> inbound_tx;
  std::optional<QueueReceiver<Inbound>> inbound_rx;  // one reader at a time
  // Wakes waiting writers, either because the buffer has drained or because the channel has
  // closed.
  std::optional<WatchSender<std::uint64_t>> wake_tx;
  std::optional<WatchReceiver<std::uint64_t>> wake_rx;
  // Set to true by mark_closed and awaited by PeerCore::close.
  std::optional<WatchSender<bool>> closed_tx;
  std::optional<WatchReceiver<bool>> closed_rx;
};

void channel_on_open(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = unbox<ChannelCore>(data)) {
    // Posted so that an opening is handled in one sequence with the certificate check, which runs
    // on the same strand.
    core->post(
        [](ChannelCore& c) {
          c.mark_open();
          c.maybe_report_open();
        },
        core);
  }
}

void channel_on_close(GstWebRTCDataChannel*, gpointer data) {
  // Not posted: mark_closed takes its own lock, and readers and writers are released at once.
  if (auto core = unbox<ChannelCore>(data)) core->mark_closed();
}

void channel_on_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  if (auto core = unbox<ChannelCore>(data)) {
    LOG_DEBUG(kLogTarget, "WebRTC data channel {} error: {}", core->label,
              error && error->message ? error->message : "unknown");
  }
}

void channel_on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto core = unbox<ChannelCore>(data);
  if (!core) return;
  std::vector<std::uint8_t> message;
  // A null block of bytes is passed on as an empty message.
  if (bytes) {
    gsize size = 0;
    // The data is borrowed from the GBytes and may be null when the size is 0, so it is copied
    // before the callback returns.
    const auto* start = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    if (start) message.assign(start, start + size);
  }
  core->push(std::move(message));
}

void channel_on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto core = unbox<ChannelCore>(data);
  if (!core) return;
  std::vector<std::uint8_t> message;
  if (text) {
    // Text is queued as its bytes without the terminating zero, so a reader cannot tell it from a
    // binary message.
    const std::size_t size = std::strlen(text);
    message.assign(reinterpret_cast<const std::uint8_t*>(text),
                   reinterpret_cast<const std::uint8_t*>(text) + size);
  }
  core->push(std::move(message));
}

void channel_on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = unbox<ChannelCore>(data)) core->wake();
}

// Takes over the caller's reference to the channel. The callbacks get weak boxes made from the
// shared_ptr, which is why they are connected here and not in the constructor, where no shared_ptr
// exists yet.
std::shared_ptr<ChannelCore> make_channel_core(GstWebRTCDataChannel* channel,
                                               asio::any_io_executor runtime,
                                               asio::strand<asio::any_io_executor> strand,
                                               std::shared_ptr<std::atomic<bool>> verified,
                                               std::function<void()> on_overflow) {
  auto core = std::make_shared<ChannelCore>(channel, std::move(runtime), std::move(strand),
                                            std::move(verified));
  core->on_overflow = std::move(on_overflow);
  auto connect = [&](const char* signal, GCallback callback) {
    core->handler_ids.push_back(g_signal_connect_data(channel, signal, callback, weak_box(core),
                                                      delete_weak_box<ChannelCore>,
                                                      static_cast<GConnectFlags>(0)));
  };
  connect("on-open", G_CALLBACK(channel_on_open));
  connect("on-close", G_CALLBACK(channel_on_close));
  connect("on-error", G_CALLBACK(channel_on_error));
  connect("on-message-data", G_CALLBACK(channel_on_message_data));
  connect("on-message-string", G_CALLBACK(channel_on_message_string));
  connect("on-buffered-amount-low", G_CALLBACK(channel_on_buffered_low));
  // webrtcbin signals when the buffered amount falls to this threshold. The value travels through
  // varargs, so the constant must have the property's own type, guint64.
  g_object_set(channel, "buffered-amount-low-threshold", kBufferedLow, nullptr);
  return core;
}

// The message stream of an opened channel: read gives one whole message per call, and write waits
// for room and then sends one. It holds the core, so the channel stays referenced after the
// wrapper that detached it is gone.
class GstDetachedChannel : public DetachedDataChannel {
 public:
  explicit GstDetachedChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> window) override {
    std::optional<Inbound> item = co_await core_->inbound_rx->recv();
    // The queue has ended, because the channel closed or because the overflow error has already
    // been read; both give 0 bytes.
    if (!item) co_return std::size_t{0};
    if (auto* error = std::get_if<std::string>(&*item)) co_return fail(*error);
    const auto& message = std::get<std::vector<std::uint8_t>>(*item);
    {
      // The bytes count as read once they leave the queue, even when the window turns out to be
      // too small below.
      std::lock_guard guard(core_->mutex);
      core_->queued -= message.size();
    }
    // Messages are not delivered in parts, so one larger than the window is given up and reported.
    if (message.size() > window.size()) {
      co_return fail(fmt::format("WebRTC message of {} bytes is over the {} byte buffer",
                                 message.size(), window.size()));
    }
    // An empty vector's data pointer may be null, which memcpy must not be given.
    if (!message.empty()) std::memcpy(window.data(), message.data(), message.size());
    co_return message.size();
  }

  asio::awaitable<Status> write(std::vector<std::uint8_t> message) override {
    // A receiver of this call's own, since borrow_and_update changes it.
    WatchReceiver<std::uint64_t> wake = *core_->wake_rx;
    // The current wake is marked as seen before the channel is looked at. A close or drain between
    // the look and the wait is then a newer value, and changed returns at once. In the other order
    // that wake would be lost and the writer could wait for good.
    while (true) {
      (void)wake.borrow_and_update();
      if (core_->closed()) co_return fail("WebRTC data channel is closed");
      guint64 buffered = 0;
      g_object_get(core_->gst, "buffered-amount", &buffered, nullptr);
      // The amount is tested before the message is added: 1048576 bytes still pass and 1048577
      // wait, so the buffer can exceed the limit by the message being sent.
      if (buffered <= kMaxBuffered) break;
      if (auto changed = co_await wake.changed(); !changed) co_return changed;
    }
    // g_bytes_new copies the message. The reference made here is dropped below whether or not the
    // send worked.
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(core_->gst, bytes, &error);
    g_bytes_unref(bytes);
    if (!sent) co_return fail("WebRTC send failed: " + gerror_text(error));
    co_return Status{};
  }

 private:
  std::shared_ptr<ChannelCore> core_;
};

// The handle for a channel made by either side. Its properties were copied by read_properties, so
// the getters read the core and do not ask GStreamer.
class GstDataChannel : public DataChannel {
 public:
  explicit GstDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  std::string label() const override {
    std::lock_guard guard(core_->mutex);
    return core_->label;
  }
  bool ordered() const override {
    std::lock_guard guard(core_->mutex);
    return core_->ordered;
  }
  std::optional<std::uint16_t> max_packet_lifetime() const override {
    std::lock_guard guard(core_->mutex);
    return core_->max_lifetime;
  }
  std::optional<std::uint16_t> max_retransmits() const override {
    std::lock_guard guard(core_->mutex);
    return core_->max_retransmits;
  }
  void on_open(OpenHandler handler) override {
    {
      std::lock_guard guard(core_->mutex);
      core_->open_handler = std::move(handler);
    }
    // The channel may have opened already, so setting the handler has to trigger the check as
    // well.
    core_->post([](ChannelCore& c) { c.maybe_report_open(); }, core_);
  }
  asio::awaitable<Result<std::shared_ptr<DetachedDataChannel>>> detach() override {
    {
      std::lock_guard guard(core_->mutex);
      // open_reported also implies a matched certificate, so no stream is handed out before the
      // remote side has been verified.
      if (!core_->open_reported) co_return fail("data channel is not opened");
    }
    co_return std::shared_ptr<DetachedDataChannel>(std::make_shared<GstDetachedChannel>(core_));
  }
  asio::awaitable<Status> close() override {
    // Starts the close and returns; on-close tells when it is done.
    if (!core_->closed()) gst_webrtc_data_channel_close(core_->gst);
    co_return Status{};
  }

 private:
  std::shared_ptr<ChannelCore> core_;
};

// ---- peers

struct PeerCore : std::enable_shared_from_this<PeerCore> {
  // The strand puts the peer's events in one sequence: state reports, the certificate check,
  // gathering and transport changes. The mutex guards the handlers and flags that the wrapper and
  // coroutines also reach from other threads.
  explicit PeerCore(asio::any_io_executor executor)
      : runtime(executor), strand(asio::make_strand(executor)) {
    ++g_live_peers;
    auto [tx, rx] = make_watch<bool>(false);
    closed_tx.emplace(std::move(tx));
    closed_rx.emplace(std::move(rx));
  }
  PeerCore(const PeerCore&) = delete;
  PeerCore& operator=(const PeerCore&) = delete;
  ~PeerCore() {
    // The stopping thread in close may hold one more reference, in which case the pipeline is
    // freed there.
    if (pipeline) gst_object_unref(pipeline);
    --g_live_peers;
  }

  void post(void (*step)(PeerCore&)) {
    asio::post(strand, [weak = weak_from_this(), step]() {
      if (auto strong = weak.lock()) step(*strong);
    });
  }

  // On the strand.
  void report_state(PeerConnectionState state) {
    PeerConnection::StateHandler handler;
    {
      std::lock_guard guard(mutex);
      // A state equal to the last one is not reported again, and since reported starts at New, a
      // first New is not reported either. Nothing follows Closed, so events still queued when the
      // peer closes cannot bring it back.
      if (closed_reported || state == reported) return;
      reported = state;
      if (state == PeerConnectionState::Closed) closed_reported = true;
      handler = state_handler;
    }
    // Started after the lock is released, so the handler may call back into this peer.
    if (handler) spawn_task(runtime, handler(state));
  }

  // On the strand: the certificate the DTLS transport met against the remote fingerprint.
  Status check_remote_identity() {
    std::string expected_sdp;
    {
      std::lock_guard guard(mutex);
      expected_sdp = remote_sdp;
    }
    // Without a fingerprint in the remote description there is nothing to compare with, and the
    // peer is refused.
    auto expected = sdp_fingerprint(expected_sdp);
    if (!expected) return tl::unexpected(expected.error());
    GstWebRTCSCTPTransport* sctp = nullptr;
    // The certificate is reached through the SCTP transport and then the DTLS transport. Each
    // g_object_get of an object returns a new reference, given up once the next object has been
    // asked for. A missing link counts as a failure, so a peer that cannot be checked is not
    // accepted.
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return fail("no data-channel transport");
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    gst_object_unref(sctp);
    if (!dtls) return fail("no DTLS transport");
    gchar* pem = nullptr;
    g_object_get(dtls, "remote-certificate", &pem, nullptr);
    gst_object_unref(dtls);
    if (!pem) return fail("the peer presented no certificate");
    auto der = pem_to_der(pem);
    g_free(pem);
    if (!der) return fail("the peer's certificate is unreadable");
    return check_remote_certificate(*expected, *der);
  }

  void on_connection_state() {
    // close reports Closed itself at its end, so states met while the pipeline is taken down are
    // ignored.
    if (close_requested.load()) return;
    GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &raw, nullptr);
    const PeerConnectionState state = peer_state(raw);
    // Connected is held back until the certificate has been checked. After one success the check
    // is not repeated, and a later return to Connected is simply reported.
    if (state == PeerConnectionState::Connected && !verified->load()) {
      if (auto identity = check_remote_identity(); !identity) {
        LOG_WARN(kLogTarget, "WebRTC peer certificate rejected: {}", identity.error().text());
        // Reported before the close begins, because its final Closed shuts out every later state.
        report_state(PeerConnectionState::Failed);
        start_background_close();
        return;
      }
      // Stored before the channels are asked again, as maybe_report_open tests it. Channels that
      // opened before this point were waiting for it.
      verified->store(true);
      report_state(state);
      for (const auto& channel : live_channels()) channel->maybe_report_open();
      return;
    }
    report_state(state);
  }

  void on_gathering_state() {
    GstWebRTCICEGatheringState raw = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &raw, nullptr);
    if (raw != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    PeerConnection::CandidateHandler handler;
    {
      std::lock_guard guard(mutex);
      // Makes the end of gathering happen once. on_ice_candidate tests the same flag on the
      // strand, so no candidate follows the end mark.
      if (gathering_done) return;
      gathering_done = true;
      handler = candidate_handler;
    }
    set_transport_buffers();
    // An empty optional tells the handler that gathering is over.
    if (handler) spawn_task(runtime, handler(std::nullopt));
  }

  // 4 MiB each way; the kernel caps a plain request at net.core.rmem_max / wmem_max, which a
  // privileged process may pass without changing them for the machine.
  void set_transport_buffers() {
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    gst_object_unref(sctp);
    if (!dtls) return;
    GstWebRTCICETransport* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    gst_object_unref(dtls);
    if (!ice) return;
    g_object_set(ice, "receive-buffer-size", kIceBufferSize, "send-buffer-size", kIceBufferSize,
                 nullptr);
    // SO_RCVBUFFORCE and SO_SNDBUFFORCE pass the kernel's cap but need a privilege that effective
    // user 0 normally has. Their result is ignored, and the plain request above stands when they
    // are refused.
    if (geteuid() == 0 && agent) {
      GObject* stream = nullptr;
      g_object_get(ice, "stream", &stream, nullptr);
      guint stream_id = 0;
      if (stream) {
        g_object_get(stream, "stream-id", &stream_id, nullptr);
        g_object_unref(stream);
      }
      if (GPtrArray* sockets = nice_agent_get_sockets(agent, stream_id, 1)) {
        for (guint i = 0; i < sockets->len; ++i) {
          const int fd = g_socket_get_fd(G_SOCKET(g_ptr_array_index(sockets, i)));
          (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kIceBufferSize, sizeof kIceBufferSize);
          (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kIceBufferSize, sizeof kIceBufferSize);
        }
        g_ptr_array_unref(sockets);
      }
    }
    gst_object_unref(ice);
  }

  std::vector<std::shared_ptr<ChannelCore>> live_channels() {
    // Strong pointers are collected under the lock and returned, so a caller can use the channels
    // without holding it.
    std::vector<std::shared_ptr<ChannelCore>> out;
    std::lock_guard guard(mutex);
    for (const auto& weak : channels) {
      if (auto strong = weak.lock()) out.push_back(std::move(strong));
    }
    return out;
  }

  void add_channel(const std::shared_ptr<ChannelCore>& channel) {
    std::lock_guard guard(mutex);
    // Expired entries are swept on each addition, so a peer that opens and drops many channels
    // does not gather dead ones.
    std::erase_if(channels, [](const auto& weak) { return weak.expired(); });
    // Weak, so the peer does not keep a local channel alive; remote ones are held through
    // remote_channels.
    channels.push_back(channel);
  }

  // The data channel's DTLS and SCTP transports: a peer that ends its session (DTLS
  // close_notify, SCTP abort or shutdown) moves neither webrtcbin's connection state nor a
  // channel, so their own states end the peer here. On the strand.
  void watch_transports();
  void on_transport_state() {
    if (close_requested.load()) return;
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    GstWebRTCSCTPTransportState sctp_state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "state", &sctp_state, "transport", &dtls, nullptr);
    gst_object_unref(sctp);
    // Without a DTLS transport its state counts as new, and the SCTP state alone decides.
    GstWebRTCDTLSTransportState dtls_state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    if (dtls) {
      g_object_get(dtls, "state", &dtls_state, nullptr);
      gst_object_unref(dtls);
    }
    // A failure is reported as Failed before the close, while an orderly end gets only the Closed
    // that close reports.
    if (dtls_state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
      LOG_DEBUG(kLogTarget, "WebRTC DTLS transport failed");
      report_state(PeerConnectionState::Failed);
      start_background_close();
    } else if (dtls_state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ||
               sctp_state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) {
      LOG_DEBUG(kLogTarget, "WebRTC session ended by the remote side");
      start_background_close();
    }
  }

  void ensure_playing() {
    {
      // The flag is set under the lock but the state is changed outside it, since signal handlers
      // such as on_data_channel take the same mutex.
      std::lock_guard guard(mutex);
      if (playing) return;
      playing = true;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }

  void start_background_close();
  asio::awaitable<Status> close();

  const asio::any_io_executor runtime;
  const asio::strand<asio::any_io_executor> strand;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  NiceAgent* agent = nullptr;    // owned by webrtcbin's ICE object
  DtlsCertificate certificate;
  const std::shared_ptr<std::atomic<bool>> verified = std::make_shared<std::atomic<bool>>(false);
  // Set at the start of close and read without the lock: once true, new work is refused and late
  // events are ignored.
  std::atomic<bool> close_requested{false};

  std::mutex mutex;
  PeerConnection::StateHandler state_handler;
  PeerConnection::DataChannelHandler channel_handler;
  PeerConnection::CandidateHandler candidate_handler;
  std::string remote_sdp;
  std::vector<std::weak_ptr<ChannelCore>> channels;
  PeerConnectionState reported = PeerConnectionState::New;
  bool playing = false;
  // Tested and set under the mutex, so exactly one caller of close does the work.
  bool close_started = false;
  bool closed_reported = false;
  bool gathering_done = false;
  // Used on the strand only, so it needs no lock.
  bool transports_watched = false;
  // Remote channels live while the peer does, as the channels a stack hands out do.
  std::vector<std::shared_ptr<DataChannel>> remote_channels;
  std::optional<WatchSender<bool>> closed_tx;
  std::optional<WatchReceiver<bool>> closed_rx;
};

void on_transport_state_notify(GObject*, GParamSpec*, gpointer data) {
  // Serves both transports; the step reads both states again, so it does not matter which one has
  // changed.
  if (auto core = unbox<PeerCore>(data)) core->post([](PeerCore& c) { c.on_transport_state(); });
}

void PeerCore::watch_transports() {
  if (transports_watched) return;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  // When there is no transport yet, transports_watched stays false and the next description set
  // tries again.
  if (!sctp) return;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  transports_watched = true;
  auto self = shared_from_this();
  g_signal_connect_data(sctp, "notify::state", G_CALLBACK(on_transport_state_notify),
                        weak_box(self), delete_weak_box<PeerCore>, static_cast<GConnectFlags>(0));
  if (dtls) {
    g_signal_connect_data(dtls, "notify::state", G_CALLBACK(on_transport_state_notify),
                          weak_box(self), delete_weak_box<PeerCore>, static_cast<GConnectFlags>(0));
    gst_object_unref(dtls);
  }
  gst_object_unref(sctp);
  // A state may have changed before the handlers were connected, so the present states are looked
  // at once.
  on_transport_state();
}

// The core is a parameter, so the coroutine's frame keeps the peer alive until the close has
// finished, even when the last wrapper is gone.
asio::awaitable<void> close_in_background(std::shared_ptr<PeerCore> core) {
  auto closed = co_await core->close();
  if (!closed) LOG_DEBUG(kLogTarget, "WebRTC peer close failed: {}", closed.error().text());
}

// Can be called several times, by an overflow, a failed transport and the wrapper's destructor;
// close sorts out who does the work.
void PeerCore::start_background_close() {
  spawn_task(runtime, close_in_background(shared_from_this()));
}

asio::awaitable<Status> PeerCore::close() {
  bool first = false;
  WatchReceiver<bool> done = *closed_rx;
  {
    std::lock_guard guard(mutex);
    first = !close_started;
    close_started = true;
  }
  close_requested.store(true);
  if (!first) {
    // The watch keeps its last value, so a call made after the close has ended finds true and
    // returns at once.
    while (!done.borrow_and_update()) {
      if (auto changed = co_await done.changed(); !changed) break;
    }
    co_return Status{};
  }

  // These strong pointers hold the channels through the whole close, as mark_closed is called on
  // them near its end.
  const auto channels_now = live_channels();
  for (const auto& channel : channels_now) {
    if (!channel->closed()) gst_webrtc_data_channel_close(channel->gst);
  }
  // One deadline serves all channels: when the first takes 1.5 s, the second has 0.5 s left. The
  // loop ends at the first miss, since the channels after it would have no time either.
  const auto deadline = std::chrono::steady_clock::now() + kChannelCloseLimit;
  for (const auto& channel : channels_now) {
    auto [tx, rx] = make_queue<bool>();
    WatchReceiver<bool> channel_closed = *channel->closed_rx;
    // Both values are parameters and not captures. The lambda object dies at the end of each loop
    // pass, while the task may still be waiting after a timeout; parameters live on in the
    // coroutine's frame.
    auto wait_closed = [](WatchReceiver<bool> watch,
                          QueueSender<bool> out) -> asio::awaitable<void> {
      while (!watch.borrow_and_update()) {
        if (auto changed = co_await watch.changed(); !changed) break;
      }
      out.send(true);
    };
    spawn_task(runtime, wait_closed(std::move(channel_closed), std::move(tx)));
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s || !co_await recv_within(rx, left)) break;
  }

  // Going to NULL joins webrtcbin's streaming threads, so it gets a thread of its own.
  {
    auto [tx, rx] = make_queue<bool>();
    // The thread holds a reference of its own, so the pipeline outlives its use there even when
    // the wait below gives up and the PeerCore is destroyed. The queue brings the result back
    // without blocking a runtime thread.
    GstElement* held = GST_ELEMENT(gst_object_ref(pipeline));
    std::thread([held, out = std::move(tx)]() mutable {
      gst_element_set_state(held, GST_STATE_NULL);
      gst_object_unref(held);
      out.send(true);
    }).detach();
    // After a timeout the close goes on, and the detached thread finishes in its own time.
    if (!co_await recv_within(rx, kPromiseLimit)) {
      LOG_DEBUG(kLogTarget, "WebRTC pipeline did not stop within {} s", kPromiseLimit.count());
    }
  }
  // A stopped pipeline sends no more on-close signals, so channels that missed the deadline are
  // marked here; their readers and writers would otherwise go on waiting.
  for (const auto& channel : channels_now) channel->mark_closed();

  // webrtcbin reports nothing once stopped; the map and waiters need the closed state.
  asio::post(strand, [self = shared_from_this()]() {
    self->report_state(PeerConnectionState::Closed);
    // The handlers are dropped only after the Closed report, which still needs one of them.
    // Whatever they captured is released, including any reference back to the peer.
    std::lock_guard guard(self->mutex);
    self->state_handler = nullptr;
    self->channel_handler = nullptr;
    self->candidate_handler = nullptr;
    self->remote_channels.clear();
  });
  // Releases the later callers of close. The Closed report was queued before this but may not have
  // run yet.
  closed_tx->send(true);
  co_return Status{};
}

// ---- webrtcbin callbacks: each only posts to the peer's strand.

std::function<void()> overflow_closer(const std::shared_ptr<PeerCore>& core) {
  // Weak, because the channel stores this function and would otherwise keep the peer alive.
  return [weak = std::weak_ptr<PeerCore>(core)]() {
    if (auto strong = weak.lock()) {
      LOG_DEBUG(kLogTarget, "WebRTC peer closing: too much unread data");
      strong->start_background_close();
    }
  };
}

void on_connection_state_notify(GObject*, GParamSpec*, gpointer data) {
  if (auto core = unbox<PeerCore>(data)) core->post([](PeerCore& c) { c.on_connection_state(); });
}

void on_gathering_state_notify(GObject*, GParamSpec*, gpointer data) {
  if (auto core = unbox<PeerCore>(data)) core->post([](PeerCore& c) { c.on_gathering_state(); });
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto core = unbox<PeerCore>(data);
  if (!core || !candidate) return;
  std::string text = candidate;
  // IceCandidate carries the attribute without this prefix, and add_remote_candidate puts it back.
  if (text.starts_with("candidate:")) text.erase(0, std::strlen("candidate:"));
  if (text.empty()) return;
  asio::post(core->strand, [core, text = std::move(text)]() mutable {
    PeerConnection::CandidateHandler handler;
    {
      std::lock_guard guard(core->mutex);
      if (core->gathering_done) return;
      handler = core->candidate_handler;
    }
    if (handler) spawn_task(core->runtime, handler(IceCandidate{std::move(text)}));
  });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto core = unbox<PeerCore>(data);
  if (!core || !channel) return;
  // Connected here, before anything of the channel can be missed.
  auto channel_core =
      make_channel_core(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)), core->runtime,
                        core->strand, core->verified, overflow_closer(core));
  core->add_channel(channel_core);
  // The step holds the channel strongly: the peer's list is weak, so until a wrapper is stored
  // this is what keeps it alive.
  asio::post(core->strand, [core, channel_core]() {
    channel_core->read_properties();
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel_core->gst, "ready-state", &state, nullptr);
    // It may have opened before its on-open handler was connected.
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) channel_core->mark_open();
    PeerConnection::DataChannelHandler handler;
    {
      std::lock_guard guard(core->mutex);
      handler = core->channel_handler;
    }
    // With nobody to take the channel, it is refused by closing it.
    if (core->close_requested.load() || !handler) {
      gst_webrtc_data_channel_close(channel_core->gst);
      return;
    }
    // An opening seen above is not reported here, as no open handler can be set yet; on_open on
    // this wrapper triggers the report.
    auto wrapper = std::make_shared<GstDataChannel>(channel_core);
    {
      std::lock_guard guard(core->mutex);
      core->remote_channels.push_back(wrapper);
    }
    spawn_task(core->runtime, handler(std::move(wrapper)));
  });
}

// Works directly in the signal, on the thread that adds the element, so a DTLS decoder has the
// peer's certificate before that thread goes on. Posted to the strand, it could come after the
// handshake had begun.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto core = unbox<PeerCore>(data);
  if (!core) return;
  set_pem_if_dtls(element, core->certificate.pem);
  // A bin may arrive with children already inside, so they are looked at as well.
  if (GST_IS_BIN(element)) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      set_pem_if_dtls(GST_ELEMENT(g_value_get_object(&item)), core->certificate.pem);
      // Drops the reference to the element but keeps the value's type, ready for the next step.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
}

// A dropped message is the handler's to free.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  auto core = unbox<PeerCore>(data);
  // The handler drops every message, so none pile up on the bus; only errors are looked at.
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || !core) {
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  gst_message_unref(message);
  std::string text = gerror_text(error);
  asio::post(core->strand, [core, text = std::move(text)]() {
    // The data-channel encoder reports an error after every close.
    if (core->close_requested.load()) return;
    LOG_DEBUG(kLogTarget, "WebRTC pipeline error: {}", text);
    core->report_state(PeerConnectionState::Failed);
  });
  return GST_BUS_DROP;
}

// A weak notify: GObject calls it when the webrtcbin is disposed of, whoever held the last
// reference.
void on_webrtcbin_finalized(gpointer, GObject*) { --g_live_webrtcbins; }

// The handle that callers hold. It adds no state to the PeerCore it shares, so a background close
// can go on with the core after the handle is gone.
class GstPeerConnection : public PeerConnection {
 public:
  explicit GstPeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
  GstPeerConnection(const GstPeerConnection&) = delete;
  GstPeerConnection& operator=(const GstPeerConnection&) = delete;
  // The last reference closes the peer in the background.
  ~GstPeerConnection() override { core_->start_background_close(); }

  asio::awaitable<Status> close() override { co_return co_await core_->close(); }

  void on_peer_connection_state_change(StateHandler handler) override {
    std::lock_guard guard(core_->mutex);
    // Refused once the close has begun, because its last step clears the handlers and one set
    // after that would stay.
    if (!core_->close_started) core_->state_handler = std::move(handler);
  }
  void on_data_channel(DataChannelHandler handler) override {
    std::lock_guard guard(core_->mutex);
    if (!core_->close_started) core_->channel_handler = std::move(handler);
  }
  void on_ice_candidate(CandidateHandler handler) override {
    std::lock_guard guard(core_->mutex);
    core_->candidate_handler = std::move(handler);
  }

  asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label) override {
    if (core_->close_requested.load()) co_return fail("WebRTC peer connection is closed");
    GstWebRTCDataChannel* channel = nullptr;
    // The null argument is the options structure, so webrtcbin's defaults for order and
    // retransmission apply.
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
    if (!channel) co_return fail(fmt::format("WebRTC data channel {} was not created", label));
    // The action signal returns a reference that the core takes over. In on_data_channel the
    // channel is only lent, so it is referenced first there.
    auto channel_core = make_channel_core(channel, core_->runtime, core_->strand, core_->verified,
                                          overflow_closer(core_));
    channel_core->read_properties();
    core_->add_channel(channel_core);
    // Making a channel can be the first use of the peer; here and in the description calls the
    // pipeline is started when it is first needed.
    core_->ensure_playing();
    co_return std::shared_ptr<DataChannel>(std::make_shared<GstDataChannel>(channel_core));
  }

  asio::awaitable<Result<SessionDescription>> create_offer() override {
    co_return co_await create_description(true);
  }
  asio::awaitable<Result<SessionDescription>> create_answer() override {
    co_return co_await create_description(false);
  }

  asio::awaitable<Status> set_local_description(SessionDescription description) override {
    co_return co_await set_description(std::move(description), true);
  }
  asio::awaitable<Status> set_remote_description(SessionDescription description) override {
    // Copied before the description is moved away, and stored only when webrtcbin has taken it.
    // check_remote_identity reads the fingerprint from it.
    const std::string sdp = description.sdp;
    auto set = co_await set_description(std::move(description), false);
    if (set) {
      std::lock_guard guard(core_->mutex);
      core_->remote_sdp = sdp;
    }
    co_return set;
  }

  asio::awaitable<Status> add_remote_candidate(IceCandidate candidate) override {
    if (core_->close_requested.load()) co_return fail("WebRTC peer connection is closed");
    if (candidate.sdp_attribute.empty()) co_return fail("empty candidate");
    // Dropping the candidate counts as success, so the caller goes on with the others.
    if (is_mdns_candidate(candidate.sdp_attribute)) {
      LOG_DEBUG(kLogTarget, "Dropping remote mDNS candidate");
      co_return Status{};
    }
    const std::string line = "candidate:" + candidate.sdp_attribute;
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", 0u, line.c_str());
    co_return Status{};
  }

 private:
  // Offer and answer take one path and differ in the signal's name, the field of the reply and the
  // type returned.
  asio::awaitable<Result<SessionDescription>> create_description(bool offer) {
    if (core_->close_requested.load()) co_return fail("WebRTC peer connection is closed");
    core_->ensure_playing();
    const char* what = offer ? "create-offer" : "create-answer";
    Promise promise;
    g_signal_emit_by_name(core_->webrtc, what, nullptr, promise.get());
    auto reply = co_await promise.wait(what);
    if (!reply) co_return tl::unexpected(reply.error());
    if (!*reply) co_return fail(fmt::format("{} gave no description", what));
    // gst_structure_get gives a copy owned here, so it is freed on the failing path as well as
    // after the text has been made.
    GstWebRTCSessionDescription* made = nullptr;
    gst_structure_get(reply->get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &made, nullptr);
    if (!made || !made->sdp) {
      if (made) gst_webrtc_session_description_free(made);
      co_return fail(fmt::format("{} gave no description", what));
    }
    gchar* text = gst_sdp_message_as_text(made->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(made);
    // webrtcbin hashes the whole PEM, key included; the peer hashes the certificate's DER.
    sdp = rewrite_sdp_fingerprint(sdp, core_->certificate.fingerprint);
    co_return SessionDescription{offer ? SdpType::Offer : SdpType::Answer, std::move(sdp)};
  }

  // A null reply is a success here: webrtcbin gives a failure as an error field, which
  // Promise::wait has already turned into an error.
  asio::awaitable<Status> set_description(SessionDescription description, bool local) {
    if (core_->close_requested.load()) co_return fail("WebRTC peer connection is closed");
    auto type = gst_sdp_type(description.type);
    if (!type) co_return fail("the description has no type");
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK) {
      co_return fail("the description is not SDP");
    }
    // Takes over the parsed message, so the one free after the signal covers both.
    GstWebRTCSessionDescription* gst_description =
        gst_webrtc_session_description_new(*type, message);
    core_->ensure_playing();
    const char* what = local ? "set-local-description" : "set-remote-description";
    Promise promise;
    g_signal_emit_by_name(core_->webrtc, what, gst_description, promise.get());
    gst_webrtc_session_description_free(gst_description);
    auto reply = co_await promise.wait(what);
    if (!reply) co_return tl::unexpected(reply.error());
    // Setting a description may bring the transports into being, so this is when to start watching
    // them, on the strand.
    core_->post([](PeerCore& c) { c.watch_transports(); });
    co_return Status{};
  }

  std::shared_ptr<PeerCore> core_;
};

class GstWebRtcStack : public WebRtcStack {
 public:
  explicit GstWebRtcStack(GstStackOptions options) : options_(std::move(options)) {}

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      const PeerConnectionSettings& settings) override {
    auto runtime = webrtc_io_runtime();
    if (!runtime) return tl::unexpected(runtime.error());
    auto certificate = make_dtls_certificate();
    if (!certificate) return tl::unexpected(certificate.error());

    auto core = std::make_shared<PeerCore>(*runtime);
    core->certificate = std::move(*certificate);
    core->pipeline = gst_pipeline_new(nullptr);
    // gst_pipeline_new returns a floating reference; sinking it makes it the PeerCore's own, which
    // its destructor gives up.
    if (core->pipeline) gst_object_ref_sink(core->pipeline);
    core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!core->pipeline || !core->webrtc) {
      // Not in the pipeline yet, so it has to be released by hand; the pipeline goes with the
      // PeerCore.
      if (core->webrtc) gst_object_unref(core->webrtc);
      return fail("webrtcbin could not be made");
    }
    ++g_live_webrtcbins;
    g_object_weak_ref(G_OBJECT(core->webrtc), on_webrtcbin_finalized, nullptr);
    // The pipeline takes over the floating reference, and from here core->webrtc is borrowed.
    gst_bin_add(GST_BIN(core->pipeline), core->webrtc);

    g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (settings.ice_transport_policy == IceTransportPolicy::Relay) {
      g_object_set(core->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                   nullptr);
    }
    apply_servers(core->webrtc, settings.ice_servers);

    auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
      g_signal_connect_data(instance, signal, callback, weak_box(core), delete_weak_box<PeerCore>,
                            static_cast<GConnectFlags>(0));
    };
    // The handlers are connected before the first state change, so nothing that it or a later one
    // causes is missed.
    connect(core->pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added));
    connect(core->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state_notify));
    connect(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state_notify));
    connect(core->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate));
    connect(core->webrtc, "on-data-channel", G_CALLBACK(on_data_channel));
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
    gst_bus_set_sync_handler(bus, on_bus_message, weak_box(core), delete_weak_box_plain<PeerCore>);
    gst_object_unref(bus);

    if (gst_element_set_state(core->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      return fail("webrtcbin did not start");
    }
    configure_ice(*core, settings);
    LOG_DEBUG(kLogTarget, "WebRTC peer built on webrtcbin");
    return std::shared_ptr<PeerConnection>(std::make_shared<GstPeerConnection>(std::move(core)));
  }

  void set_congestion_control(bool enabled) override {
    // GStreamer's SCTP has no congestion switch; the value is kept only.
    congestion_control_.store(enabled);
  }

 private:
  static void apply_servers(GstElement* webrtc, const std::vector<IceServerEntry>& servers) {
    // Counts over all entries: stun-server is a single property, so the first STUN URL wins, while
    // each TURN URL is added. A URL that cannot be used is logged and passed over, and the rest
    // are still tried.
    bool have_stun = false;
    for (const IceServerEntry& entry : servers) {
      for (const std::string& url : entry.urls) {
        auto parts = split_server_url(url);
        if (!parts) {
          LOG_DEBUG(kLogTarget, "Dropping ICE server {}: unreadable", redact_userinfo(url));
          continue;
        }
        if (parts->scheme == "stun") {
          if (have_stun) {
            LOG_DEBUG(kLogTarget, "Dropping ICE server {}: one STUN server only", url);
            continue;
          }
          have_stun = true;
          const std::string stun = "stun://" + parts->host_port;
          g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
        } else if (parts->scheme == "turn" || parts->scheme == "turns") {
          const std::string turn =
              fmt::format("{}://{}:{}@{}", parts->scheme, percent_encode(entry.username),
                          percent_encode(entry.credential), parts->host_port);
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
          if (!added) {
            // Only the host and port are logged, as the full URL carries the credential.
            LOG_DEBUG(kLogTarget, "Dropping ICE server {}: not taken", parts->host_port);
          }
        } else if (parts->scheme == "stuns") {
          LOG_DEBUG(kLogTarget, "Skipping ICE server {}: stuns is not supported", url);
        } else {
          LOG_DEBUG(kLogTarget, "Dropping ICE server {}: unknown scheme", redact_userinfo(url));
        }
      }
    }
  }

  void configure_ice(PeerCore& core, const PeerConnectionSettings& settings) const {
    GstWebRTCICE* ice = nullptr;
    g_object_get(core.webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      if (settings.ice_max_binding_requests) {
        g_object_set(agent, "stun-max-retransmissions",
                     static_cast<guint>(*settings.ice_max_binding_requests), nullptr);
      }
    }
    std::size_t added = 0;
    if (options_.local_addresses) {
      for (const auto& address : options_.local_addresses()) {
        // Without a filter each address passes; a filter sees the raw bytes, before they are
        // turned into text.
        if (settings.ice_address_filter && !settings.ice_address_filter(address)) continue;
        auto text = address_text(address);
        if (!text) continue;
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", text->c_str(), &ok);
        if (ok) ++added;
      }
    }
    // With no address given, libnice would gather on every interface.
    if (added == 0 && agent) {
      LOG_DEBUG(kLogTarget, "No local address for ICE; host candidates off");
      g_object_set(agent, "force-relay", TRUE, nullptr);
    }
    core.agent = agent;  // webrtcbin's ICE object keeps it alive as long as the pipeline
    // g_object_get returned a reference of its own; the pointer kept in the core is borrowed.
    if (agent) g_object_unref(agent);
    gst_object_unref(ice);
  }

  GstStackOptions options_;
  std::atomic<bool> congestion_control_{true};
};

}  // namespace

// Lists the IPv4 and IPv6 addresses of interfaces that are up and not loopback. An empty result
// means that there are none or that the system call failed.
std::vector<std::vector<std::uint8_t>> interface_addresses() {
  std::vector<std::vector<std::uint8_t>> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs also lists interfaces without an address, whose ifa_addr is null.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The address is already in network order, so its 4 bytes are copied as they lie; IPv6 does
      // the same with 16.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      out.emplace_back(bytes, bytes + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      out.emplace_back(bytes, bytes + 16);
    }
  }
  freeifaddrs(list);
  return out;
}

Result<std::shared_ptr<WebRtcStack>> make_gst_webrtc_stack(GstStackOptions options) {
  // Must come first, as peers made by the stack use GStreamer without checking it again.
  if (auto ready = ensure_gstreamer(); !ready) return tl::unexpected(ready.error());
  return std::shared_ptr<WebRtcStack>(std::make_shared<GstWebRtcStack>(std::move(options)));
}

Result<std::shared_ptr<WebRtcStack>> builtin_webrtc_stack() {
  static std::mutex mutex;
  static std::shared_ptr<WebRtcStack> stack;
  // Held while the stack is made, so two first callers do not build two. A failure is not stored
  // here and the next call tries again, though ensure_gstreamer repeats its own recorded error.
  std::lock_guard guard(mutex);
  if (stack) return stack;
  auto made = make_gst_webrtc_stack();
  if (!made) return made;
  stack = *made;
  return stack;
}

std::size_t live_gst_peer_count() { return g_live_peers.load(); }
std::size_t live_webrtcbin_count() { return g_live_webrtcbins.load(); }

}  // namespace trov_common::webrtc

#pragma GCC diagnostic pop
