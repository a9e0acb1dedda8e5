/*
 * Drives handle_chat_command with a command name and a raw string value, and checks both the JSON
 * reply and what changed in the chat state. A table of cases compares whole replies as text; the
 * tests after it follow the effects on history, file, cursors and watch. chat_with prepares the
 * state that the commands then act on. It fills the history directly, so its messages are neither
 * written to disk nor marked as seen.
 */
#include "src/global_chat/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "src/global_chat/chat_watch.h"
#include "src/global_chat/envelope.h"
#include "tests/global_chat/chat_test_env.h"

namespace corvend_remote::global_chat {
namespace {

using testing::ChatTest;
using testing::kNowMs;
using testing::kValidUuid;

constexpr char kAccount[] = "acc";

// Chat on for "acc" (built-in servers), with `messages` envelopes m0, m1, ... in the history.
void chat_with(int messages, bool subscribed) {
  // Loading comes first because a change of account replaces the history. Messages added before it
  // would be lost.
  load_chat_history(*chat_state(), kAccount);
  LockedChatState state = chat_state();
  for (int i = 0; i < messages; ++i) {
    state->history.push_back(
        Envelope{"m" + std::to_string(i), kAccount, "s", "t", 1, 0, std::nullopt});
  }
  // A count of one for the account is what lets "send" get past its check for connected devices.
  if (subscribed) state->device_counts[kAccount] = 1;
}

struct CommandCase {
  const char* label;
  // A function and not a ready state, because it has to run after SetUp has cleared everything.
  std::function<void()> state;
  const char* command;
  std::string value;
  std::string reply;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

class ChatCommandTest : public ChatTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ChatCommandTest, RepliesWithSortedCompactJson) {
  use_builtin_servers();
  GetParam().state();
  // The reply is compared as text, so an extra key, a missing key or another key order fails the
  // case.
  EXPECT_EQ(handle_chat_command(GetParam().command, GetParam().value).dump(), GetParam().reply);
}

const auto kOff = [] {};
const auto kOn = [] { chat_with(0, false); };
const auto kSubscribed = [] { chat_with(0, true); };
// The middle piece is the UTF-8 form of an en dash. It needs an ordinary literal, since raw
// strings ignore escapes, and it must end before "4096", whose digits would otherwise be read as
// part of the hex escape.
const std::string kRefused = R"({"error":"Sign in and enter 1)"
                             "\xe2\x80\x93"
                             R"(4096 bytes of text","ok":false})";
const std::string kSnapshotEmpty =
    R"({"connected":0,"error":"","messages":[],"subscribers":[],"total":0,"waiting_files":[]})";

// The cases also fix the order of checks in "send": with nobody subscribed, even text that is not
// JSON gets the answer about connected devices. A missing account_id is accepted, but a number
// never matches the current account. 4097 bytes is one over the limit. "receive" asks for a retry
// while the chat is off; once it is on, text without the prefix is still answered with ok.
INSTANTIATE_TEST_SUITE_P(
    Commands, ChatCommandTest,
    ::testing::Values(
        CommandCase{"SendSent", kSubscribed, "send", R"({"text":"hi"})",
                    R"({"error":"","ok":true})"},
        CommandCase{"SendWithMatchingAccount", kSubscribed, "send",
                    R"({"text":"hi","account_id":"acc"})", R"({"error":"","ok":true})"},
        CommandCase{"SendNobodySubscribed", kOn, "send", R"({"text":"hi"})",
                    R"({"error":"No connected chat devices","ok":false})"},
        CommandCase{"SendOtherAccount", kSubscribed, "send", R"({"text":"hi","account_id":"b"})",
                    R"({"error":"Chat account changed","ok":false})"},
        CommandCase{"SendNumericAccount", kSubscribed, "send", R"({"text":"hi","account_id":5})",
                    R"({"error":"Chat account changed","ok":false})"},
        CommandCase{"SendLastRepeatedKeyWins", kSubscribed, "send",
                    R"({"text":"hi","account_id":"b","account_id":"acc"})",
                    R"({"error":"","ok":true})"},
        CommandCase{"SendBlank", kSubscribed, "send", R"({"text":" \t "})", kRefused},
        CommandCase{"SendTooLong", kSubscribed, "send",
                    R"({"text":")" + std::string(4097, 'x') + R"("})", kRefused},
        CommandCase{"SendNotJson", kSubscribed, "send", "hi", kRefused},
        CommandCase{"SendNotJsonNobodySubscribed", kOn, "send", "hi",
                    R"({"error":"No connected chat devices","ok":false})"},
        CommandCase{"SendTooDeep", kSubscribed, "send",
                    std::string(129, '[') + std::string(129, ']'), kRefused},
        CommandCase{"SendChatOff", kOff, "send", R"({"text":"hi"})",
                    R"({"error":"No connected chat devices","ok":false})"},
        CommandCase{"ClearOff", kOff, "clear", "", R"({"ok":false})"},
        CommandCase{"ClearOn", kOn, "clear", "x", R"({"ok":true})"},
        CommandCase{"AccountPlain", kOff, "account", "acc", R"({"ok":true})"},
        CommandCase{"ReceiveOff", kOff, "receive", "x", R"({"ok":false,"retry":true})"},
        CommandCase{"ReceiveNoPrefix", kOn, "receive", "x", R"({"ok":true})"},
        CommandCase{"SnapshotEmpty", kOn, "snapshot", "", kSnapshotEmpty},
        CommandCase{"SnapshotOff", kOff, "snapshot", "5", kSnapshotEmpty},
        CommandCase{"SnapshotMessage",
                    [] {
                      chat_with(0, true);
                      LockedChatState state = chat_state();
                      state->history.push_back(Envelope{"m", kAccount, "s", "t", 9, 2,
                                                        Attachment{kValidUuid, "f", 3, "d", 4}});
                      state->pending_files.push_back(Attachment{kValidUuid, "p1", 1, "d", 0});
                      // Added after p1 but listed before it in the reply: waiting files are
                      // reported newest first.
                      state->pending_files.push_back(Attachment{kValidUuid, "p2", 1, "d", 0});
                      state->subscriber_pairs[{kAccount, "h"}] = 1;
                      // Belongs to another account, so the snapshot must leave "o" out of its
                      // subscribers.
                      state->subscriber_pairs[{"other", "o"}] = 1;
                      state->last_error = "Unable to save local chat history";
                    },
                    "snapshot", "",
                    R"({"connected":1,"error":"Unable to save local chat history","messages":[)"
                    R"({"account_id":"acc","attachment":{"id":")" +
                        std::string(kValidUuid) +
                        R"(","modified_ms":4,"name":"f","size":3,"source":"d"},"hops":2,)"
                        R"("id":"m","sender":"s","text":"t","timestamp":9}],)"
                        R"("subscribers":["h"],"total":1,"waiting_files":["p2","p1"]})"},
        CommandCase{"IncomingFiles",
                    [] {
                      chat_with(0, false);
                      chat_state()->incoming_files.push_back({"e1", "a.txt", 77});
                    },
                    "incoming-files", "acc",
                    R"({"files":[{"id":"e1","name":"a.txt","received_ms":77}]})"},
        CommandCase{"IncomingFilesOtherAccount",
                    [] {
                      // The current account is "acc" while the request names "bob", so the entry
                      // below must not be handed out.
                      chat_with(0, false);
                      chat_state()->incoming_files.push_back({"e1", "a.txt", 77});
                    },
                    "incoming-files", "bob", R"({"files":[]})"},
        CommandCase{"IncomingFilesEmptyWhileOff", kOff, "incoming-files", "", R"({"files":[]})"},
        CommandCase{"Unsupported", kOn, "nope", "",
                    R"({"error":"Unsupported chat request","ok":false})"},
        CommandCase{"CommandCaseMatters", kSubscribed, "Send", R"({"text":"hi"})",
                    R"({"error":"Unsupported chat request","ok":false})"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

class ChatCommandEffectTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    use_builtin_servers();
  }
  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const Envelope& e : chat_state()->history) out.push_back(e.id);
    return out;
  }
};

TEST_F(ChatCommandEffectTest, SendAppendsOneEnvelopeAndRaisesTheWatch) {
  set_device_id("device-7");
  chat_with(0, true);
  // Subscribed after the state is prepared, so a change seen below comes from the send.
  ChatWatchReceiver receiver = chat_watch_sender().subscribe();
  handle_chat_command("send", R"({"text":"hello"})");
  EXPECT_TRUE(receiver.has_changed());
  LockedChatState state = chat_state();
  ASSERT_EQ(state->history.size(), 1u);
  const Envelope& e = state->history[0];
  EXPECT_EQ(e.text, "hello");
  EXPECT_EQ(e.sender, "device-7");
  EXPECT_EQ(e.account_id, kAccount);
  EXPECT_EQ(e.hops, 0);
  EXPECT_EQ(e.timestamp, kNowMs);
  EXPECT_EQ(e.id.size(), 36u);
  // A UUID in text form has 36 characters, and the one at index 14 is its version digit; 4 marks a
  // random UUID.
  EXPECT_EQ(e.id[14], '4');
}

TEST_F(ChatCommandEffectTest, SendWithoutADeviceIdSignsAsThisDevice) {
  // No source yields an id, so the record keeps an empty one.
  trov_common::config::SetDeviceIdSourcesForTesting(
      [] {
        // Both sources fail, so no id can be made up from a network address or a host name, and
        // the sender falls back to a fixed text.
        return trov_common::Result<std::vector<trov_common::platform::LinkLayerAddress>>(
            trov_common::fail("no interfaces"));
      },
      [] { return trov_common::Result<std::string>(trov_common::fail("no host name")); });
  chat_with(0, true);
  handle_chat_command("send", R"({"text":"hello"})");
  EXPECT_EQ(chat_state()->history.at(0).sender, "This device");
  // Empty functions bring the normal sources back. ChatTest::TearDown does not do this itself.
  trov_common::config::SetDeviceIdSourcesForTesting({}, {});
}

TEST_F(ChatCommandEffectTest, SnapshotLimitIsClampedAndDefaulted) {
  // More messages than the upper limit of 10000, so that the cap can be seen.
  chat_with(20005, false);
  // Numbers are clamped to 128 at the bottom and 10000 at the top, and what does not parse counts
  // as 128. One leading plus is allowed, but spaces are not. The largest 64-bit value still parses
  // and is capped at 10000; the next one overflows and so falls back to 128.
  struct Case {
    const char* value;
    std::size_t count;
  } cases[] = {{"5", 128},
               {"128", 128},
               {"+500", 500},
               {"500", 500},
               {"20000", 10000},
               {"", 128},
               {"abc", 128},
               {"-5", 128},
               {" 500", 128},
               {"500 ", 128},
               {"++500", 128},
               {"18446744073709551615", 10000},
               {"18446744073709551616", 128}};
  for (const Case& c : cases) {
    const auto reply = handle_chat_command("snapshot", c.value);
    ASSERT_NE(reply["messages"].as_array(), nullptr);
    const auto& messages = *reply["messages"].as_array();
    EXPECT_EQ(messages.size(), c.count) << c.value;
    // The limit keeps the newest messages: with 500 the reply runs from m19505 to m20004.
    EXPECT_EQ(*messages.back()["id"].as_string(), "m20004") << c.value;
  }
  // The total counts the whole history, not just the messages returned.
  EXPECT_EQ(
      handle_chat_command("snapshot", "").dump().find(R"("total":20005)") != std::string::npos,
      true);
}

TEST_F(ChatCommandEffectTest, AccountAcceptsOnlyTheBuiltInApiServer) {
  const std::string api(trov_common::config::builtin_api_server());
  // JSON that is not an object, such as "[1]", is taken as a plain account id. The server may
  // carry a trailing slash or be left out. An id may have 128 characters but not 129. A refused
  // value turns the chat off instead of keeping the account before it, as a3 shows after a2.
  struct Case {
    std::string value;
    std::string account;
  } cases[] = {
      {"plain-id", "plain-id"},
      {R"({"account_id":"a1","api_server":")" + api + R"(/"})", "a1"},
      {R"({"account_id":"a2"})", "a2"},
      {R"({"account_id":"a3","api_server":"https://other.example"})", ""},
      {R"({"account_id":")" + std::string(129, 'x') + R"("})", ""},
      {R"({"account_id":")" + std::string(128, 'y') + R"("})", std::string(128, 'y')},
      {R"({"account_id":5})", ""},
      {R"("quoted")", R"("quoted")"},
      {"[1]", "[1]"},
      {std::string(129, 'z'), ""},
  };
  for (const Case& c : cases) {
    // The reply is the same for accepted and refused accounts, so the state is what tells them
    // apart.
    EXPECT_EQ(handle_chat_command("account", c.value).dump(), R"({"ok":true})");
    EXPECT_EQ(chat_state()->current_account, c.account) << c.value;
  }
  // With another rendezvous server configured, even a plain id that was accepted above is refused.
  trov_common::config::store_option("custom-rendezvous-server", "rs.other.example");
  handle_chat_command("account", "plain-id");
  EXPECT_EQ(chat_state()->current_account, "");
}

TEST_F(ChatCommandEffectTest, ReceiveStoresRelayedEnvelopesOneHopFurther) {
  chat_with(0, false);
  auto received = [](const char* id, std::uint8_t hops, std::string account = kAccount) {
    return encode_chat_text(Envelope{id, std::move(account), "peer", "t", 1, hops, std::nullopt});
  };
  // Storing adds one hop, so 31 becomes 32. An envelope that arrives with 32 is dropped, which
  // ends endless relaying between devices, yet the sender still gets ok.
  EXPECT_EQ(handle_chat_command("receive", received("h31", 31)).dump(), R"({"ok":true})");
  EXPECT_EQ(handle_chat_command("receive", received("h32", 32)).dump(), R"({"ok":true})");
  EXPECT_EQ(handle_chat_command("receive", received("other", 0, "bob")).dump(), R"({"ok":true})");
  EXPECT_EQ(handle_chat_command("receive", "__corvend_global_chat_v1__:{bad").dump(),
            R"({"ok":true})");
  EXPECT_EQ(handle_chat_command("receive", "__corvend_global_chat_v1__:" + std::string(32769, ' '))
                .dump(),
            R"({"ok":true})");
  EXPECT_EQ(ids(), (std::vector<std::string>{"h31"}));
  EXPECT_EQ(chat_state()->history[0].hops, 32);
  // The result says whether the text was recognized as a chat message, not whether it was stored.
  // The first text lacks the end of the prefix and is left to others; the second is recognized but
  // dropped, because bob is not the current account.
  EXPECT_FALSE(receive_chat_text("__corvend_global_chat_v1_", kAccount));
  EXPECT_TRUE(receive_chat_text(received("late", 0), "bob"));  // not current: ignored
  EXPECT_EQ(ids().size(), 1u);
}

TEST_F(ChatCommandEffectTest, ClearKeepsSeenIdsAndResetsCursors) {
  chat_with(0, true);
  // A real send is used here because it both creates the file and marks the id as seen, and the
  // rest of the test needs both.
  handle_chat_command("send", R"({"text":"one"})");
  const std::string id = chat_state()->history.at(0).id;
  const std::string file = history_file(kAccount);
  ASSERT_TRUE(std::filesystem::exists(file));
  {
    LockedChatState state = chat_state();
    RelayCursor cursor;
    *cursor.position = 7;
    cursor.start = 3;
    state->relay_cursors["host:h"] = cursor;
    state->incoming_files.push_back({"i", "n", 1});
    state->last_error = "Unable to save local chat history";
  }
  const std::uint64_t generation = chat_state()->generation;
  EXPECT_EQ(handle_chat_command("clear", "").dump(), R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(file));
  {
    LockedChatState state = chat_state();
    EXPECT_TRUE(state->history.empty());
    EXPECT_EQ(state->generation, generation + 1);
    // The cursor entry stays in the map but starts again from zero. An account switch, by
    // contrast, removes the entries.
    EXPECT_EQ(*state->relay_cursors.at("host:h").position, 0u);
    EXPECT_EQ(state->relay_cursors.at("host:h").start, 0u);
    // Clearing leaves the list of received files alone, while switching accounts empties it.
    EXPECT_EQ(state->incoming_files.size(), 1u);
    EXPECT_EQ(state->device_counts.at(kAccount), 1u);
    EXPECT_EQ(state->last_error, "");
  }
  EXPECT_EQ(handle_chat_command("clear", "").dump(), R"({"ok":true})");  // no file: still fine
  // A cleared envelope arriving again is refused: its id was seen.
  handle_chat_command(
      "receive", encode_chat_text(Envelope{id, kAccount, "peer", "again", 1, 0, std::nullopt}));
  EXPECT_TRUE(chat_state()->history.empty());
}

TEST_F(ChatCommandEffectTest, ClearThatCannotDeleteChangesNothing) {
  chat_with(2, false);
  std::filesystem::create_directories(history_file(kAccount) + "/inside");  // unlink: EISDIR
  EXPECT_EQ(handle_chat_command("clear", "").dump(),
            R"({"error":"Unable to clear local history","ok":false})");
  // A failed delete must leave the messages in memory, so that the history shown and the history
  // on disk do not drift apart.
  EXPECT_EQ(chat_state()->history.size(), 2u);
}

}  // namespace
}  // namespace corvend_remote::global_chat
