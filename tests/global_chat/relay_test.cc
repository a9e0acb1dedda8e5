// The subscriber relay: subscription and cursor rules on the chat state, and relays over real
// sockets of the server's channel with independent clients.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "src/global_chat/chat_requests.h"
#include "src/global_chat/commands.h"
#include "src/global_chat/history.h"
#include "src/global_chat/subscriptions.h"
#include "src/ipc/data/data_json.h"
#include "tests/global_chat/chat_server.h"

namespace corvend_remote::global_chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc::IpcConnection;
using ipc::msg::GlobalChat;
using testing::ChatServerTest;
using testing::ChatTest;
using Awaitable = asio::awaitable<void>;

constexpr char kAccount[] = "acc";

// The number in an id is the envelope's position in the order of appending, so an id that comes
// back from a relay shows where reading started: id_of(172) gives "id-172".
std::string id_of(int i) { return "id-" + std::to_string(i); }

// Only id, account and text vary; the other fields are constants, so two envelopes of one test can
// be told apart by their id alone.
Envelope make_envelope(std::string id, std::string account, std::string text = "hello") {
  return Envelope{std::move(id), std::move(account), "dev", std::move(text), 5, 0, std::nullopt};
}

// ASSERT for coroutine bodies, which cannot use a plain return.
#define CO_ASSERT(condition)                \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }

// Appends `n` envelopes of `account` to the locked state, ids continuing from `first`.
void append_many(std::string_view account, int first, int n) {
  // The guard lives until the function returns, so the n envelopes land next to each other in the
  // history. Nobody is notified here: tests that relay over sockets and need waiting relays to
  // wake call notify_chat_watchers() themselves.
  auto state = chat_state();
  for (int i = first; i < first + n; ++i) {
    // A fatal assertion in a helper leaves only the helper. The calling test is marked as failed
    // but runs on with fewer envelopes.
    ASSERT_TRUE(append_envelope(*state, make_envelope(id_of(i), std::string(account))));
  }
}

// The exact message a subscriber should receive for an envelope, built with the same encoder so
// that whole messages can be compared.
GlobalChat event_for(const Envelope& e) { return GlobalChat{"event", encode_chat_text(e)}; }

// ---- Decoding of subscribe values ----

struct SubscribeCase {
  const char* command;
  std::string value;
  // nullopt means that the value must be refused. Otherwise the fields are the account, the id to
  // start behind and the resume key, in that order.
  std::optional<SubscribeRequest> expected;
};

class SubscribeValueTest : public ::testing::TestWithParam<SubscribeCase> {};

TEST_P(SubscribeValueTest, DecodesOrRefuses) {
  EXPECT_EQ(decode_subscribe_request(GetParam().command, GetParam().value), GetParam().expected);
}

// Pairs on either side of a length limit: accounts and envelope ids pass at 128 characters and
// fail at 129, hosts pass at 256 and fail at 257.
const std::string k128(128, 'a');
const std::string k129(129, 'a');
const std::string k256(256, 'h');
const std::string k257(257, 'h');

// The JSON forms demand an array of exactly two or three elements. Space around the array is
// allowed, but an "x" behind it is not. An empty id is accepted and a null one refused in
// "subscribe-after", while "subscribe-peer" takes null for no id. The host limit applies before
// the prefix is added: 256 characters pass although "host:" makes the key 261 long.
INSTANTIATE_TEST_SUITE_P(
    Table, SubscribeValueTest,
    ::testing::Values(
        SubscribeCase{"subscribe", "acc", SubscribeRequest{"acc", {}, {}}},
        SubscribeCase{"subscribe", k128, SubscribeRequest{k128, {}, {}}},
        SubscribeCase{"subscribe", "", std::nullopt},
        SubscribeCase{"subscribe", k129, std::nullopt},
        // The plain form is raw text, not JSON.
        SubscribeCase{"subscribe", R"("acc")", SubscribeRequest{R"("acc")", {}, {}}},
        SubscribeCase{"subscribe-after", R"(["acc","x"])", SubscribeRequest{"acc", "x", {}}},
        SubscribeCase{"subscribe-after", R"( ["acc",""] )", SubscribeRequest{"acc", "", {}}},
        SubscribeCase{"subscribe-after", R"(["acc","x"]x)", std::nullopt},
        SubscribeCase{"subscribe-after", R"(["acc"])", std::nullopt},
        SubscribeCase{"subscribe-after", R"(["acc",null])", std::nullopt},
        SubscribeCase{"subscribe-after", R"({"a":"acc"})", std::nullopt},
        SubscribeCase{"subscribe-after", "[\"acc\",\"" + k129 + "\"]", std::nullopt},
        SubscribeCase{"subscribe-after", R"(["","x"])", std::nullopt},
        SubscribeCase{"subscribe-peer", R"(["acc","h",null])",
                      SubscribeRequest{"acc", {}, "host:h"}},
        SubscribeCase{"subscribe-peer", R"(["acc","h","x"])",
                      SubscribeRequest{"acc", "x", "host:h"}},
        SubscribeCase{"subscribe-peer", "[\"acc\",\"" + k256 + "\",null]",
                      SubscribeRequest{"acc", {}, "host:" + k256}},
        SubscribeCase{"subscribe-peer", "[\"acc\",\"" + k257 + "\",null]", std::nullopt},
        SubscribeCase{"subscribe-peer", R"(["acc","",null])", std::nullopt},
        SubscribeCase{"subscribe-peer", R"(["acc","h"])", std::nullopt},
        SubscribeCase{"subscribe-peer", R"(["acc","h",5])", std::nullopt},
        SubscribeCase{"subscribe-peer", "[\"acc\",\"h\",\"" + k129 + "\"]", std::nullopt},
        SubscribeCase{"subscribe-peer", R"(["acc","h",null,null])", std::nullopt}));

// ---- Cursor rules on the chat state ----

class SubscriptionTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    // Makes the account current, which has to follow the base set-up. Subscriptions to an account
    // that is not current are relayed nothing.
    turn_on(kAccount);
  }
  // Relays everything the subscription has not seen; returns the index of the first one.
  static std::optional<std::string> drain(ChatSubscription& sub) {
    std::optional<std::string> first;
    // Each call hands out one envelope and moves the cursor past it, so the loop ends with the
    // cursor at the end of the history. With nothing unseen, the result is nullopt.
    while (auto e = next_envelope_for_subscriber(sub)) {
      if (!first) first = e->id;
    }
    return first;
  }
};

TEST_F(SubscriptionTest, AResumeKeyReplaysTheWindowButNothingBeforeItsFirstRegistration) {
  // Both passes end with 300 envelopes. A returning key goes back at most 128 of them, to index
  // 300 - 128 = 172. In the second pass the key was first seen at 250, which is later than 172, so
  // the replay starts at 250 instead.
  for (const int first_registered_at : {0, 250}) {
    // The second pass needs an empty history again, or its ids would no longer match their
    // positions. Memory and stored history are both dropped before the account is turned on, since
    // turning it on can load what is stored.
    ResetChatStateForTesting();
    ASSERT_TRUE(delete_chat_history(kAccount));
    turn_on(kAccount);
    append_many(kAccount, 0, first_registered_at);
    {
      // The key is new here, so this subscription starts at the current end, index 0 or 250, and
      // sees just what is appended afterwards.
      ChatSubscription sub = register_chat_subscriber(kAccount, {}, {}, "host:h");
      append_many(kAccount, first_registered_at, 300 - first_registered_at);
      EXPECT_EQ(drain(sub), id_of(first_registered_at));
      unregister_chat_subscriber(sub);
    }
    // The first subscription read everything before it left. What this one gets is therefore a
    // replay owed to the key, not a backlog.
    ChatSubscription again = register_chat_subscriber(kAccount, {}, {}, "host:h");
    EXPECT_EQ(drain(again), id_of(first_registered_at == 0 ? 172 : 250));
    unregister_chat_subscriber(again);
    // Another key, or none, starts at the end.
    ChatSubscription other = register_chat_subscriber(kAccount, {}, {}, "host:g");
    EXPECT_EQ(drain(other), std::nullopt);
    unregister_chat_subscriber(other);
  }
}

TEST_F(SubscriptionTest, SubscribeAfterStartsBehindTheNamedEnvelope) {
  append_many(kAccount, 0, 20);
  ChatSubscription after = register_chat_subscriber(kAccount, {}, id_of(9), {});
  // The named envelope itself is not repeated: after id-9 comes id-10, and draining leaves the
  // cursor at 20, one past the last index.
  EXPECT_EQ(drain(after), id_of(10));
  EXPECT_EQ(after.cursor, 20u);
  // An id that is not in the history counts as the end, so the client gets no replay rather than a
  // full one.
  ChatSubscription unknown = register_chat_subscriber(kAccount, {}, "nope", {});
  EXPECT_EQ(drain(unknown), std::nullopt);
  // Not the current account: no search, and nothing relayed until it becomes current.
  ChatSubscription other = register_chat_subscriber("other", {}, id_of(9), {});
  // id-9 does exist in the loaded history, so a search would have given 10. The cursor of 20 shows
  // that none was made.
  EXPECT_EQ(other.cursor, 20u);
  EXPECT_EQ(chat_state()->device_counts.at(kAccount), 2u);
  unregister_chat_subscriber(after);
  unregister_chat_subscriber(unknown);
  unregister_chat_subscriber(other);
  // An account's entry disappears with its last subscriber instead of staying behind with a count
  // of zero.
  EXPECT_TRUE(chat_state()->device_counts.empty());
}

TEST_F(SubscriptionTest, ClearRestartsAtZeroAndASwitchAtTheLoadedEnd) {
  append_many(kAccount, 0, 5);
  ChatSubscription sub = register_chat_subscriber(kAccount, {}, {}, {});
  // The subscription's cursor stood at 5. Clearing empties the history, so an unchanged cursor
  // would lie beyond the single envelope appended next, and id-5 would never be relayed.
  EXPECT_EQ(handle_chat_command("clear", "").dump(), R"({"ok":true})");
  append_many(kAccount, 5, 1);
  EXPECT_EQ(drain(sub), id_of(5));
  // Another account with a loaded history: the loaded envelopes are not pushed again.
  append_many(kAccount, 6, 3);
  // The subscriber has not read ids 6 to 8 when the account changes. Coming back puts its cursor
  // at the end of the loaded history, so these three are skipped and id-9 is the next one it gets.
  EXPECT_EQ(handle_chat_command("account", "acc2").dump(), R"({"ok":true})");
  turn_on(kAccount);
  // Guards the check below: with an empty history, draining nothing would prove nothing.
  EXPECT_GT(chat_state()->history.size(), 0u);
  EXPECT_EQ(drain(sub), std::nullopt);
  append_many(kAccount, 9, 1);
  EXPECT_EQ(drain(sub), id_of(9));
  unregister_chat_subscriber(sub);
}

// ---- Relays over the real socket ----

class RelayTest : public ChatServerTest {
 protected:
  void SetUp() override {
    ChatServerTest::SetUp();
    turn_on(kAccount);
  }
};

TEST_F(RelayTest, RefusedSubscriptionsLeaveTheConnectionServing) {
  client([&](IpcConnection& c) -> Awaitable {
    for (auto [command, value] : std::vector<std::pair<std::string, std::string>>{
             {"subscribe", ""},
             {"subscribe", k129},
             {"subscribe-peer", R"(["acc","h"])"},
             {"subscribe-peer", "[\"acc\",\"" + k257 + "\",null]"},
             {"subscribe-after", R"(["acc","x"] 1)"}}) {
      // A refusal sends no answer, so the reply read next must belong to the account request. Had
      // a relay started, that request would have been swallowed as the frame that ends it, and no
      // such reply would come.
      co_await tell(c, command, value);
      const auto reply = co_await ask(c, "account", "acc");
      EXPECT_EQ(reply, (GlobalChat{"account", R"({"ok":true})"})) << command;
    }
  });
  EXPECT_TRUE(chat_state()->device_counts.empty());
}

TEST_F(RelayTest, EventsReachExactlyTheAccountsSubscribers) {
  run([&]() -> Awaitable {
    std::vector<IpcConnection> mine;
    for (const char* command : {"subscribe", "subscribe-peer", "subscribe-after"}) {
      auto c = co_await connect();
      // Three ways to reach the same account. The id "none" is unknown, so this subscriber also
      // starts at the end and waits for the same new event.
      const std::string value = std::string(command) == "subscribe"        ? "acc"
                                : std::string(command) == "subscribe-peer" ? R"(["acc","h",null])"
                                                                           : R"(["acc","none"])";
      co_await tell(*c, command, value);
      mine.push_back(std::move(*c));
    }
    auto theirs = co_await connect();
    co_await tell(*theirs, "subscribe", "other");
    // tell() does not wait for the server, so the counts are polled. A subscriber registered after
    // the message was sent would start behind it and miss the event.
    EXPECT_TRUE(eventually([] { return connected(kAccount) == 3 && connected("other") == 1; }));
    auto sender = co_await connect();
    const auto sent = co_await ask(*sender, "send", R"({"text":"hi"})");
    EXPECT_EQ(sent, (GlobalChat{"send", R"({"error":"","ok":true})"}));
    // Copied out in one statement so that the state is unlocked again before the coroutine
    // suspends. The relays need the same state to read the envelope.
    const Envelope appended = chat_state()->history.back();
    for (IpcConnection& c : mine) {
      const auto event = co_await receive(c);
      EXPECT_EQ(event, event_for(appended));
      EXPECT_TRUE(event && event->value.starts_with(kChatTextPrefix));
    }
    // Silence can only be shown by waiting, so a receive that times out counts as proof that the
    // other account's subscriber got nothing.
    EXPECT_EQ(co_await receive(*theirs, 200ms), std::nullopt);
    // A snapshot sees the three, then one fewer when one of them speaks.
    const auto before = co_await ask(*sender, "snapshot", "0");
    EXPECT_NE(before->value.find(R"("connected":3)"), std::string::npos) << before->value;
    // The first frame a subscriber sends ends its relay and is used up by that. The identical
    // request below is the second frame, arrives in ordinary request mode and gets an answer.
    co_await tell(mine[0], "snapshot", "0");
    EXPECT_EQ(co_await receive(mine[0], 200ms), std::nullopt);  // consumed, not answered
    EXPECT_TRUE(eventually([] { return connected(kAccount) == 2; }));
    const auto after = co_await ask(mine[0], "snapshot", "0");
    EXPECT_NE(after->value.find(R"("connected":2)"), std::string::npos) << after->value;
  });
  // The connections close when the coroutine ends, but the server notices this in its own time,
  // hence the polling.
  EXPECT_TRUE(eventually([] { return chat_state()->device_counts.empty(); }));
}

TEST_F(RelayTest, TheEndingFrameAndTheNextRequestInOneWriteAreBothRead) {
  // This envelope reveals whether "clear" was executed, as the history would then be empty at the
  // end. It is not relayed, because a plain subscription starts behind it.
  append_many(kAccount, 0, 1);
  client([&](IpcConnection& c) -> Awaitable {
    co_await tell(c, "subscribe", "acc");
    EXPECT_TRUE(eventually([] { return connected(kAccount) == 1; }));
    // The frames are encoded by hand because two separate tell() calls would write them one by
    // one. Each encode call appends to the same buffer.
    trov_common::bytes_codec::LengthPrefixCodec codec;
    trov_common::bytes_codec::ByteBuffer bytes(256);
    for (const char* command : {"clear", "account"}) {
      std::string json;
      ipc::append_data_json(json, ipc::Data(GlobalChat{command, "acc"}));
      CO_ASSERT(trov_common::bytes_codec::length_prefix_encode(codec, json, bytes));
    }
    // A partial write would cut a frame in two and leave the server waiting for its rest, so
    // anything but the full size stops the test.
    CO_ASSERT(::send(c.native_handle(), bytes.data(), bytes.size(), 0) ==
              static_cast<ssize_t>(bytes.size()));
    // "clear" ended the relay unexecuted; the account request is answered.
    const auto reply = co_await receive(c);
    EXPECT_EQ(reply, (GlobalChat{"account", R"({"ok":true})"}));
  });
  EXPECT_EQ(connected(kAccount), 0u);
  EXPECT_EQ(chat_state()->history.size(), 1u);
}

TEST_F(RelayTest, FilesSharedWhileNobodyListenedAnnounceToTheFirstSubscriber) {
  // No subscriber exists yet, so the file is queued directly. The announcement has to be created
  // when the subscription arrives.
  chat_state()->pending_files.push_back(Attachment{testing::kValidUuid, "f.txt", 12, "dev", 5});
  client([&](IpcConnection& c) -> Awaitable {
    co_await tell(c, "subscribe", "acc");
    const auto event = co_await receive(c);
    CO_ASSERT(event);
    // The event value is the chat text prefix followed by the encoded envelope, and the parser
    // takes only the second part.
    auto envelope = parse_envelope(event->value.substr(kChatTextPrefix.size()));
    CO_ASSERT(envelope);
    EXPECT_EQ(envelope->text, "Shared file: f.txt (12 bytes)");
    EXPECT_EQ(envelope->attachment->id, testing::kValidUuid);
    // The queue is emptied by the announcement, so a later subscriber does not cause the same file
    // to be announced again.
    EXPECT_TRUE(chat_state()->pending_files.empty());
  });
}

TEST_F(RelayTest, EverySubscriberGetsEachEnvelopeOnceInOrderUnderConcurrentAppends) {
  constexpr int kPerWorker = 150;
  constexpr int kSends = 30;
  // 2 * 150 envelopes from the threads and 30 from the socket make 330.
  constexpr int kTotal = 2 * kPerWorker + kSends;
  // Declared outside the coroutine because the comparison with the history happens after all
  // connections are gone.
  std::vector<std::vector<std::string>> got(4);
  run([&]() -> Awaitable {
    std::vector<IpcConnection> subs;
    for (int i = 0; i < 4; ++i) {
      auto c = co_await connect();
      co_await tell(*c, "subscribe", "acc");
      subs.push_back(std::move(*c));
    }
    auto other = co_await connect();
    co_await tell(*other, "subscribe", "other");
    // Every subscriber must be registered before the first append. One that came later would start
    // further on and could never reach the full count.
    EXPECT_TRUE(eventually([] { return connected(kAccount) == 4; }));
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([w] {
        for (int i = 0; i < kPerWorker; ++i) {
          {
            // The inner scope releases the state before the watchers are notified, so a woken
            // relay does not find it still locked by this thread.
            auto state = chat_state();
            append_envelope(
                *state, make_envelope("w" + std::to_string(w) + "-" + std::to_string(i), kAccount));
          }
          notify_chat_watchers();
        }
      });
    }
    auto sender = co_await connect();
    for (int i = 0; i < kSends; ++i) co_await ask(*sender, "send", R"({"text":"s"})");
    for (auto& t : workers) t.join();
    for (int s = 0; s < 4; ++s) {
      // A receive that times out ends the loop, so a lost envelope shows up as a shorter list
      // instead of a hang. An envelope that cannot be parsed is kept as "?" and spoils the
      // comparison.
      while (got[s].size() < kTotal) {
        auto event = co_await receive(subs[s]);
        if (!event) break;
        auto e = parse_envelope(event->value.substr(kChatTextPrefix.size()));
        got[s].push_back(e ? e->id : "?");
      }
    }
    EXPECT_EQ(co_await receive(*other, 100ms), std::nullopt);
  });
  std::vector<std::string> history;
  for (const Envelope& e : chat_state()->history) history.push_back(e.id);
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kTotal));
  // The history fixes the one valid order, however the three writers interleaved. Comparing whole
  // lists catches gaps, repeats and swaps together.
  for (const auto& ids : got) EXPECT_EQ(ids, history);
}

TEST_F(RelayTest, AStalledSubscriberStallsOnlyItselfAndCatchesUpInOrder) {
  constexpr int kEnvelopes = 120;
  // 120 texts of 4000 characters are 480,000 bytes, none of which the stalled client reads until
  // the others have been served.
  const std::string text(4000, 'x');
  run([&]() -> Awaitable {
    auto stalled = co_await connect();
    const int small = 4096;
    ::setsockopt(stalled->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    co_await tell(*stalled, "subscribe", "acc");
    auto reader = co_await connect();
    co_await tell(*reader, "subscribe", "acc");
    EXPECT_TRUE(eventually([] { return connected(kAccount) == 2; }));
    {
      // All envelopes are appended under one lock and followed by a single notification, so a
      // relay has to send everything up to the end per wake-up, not one envelope.
      auto state = chat_state();
      for (int i = 0; i < kEnvelopes; ++i) {
        append_envelope(*state, make_envelope(id_of(i), kAccount, text));
      }
    }
    notify_chat_watchers();
    // The second subscriber receives all 120 while the first reads nothing, which shows that each
    // relay advances its own cursor.
    for (int i = 0; i < kEnvelopes; ++i) {
      auto event = co_await receive(*reader);
      CO_ASSERT(event);
    }
    // The server still answers others while the stalled relay's send is blocked.
    auto third = co_await connect();
    const auto reply = co_await ask(*third, "account", "acc");
    EXPECT_EQ(reply, (GlobalChat{"account", R"({"ok":true})"}));
    // Reading again, it gets everything from its cursor, in order.
    for (int i = 0; i < kEnvelopes; ++i) {
      auto event = co_await receive(*stalled);
      CO_ASSERT(event);
      auto e = parse_envelope(event->value.substr(kChatTextPrefix.size()));
      CO_ASSERT(e);
      EXPECT_EQ(e->id, id_of(i));
    }
  });
}

TEST_F(RelayTest, ClosingInsideABlockedSendEndsTheRelay) {
  const std::string text(4000, 'x');
  run([&]() -> Awaitable {
    auto stalled = co_await connect();
    const int small = 4096;
    ::setsockopt(stalled->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    co_await tell(*stalled, "subscribe", "acc");
    EXPECT_TRUE(eventually([] { return connected(kAccount) == 1; }));
    {
      auto state = chat_state();
      // 200 texts of 4000 characters make 800,000 bytes, and this client reads none of them.
      for (int i = 0; i < 200; ++i) {
        append_envelope(*state, make_envelope(id_of(i), kAccount, text));
      }
    }
    notify_chat_watchers();
    // Gives the relay time to run into the blocked send, so that the close below hits it there and
    // not while it waits for new envelopes.
    asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    stalled.reset();
  });
  EXPECT_TRUE(eventually([] { return connected(kAccount) == 0; }));
}

}  // namespace
}  // namespace corvend_remote::global_chat
