/*
 * Checks how chat history reaches disk and comes back: the file's name and place, the append path,
 * the load on an account change, and what happens when the file system refuses. Most tests call
 * turn_on to load an account, pass envelopes to append_envelope, then compare the file's bytes
 * with the in-memory history and last_error. The chat state is shared by the whole process, so the
 * fixture resets it between tests. A LockedChatState kept in a variable is taken after the last
 * other use of chat_state(), or inside a block that ends before the next one.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "libs/trov_common/src/log/log.h"
#include "src/global_chat/chat_state.h"
#include "src/global_chat/history.h"
#include "tests/global_chat/chat_test_env.h"

namespace corvend_remote::global_chat {
namespace {

using testing::ChatTest;
using testing::kNowMs;
using testing::kValidUuid;
using trov_common::config::testing::read_file;
using trov_common::config::testing::write_file;
using trov_common::log::CaptureForTesting;
using trov_common::log::Level;

constexpr char kAccount[] = "alice@example.com";

class ChatStoreTest : public ChatTest {};

TEST_F(ChatStoreTest, HistoryFileNameHashesTheAccount) {
  // SHA-256 of "alice@example.com".
  EXPECT_EQ(chat_history_file_name(kAccount),
            "chat-ff8d9819fc0e12bf0d24892e45987e249a28dce836a85cad60e28eaaa8c6d976.jsonl");
  // The history file lives in the folder that holds the second configuration file, so its place
  // follows that path.
  EXPECT_EQ(chat_history_path(kAccount).value(),
            std::filesystem::path(config2_path()).parent_path().string() + "/" +
                chat_history_file_name(kAccount));
  EXPECT_EQ(chat_history_path_beside("/a/b/CorvendRemote.toml", "x").value(),
            "/a/b/" + chat_history_file_name("x"));
  // A folder can be derived from an absolute configuration path. An empty path, a bare file name
  // and a relative path all give no result instead of a file in the working directory.
  EXPECT_FALSE(chat_history_path_beside("", "x"));
  EXPECT_FALSE(chat_history_path_beside("CorvendRemote.toml", "x"));
  EXPECT_FALSE(chat_history_path_beside("rel/CorvendRemote.toml", "x"));
}

TEST_F(ChatStoreTest, AppendWritesOneRecordPerEnvelopeWithOwnerOnlyMode) {
  turn_on(kAccount);
  std::filesystem::remove_all(home_ + "/Library");  // the append makes every folder
  ASSERT_TRUE(append_envelope(*chat_state(), envelope("m1", kAccount, "one")));
  ASSERT_TRUE(append_envelope(*chat_state(), envelope("m2", kAccount, "two")));
  // A line feed stands both before and after every record, which is why a blank line appears
  // between the two. The leading one closes a line that an interrupted write left open.
  EXPECT_EQ(read(kAccount),
            "\n{\"id\":\"m1\",\"account_id\":\"alice@example.com\",\"sender\":\"dev\","
            "\"text\":\"one\",\"timestamp\":5,\"hops\":0}\n"
            "\n{\"id\":\"m2\",\"account_id\":\"alice@example.com\",\"sender\":\"dev\","
            "\"text\":\"two\",\"timestamp\":5,\"hops\":0}\n");
  struct stat st {};
  ASSERT_EQ(::stat(history_file(kAccount).c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(chat_state()->history.size(), 2u);
  EXPECT_EQ(chat_state()->last_error, "");
}

TEST_F(ChatStoreTest, RefusesDuplicatesAndWhatTheRuleRejects) {
  // While the chat is off the current account is empty too, so comparing the two strings alone
  // would let this envelope in. An empty account has to be refused separately.
  EXPECT_FALSE(append_envelope(*chat_state(), envelope("m1", "")));  // chat off
  EXPECT_FALSE(is_current_chat_account(""));
  EXPECT_FALSE(is_current_chat_account(kAccount));
  turn_on(kAccount);
  EXPECT_TRUE(is_current_chat_account(kAccount));
  EXPECT_FALSE(is_current_chat_account(""));
  EXPECT_TRUE(append_envelope(*chat_state(), envelope("m1", kAccount)));
  const std::string before = read(kAccount);
  // The id alone makes a duplicate: the text differs here and the envelope is still refused. The
  // next two fail for blank text and for an account that is not the current one.
  EXPECT_FALSE(append_envelope(*chat_state(), envelope("m1", kAccount, "again")));
  EXPECT_FALSE(append_envelope(*chat_state(), envelope("m2", kAccount, " ")));
  EXPECT_FALSE(append_envelope(*chat_state(), envelope("m3", "bob")));
  EXPECT_EQ(read(kAccount), before);
  EXPECT_EQ(chat_state()->history.size(), 1u);
  // A refused envelope's id was not recorded.
  EXPECT_TRUE(append_envelope(*chat_state(), envelope("m2", kAccount)));
}

TEST_F(ChatStoreTest, IncomingFilesKeepTheLast32FromOtherDevices) {
  set_device_id("me");
  turn_on(kAccount);
  auto with_file = [](std::string id, std::uint8_t hops, std::string source) {
    Envelope e = envelope(id, kAccount, "file");
    e.hops = hops;
    e.attachment = Attachment{kValidUuid, "f-" + id, 1, source, 0};
    return e;
  };
  EXPECT_TRUE(append_envelope(*chat_state(), with_file("own", 1, "me")));
  EXPECT_TRUE(append_envelope(*chat_state(), with_file("fresh", 0, "other")));
  // These 33 files are one more than the list holds, so e1 falls off the front and e2 to e33
  // remain.
  for (int i = 1; i <= 33; ++i) {
    EXPECT_TRUE(append_envelope(*chat_state(), with_file("e" + std::to_string(i), 1, "other")));
  }
  LockedChatState state = chat_state();
  ASSERT_EQ(state->incoming_files.size(), 32u);
  // The time recorded is the fixed wall clock at arrival, not the envelope's timestamp of 5 or the
  // attachment's modification time of 0.
  EXPECT_EQ(state->incoming_files.front(), (IncomingFile{"e2", "f-e2", kNowMs}));
  EXPECT_EQ(state->incoming_files.back().id, "e33");
}

struct LoadCase {
  const char* label;
  std::string file;              // written for kAccount before the load
  std::vector<std::string> ids;  // loaded, in order
};

// Lets GoogleTest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.label; }

class ChatLoadTest : public ChatTest, public ::testing::WithParamInterface<LoadCase> {};

// Builds one record without any line feed, so that each case chooses its own framing between
// records.
std::string line(const char* id, const char* account = kAccount) {
  return std::string("{\"id\":\"") + id + "\",\"account_id\":\"" + account +
         "\",\"sender\":\"s\",\"text\":\"t\",\"timestamp\":1,\"hops\":0}";
}

TEST_P(ChatLoadTest, LoadsTheAccountsEnvelopesInFileOrder) {
  // The file has to be in place before turn_on, because the load happens there.
  write_file(history_file(kAccount), GetParam().file);
  turn_on(kAccount);
  LockedChatState state = chat_state();
  std::vector<std::string> ids;
  for (const Envelope& e : state->history) ids.push_back(e.id);
  EXPECT_EQ(ids, GetParam().ids);
  // The base index is the number of records that came from the file, for example 2 after loading a
  // and b.
  EXPECT_EQ(state->base_index, ids.size());
  EXPECT_EQ(state->last_error, "");
  EXPECT_EQ(state->current_account, kAccount);
  // Loaded ids count as seen, so an envelope that arrives again after a restart is refused as a
  // duplicate.
  for (const std::string& id : ids) EXPECT_TRUE(state->seen_ids.count(id));
}

// Loading is more lenient than appending. A repeated id is kept twice, and a record with an empty
// id, blank text and 200 hops is still loaded. A line that does not parse, or that belongs to
// another account, is passed over without setting last_error, and the records around it survive.
INSTANTIATE_TEST_SUITE_P(
    Files, ChatLoadTest,
    ::testing::Values(
        LoadCase{"Missing", "", {}},
        LoadCase{"AsWritten", "\n" + line("a") + "\n\n" + line("b") + "\n", {"a", "b"}},
        LoadCase{"OtherAccountSkipped",
                 line("a") + "\n" + line("x", "bob") + "\n" + line("b"),
                 {"a", "b"}},
        LoadCase{"CorruptLineSkipped", line("a") + "\n{\"id\":\n" + line("b") + "\n", {"a", "b"}},
        LoadCase{"CarriageReturns", line("a") + "\r\n" + line("b") + "\r\n", {"a", "b"}},
        LoadCase{"NoFinalLineFeed", line("a") + "\n" + line("b"), {"a", "b"}},
        LoadCase{"DuplicatesKept", line("a") + "\n" + line("a") + "\n", {"a", "a"}},
        LoadCase{"NotHeldToTheRule",
                 "{\"id\":\"\",\"account_id\":\"alice@example.com\",\"sender\":\"s\","
                 "\"text\":\" \",\"timestamp\":1,\"hops\":200}\n",
                 {""}},
        LoadCase{"LongerThanTheBuffer",
                 [] {
                   // One record of over 20000 characters has to be put together from several
                   // reads. The short record after it shows that reading goes on at the right
                   // place.
                   std::string text(20000, 'z');
                   return "\n{\"id\":\"big\",\"account_id\":\"alice@example.com\",\"sender\":\"s\","
                          "\"text\":\"" +
                          text + "\",\"timestamp\":1,\"hops\":0}\n" + line("b");
                 }(),
                 {"big", "b"}},
        LoadCase{"TornRecordThenAppend",
                 "\n" + line("a") + "\n\n" + line("b").substr(0, 30) + "\n" + line("c") + "\n",
                 {"a", "c"}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(ChatStoreTest, ATornRecordCostsOnlyItselfWhenTheNextAppendFollows) {
  // Cutting b after 30 characters, with no line feed, imitates a write that stopped halfway. The
  // next append starts with a line feed, so c gets a line of its own instead of being glued to the
  // fragment.
  write_file(history_file(kAccount), "\n" + line("a") + "\n\n" + line("b").substr(0, 30));
  turn_on(kAccount);
  ASSERT_TRUE(append_envelope(*chat_state(), envelope("c", kAccount)));
  // Without the reset the second turn_on would find the same account already loaded and would not
  // read the file again.
  ResetChatStateForTesting();
  turn_on(kAccount);
  std::vector<std::string> ids;
  for (const Envelope& e : chat_state()->history) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
}

TEST_F(ChatStoreTest, LoadingTheSameAccountChangesNothingAndEmptyTurnsTheChatOff) {
  turn_on(kAccount);
  ASSERT_TRUE(append_envelope(*chat_state(), envelope("m1", kAccount)));
  // This entry is put in by hand, so a reload of the same account that cleared the list would show
  // up below.
  chat_state()->incoming_files.push_back({"i", "n", 1});
  const std::uint64_t generation = chat_state()->generation;
  turn_on(kAccount);
  EXPECT_EQ(chat_state()->generation, generation);
  EXPECT_EQ(chat_state()->history.size(), 1u);
  EXPECT_EQ(chat_state()->incoming_files.size(), 1u);

  turn_on("");
  LockedChatState state = chat_state();
  // The generation moves by one when the account really changes, and stays put when the same
  // account is loaded again.
  EXPECT_EQ(state->generation, generation + 1);
  EXPECT_TRUE(state->history.empty());
  EXPECT_TRUE(state->incoming_files.empty());
  EXPECT_TRUE(state->seen_ids.empty());
  EXPECT_EQ(state->base_index, 0u);
  EXPECT_EQ(state->current_account, "");
}

TEST_F(ChatStoreTest, SwitchingAccountsResetsTheRelayBookkeeping) {
  write_file(history_file("bob"), line("x", "bob") + "\n" + line("y", "bob") + "\n");
  turn_on(kAccount);
  {
    // The block gives the state back before turn_on asks for it again.
    LockedChatState state = chat_state();
    state->pending_files.push_back(Attachment{kValidUuid, "p", 1, "me", 0});
    state->relay_cursors["host:h"] = RelayCursor{};
    state->device_counts["bob"] = 2;
  }
  const std::uint64_t generation = chat_state()->generation;
  turn_on("bob");
  LockedChatState state = chat_state();
  EXPECT_EQ(state->generation, generation + 1);
  // Both of bob's records came from his file, so the base index starts at 2 and not at 0.
  EXPECT_EQ(state->base_index, 2u);
  EXPECT_TRUE(state->pending_files.empty());
  EXPECT_TRUE(state->relay_cursors.empty());
  EXPECT_EQ(state->device_counts.at("bob"), 2u);  // subscriptions outlive a switch
}

TEST_F(ChatStoreTest, AnUnreadableFileGivesAnEmptyHistoryAndALoggedReadFailure) {
  std::filesystem::create_directories(history_file(kAccount));  // a folder in place of the file
  CaptureForTesting capture;
  turn_on(kAccount);
  // Turning the chat off in between forces a second real load. Both failures are logged, so read
  // failures are not throttled the way save failures are.
  turn_on("");
  turn_on(kAccount);
  LockedChatState state = chat_state();
  EXPECT_TRUE(state->history.empty());
  EXPECT_EQ(state->last_error, "Unable to read local chat history");
  // A failed read does not keep the chat from turning on: the account is current, with an empty
  // history.
  EXPECT_EQ(state->current_account, kAccount);
  EXPECT_EQ(capture.count("Local chat history could not be read: Is a directory"), 2u);
}

TEST_F(ChatStoreTest, AFileInPlaceOfTheFolderFailsTheReadAndTheSave) {
  std::filesystem::remove_all(folder());
  // With a plain file where the folder should be, any path below it fails with "Not a directory",
  // for reading and for saving alike.
  write_file(folder(), "not a folder");
  CaptureForTesting capture;
  turn_on(kAccount);
  EXPECT_EQ(chat_state()->last_error, "Unable to read local chat history");
  EXPECT_TRUE(capture.contains("Local chat history could not be read: Not a directory"));
  // The result tells whether the envelope was accepted, not whether it was saved. The message
  // stays in memory and the failure shows in last_error.
  EXPECT_TRUE(append_envelope(*chat_state(), envelope("m1", kAccount)));
  EXPECT_EQ(chat_state()->last_error, "Unable to save local chat history");
  EXPECT_EQ(chat_state()->history.size(), 1u);
}

TEST_F(ChatStoreTest, SaveFailuresAreThrottledAndCounted) {
  auto now = std::chrono::steady_clock::now();
  // The lambda reads the local variable by reference, so adding to it moves the clock the throttle
  // sees.
  SetChatSteadyClockForTesting([&] { return now; });
  turn_on(kAccount);
  // Made after turn_on, so that the load meets no obstacle and the failures come from saving
  // alone.
  std::filesystem::create_directories(history_file(kAccount));  // a folder in place of the file
  CaptureForTesting capture;
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.entries()) {
      if (e.level == Level::Warn && e.target == "corvend_remote::global_chat") {
        out.push_back(e.message);
      }
    }
    return out;
  };
  // The first failure is logged at once. Those of m2 at 0 s and m3 at 29 s are counted silently.
  // At 30 s m4 is logged with "(x3)", which covers m2, m3 and m4 itself.
  EXPECT_TRUE(append_envelope(*chat_state(), envelope("m1", kAccount)));
  EXPECT_TRUE(append_envelope(*chat_state(), envelope("m2", kAccount)));
  now += std::chrono::seconds(29);
  EXPECT_TRUE(append_envelope(*chat_state(), envelope("m3", kAccount)));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"Local chat history could not be saved: Is a directory"}));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(append_envelope(*chat_state(), envelope("m4", kAccount)));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "Local chat history could not be saved: Is a directory",
                            "Local chat history could not be saved: Is a directory (x3)"}));
  LockedChatState state = chat_state();
  EXPECT_EQ(state->history.size(), 4u);
  EXPECT_EQ(state->last_error, "Unable to save local chat history");
}

TEST_F(ChatStoreTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  turn_on(kAccount);
  const std::string target = home_ + "/elsewhere";
  write_file(target, "");
  std::filesystem::create_directories(folder());
  // The link is created after the load, so it is the append that meets it. The target exists and
  // is empty, so any write through the link would show in it.
  std::filesystem::create_symlink(target, history_file(kAccount));
  EXPECT_TRUE(append_envelope(*chat_state(), envelope("m1", kAccount)));
  EXPECT_EQ(chat_state()->last_error, "Unable to save local chat history");
  EXPECT_EQ(read_file(target), "");
}

}  // namespace
}  // namespace corvend_remote::global_chat
