/*
 * Serves chat requests that arrive over an IPC connection. handle_global_chat_request sorts them
 * by command: a subscription is registered and relayed until the client sends something or the
 * relay ends, an attachment command runs under a permit, and the others are answered in place. All
 * but subscriptions end in one reply under the same command name. The slot wait and the warning
 * throttle are atomics shared by all requests, so tests can replace them while requests run.
 */
#include "src/global_chat/chat_requests.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/log/log_throttle.h"
#include "src/global_chat/attachment_workers.h"
#include "src/global_chat/attachments/offers.h"
#include "src/global_chat/attachments/records.h"
#include "src/global_chat/commands.h"
#include "src/global_chat/local_attachments.h"

namespace corvend_remote::global_chat {
namespace {

namespace asio = boost::asio;
using trov_common::json::BufferedValue;

constexpr char kLogTarget[] = "corvend_remote::global_chat";
constexpr std::array<std::string_view, 3> kSubscribeCommands = {"subscribe", "subscribe-peer",
                                                                "subscribe-after"};
constexpr std::array<std::string_view, 3> kAttachmentCommands = {"files", "attachment",
                                                                 "attachment-local"};

// The parameter type fixes the list length at three, so a fourth command in either list means
// changing this signature too.
bool one_of(std::string_view command, const std::array<std::string_view, 3>& names) noexcept {
  for (std::string_view name : names) {
    if (command == name) return true;
  }
  return false;
}

// A plain nanosecond count, loaded when a request starts to wait; a later change does not affect a
// wait already begun.
std::atomic<std::int64_t> g_slot_wait_ns{std::chrono::nanoseconds(kAttachmentSlotWait).count()};

constexpr std::chrono::seconds kTransferHubWarningInterval{10};

// The throttle of the "files" warning with the clock it is ticked at; replaced whole, so a
// test's clock comes with the throttle it belongs to.
struct TransferHubThrottle {
  trov_common::log::LogThrottle throttle{kTransferHubWarningInterval};
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

// The object behind this pointer is not deleted even when replaced, so a request may go on using
// what it loaded without a lock.
std::atomic<TransferHubThrottle*> g_transfer_hub_throttle{new TransferHubThrottle()};

// `command` is a reference held across suspensions, so the caller's string must outlive the whole
// run. handle_global_chat_request ensures this by awaiting the call at once.
asio::awaitable<trov_common::json::JsonValue> run_attachment_command(const std::string& command,
                                                                     std::string value) {
  std::optional<AttachmentPermit> permit;
  // "attachment" takes a free slot or gives up immediately, while "files" and "attachment-local"
  // wait up to the configured time for one.
  if (command == "attachment") {
    permit = try_take_attachment_permit();
  } else {
    permit = co_await take_attachment_permit(std::chrono::nanoseconds(g_slot_wait_ns.load()));
  }
  if (!permit) co_return attachments::attachment_error_reply(kBusy);
  // The permit moves along with the work, so this frame no longer decides when the slot is
  // released.
  co_return co_await run_attachment_request_blocking(command, std::move(value), std::move(*permit));
}

void warn_unless_confirmed(const trov_common::json::JsonValue& reply) {
  const bool* ok = reply["ok"].as_bool();
  // Only a boolean true counts as confirmed; a missing or non-boolean "ok" is treated as a
  // failure.
  if (ok && *ok) return;
  const std::string* code = reply["code"].as_string();
  // Loaded once, so the throttle and its clock come from the same object even if a test swaps it
  // in between.
  TransferHubThrottle& site = *g_transfer_hub_throttle.load();
  const auto tick = trov_common::log::log_throttle_tick(
      site.throttle, site.now ? site.now() : std::chrono::steady_clock::now());
  if (!tick.report) return;
  LOG_WARN(
      kLogTarget, "{}",
      trov_common::log::throttled_message(std::string("Transfer hub file registration failed: ") +
                                              (code ? *code : std::string("unconfirmed")),
                                          tick.count));
}

// Awaitables that await one another share one cancellation state in Asio, so this nested call sees
// a cancel aimed at relay_events.
asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none;
}

// Completes on the first thing the client sends; that frame is dropped, bytes after it stay
// buffered for the connection loop.
asio::awaitable<void> await_client_input(ipc::IpcConnection& connection) {
  // By default a cancelled coroutine throws at its next co_await. Turning that off lets the losing
  // side of the || end by a normal return.
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await ipc::ipc_next(connection);
}

asio::awaitable<void> relay_events(ipc::IpcConnection& connection, ChatSubscription& sub) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // With throwing turned off, the loop has to look for a cancel itself, including on rounds that
    // skip an envelope without suspending.
    if (co_await cancelled()) co_return;
    std::optional<Envelope> envelope = next_envelope_for_subscriber(sub);
    // Waits only once nothing is pending, then asks again, as the wake-up itself carries no
    // envelope. A false from changed() ends the relay.
    if (!envelope) {
      if (!co_await sub.watch.changed()) co_return;
      continue;
    }
    // Checked per envelope because the current account can change while the subscription is open.
    // A mismatch drops that envelope but keeps the relay going.
    if (envelope->account_id != sub.account || !is_current_chat_account(sub.account)) continue;
    // Encoded and sent with the chat lock released; a send cut short by the client's input
    // leaves the rest of the frame buffered for the next reply.
    const ipc::Data event(ipc::msg::GlobalChat{"event", encode_chat_text(*envelope)});
    const auto sent = co_await ipc::ipc_send(connection, event);
    // Returning here also ends the pending read, through the || in serve_chat_subscription.
    if (!sent) co_return;
  }
}

}  // namespace

bool is_chat_subscribe_command(std::string_view command) noexcept {
  return one_of(command, kSubscribeCommands);
}

bool is_chat_attachment_command(std::string_view command) noexcept {
  return one_of(command, kAttachmentCommands);
}

asio::awaitable<void> serve_chat_subscription(ipc::IpcConnection& connection,
                                              ChatSubscription& subscription) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first cancels the other: the read is started once, not per envelope.
  co_await (await_client_input(connection) || relay_events(connection, subscription));
}

asio::awaitable<void> handle_global_chat_request(ipc::IpcConnection& connection,
                                                 ipc::msg::GlobalChat request) {
  if (is_chat_subscribe_command(request.command)) {
    auto subscribe = decode_subscribe_request(request.command, request.value);
    // A subscribe request that cannot be decoded ends without a reply.
    if (!subscribe) co_return;
    // Must stay in this frame until the relay has ended, since serve_chat_subscription works on a
    // reference to what it holds.
    ChatSubscriptionGuard subscription(register_chat_subscriber(
        subscribe->account, std::nullopt, subscribe->after_id, subscribe->cursor_key));
    co_await serve_chat_subscription(connection, *subscription);
    co_return;
  }
  std::string value;
  if (is_chat_attachment_command(request.command)) {
    // Only the value is moved; the command is still needed for the comparison below and for the
    // reply.
    const auto reply = co_await run_attachment_command(request.command, std::move(request.value));
    if (request.command == "files") warn_unless_confirmed(reply);
    value = reply.dump();
  } else {
    value = handle_chat_command(request.command, request.value).dump();
  }
  ipc::msg::GlobalChat reply{std::move(request.command), std::move(value)};
  // A failed send is only traced, and the caller learns nothing of it.
  if (auto sent = co_await ipc::ipc_send(connection, ipc::Data(std::move(reply))); !sent) {
    LOG_TRACE(kLogTarget, "Chat IPC response failed: {}", sent.error().message);
  }
}

void ResetTransferHubThrottleForTesting(
    std::function<std::chrono::steady_clock::time_point()> now) {
  auto* fresh = new TransferHubThrottle();
  // The clock is set before the exchange below publishes the object, so no request can see it half
  // prepared.
  fresh->now = std::move(now);
  // Replaced ones are kept: a request still running may be ticking one.
  static auto* retired = new std::vector<std::unique_ptr<TransferHubThrottle>>();
  retired->emplace_back(g_transfer_hub_throttle.exchange(fresh));
}

void SetAttachmentSlotWaitForTesting(std::chrono::nanoseconds wait) {
  g_slot_wait_ns.store(wait.count());
}

}  // namespace corvend_remote::global_chat
