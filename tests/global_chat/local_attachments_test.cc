// Local file requests: the request rules on real files under a private HOME, and the slots
// and workers over the real socket with fake pasteboards.

#include "src/global_chat/local_attachments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/log/log.h"
#include "src/global_chat/attachment_workers.h"
#include "src/global_chat/attachments/offers.h"
#include "src/global_chat/chat_requests.h"
#include "src/platform/pasteboard.h"
#include "tests/global_chat/chat_server.h"

namespace corvend_remote::global_chat {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc::IpcConnection;
using ipc::msg::GlobalChat;
using platform::PasteboardContents;
using platform::PasteboardItem;
using trov_common::json::JsonValue;
using Awaitable = asio::awaitable<void>;

// Several JSON texts below spell "acc" out instead of using this constant, so the two must stay
// equal.
constexpr char kAccount[] = "acc";

// Gives the same answer on each read: either contents or, when built from an unexpected string, a
// failed read.
class FakePasteboard : public platform::Pasteboard {
 public:
  explicit FakePasteboard(tl::expected<PasteboardContents, std::string> contents)
      : contents_(std::move(contents)) {}
  tl::expected<PasteboardContents, std::string> read() override { return contents_; }

 private:
  tl::expected<PasteboardContents, std::string> contents_;
};

// Holds every read until released, to keep request slots taken.
class BlockingPasteboard : public platform::Pasteboard {
 public:
  // The count goes up under the lock before the notify, so wait_for() sees a reader as soon as it
  // is in here. Waiting gives the lock up, which lets a second reader in while the first is still
  // held. The result is a readable pasteboard with no items.
  tl::expected<PasteboardContents, std::string> read() override {
    std::unique_lock guard(lock_);
    ++waiting_;
    changed_.notify_all();
    // The predicate guards against spurious wakeups and lets a reader that arrives after release()
    // pass straight through.
    changed_.wait(guard, [&] { return released_; });
    --waiting_;
    return PasteboardContents{true, std::vector<PasteboardItem>{}};
  }
  // Returns false after five seconds, so a request that never reaches the pasteboard fails the
  // test instead of hanging it.
  bool wait_for(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 5s, [&] { return waiting_ >= n; });
  }
  void release() {
    std::lock_guard guard(lock_);
    // Stays true from here on: one release frees the current readers and later ones too.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

// Adds quotes without escaping anything, so it suits only text free of quotes, backslashes and
// control characters.
std::string q(const std::string& s) { return "\"" + s + "\""; }

class LocalRequestTest : public testing::ChatServerTest {
 public:
  // The base SetUp has to run first because files_ is built from dir_. Each file holds "content of
  // " plus its name, 16 bytes for these five-letter names, and the share test below checks that
  // number.
  void SetUp() override {
    ChatServerTest::SetUp();
    files_ = dir_ + "/files";
    fs::create_directories(files_);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      std::ofstream(files_ + "/" + name) << "content of " << name;
    }
  }
  // The hooks are process-wide and the pasteboard hook is a plain pointer, often to an object in
  // the test body. Clearing them here keeps one test's fakes and short waits out of the next.
  void TearDown() override {
    platform::SetPasteboardForTesting(nullptr);
    SetAttachmentTaskForTesting({});
    SetAttachmentSlotWaitForTesting(kAttachmentSlotWait);
    ChatServerTest::TearDown();
  }
  std::string path(const char* name) const { return files_ + "/" + name; }
  // Builds the record of a selected file from what validation sees at this moment: path, size,
  // modification time and identity. If the file is changed afterwards, the record no longer
  // matches, which the Selected cases rely on.
  std::string selected(const char* name) const {
    auto offer = attachments::validate_selected_file(path(name), "x");
    EXPECT_TRUE(offer);
    return R"({"path":)" + q(offer->path) + R"(,"name":)" + q(name) + R"(,"size":)" +
           std::to_string(offer->attachment.size) + R"(,"modified_ns":)" +
           std::to_string(static_cast<std::uint64_t>(offer->modified_ns)) + R"(,"identity":)" +
           q(offer->identity) + "}";
  }
  // Flattens a reply into kind, then code if there is one, then count and ok if there is a count.
  // A share of two files reads "attachment_shared:2:true" and a refusal "attachment_error:denied".
  // A queued reply shows no ok, because ok is printed only together with a count.
  static std::string summary(const JsonValue& reply) {
    std::string out = reply["kind"].as_string() ? *reply["kind"].as_string() : "?";
    if (const auto* code = reply["code"].as_string()) out += ":" + *code;
    if (!reply["count"].is_null()) out += ":" + reply["count"].dump() + ":" + reply["ok"].dump();
    return out;
  }
  // Looks for the file on disk and does not load it. The table uses this to tell requests that
  // saved offers from those that stopped before saving.
  static bool registry_exists() {
    return fs::exists(attachments::attachment_registry_path(kAccount));
  }
  std::string files_;
};

// The two flags set the chat up before the request: an account that is on, and a subscriber for
// it.
struct Case {
  const char* name;
  bool account_on;
  bool device_connected;
  const char* command;
  // A function and not a string, because the paths are known only after SetUp, and because some
  // cases change files while building their value.
  std::function<std::string(LocalRequestTest&)> value;
  const char* expected;
  bool registry_written;
};

// LocalRequestTest is already a GoogleTest fixture, so parameters come in through
// WithParamInterface; TestWithParam would bring a second Test base.
class LocalRequestTable : public LocalRequestTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LocalRequestTable, Answers) {
  const Case& c = GetParam();
  if (c.account_on) turn_on(kAccount);
  if (c.device_connected) subscribe(kAccount);
  // Must be built after SetUp and before the request, since building it may edit the files the
  // request names.
  const std::string value = c.value(*this);
  // Calls the handler directly, without the socket, so no slot or worker plays a part in these
  // cases.
  EXPECT_EQ(summary(handle_local_attachment_request(c.command, value)), c.expected) << value;
  EXPECT_EQ(registry_exists(), c.registry_written);
}

std::function<std::string(LocalRequestTest&)> fixed(std::string text) {
  return [text](LocalRequestTest&) { return text; };
}
// Without an account, {"a.txt", "b.txt"} becomes {"paths":["<files_>/a.txt","<files_>/b.txt"]}.
// With one, an "account" key is put in front, the form the "attachment" command needs.
std::function<std::string(LocalRequestTest&)> paths_of(std::vector<const char*> names,
                                                       const char* key = "paths",
                                                       std::string account = "") {
  // Captures by copy, as the arguments are gone by the time the test calls the function.
  return [=](LocalRequestTest& t) {
    std::string out = account.empty() ? "{" : R"({"account":)" + q(account) + ",";
    out += q(key) + ":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ",";
      out += q(t.path(names[i]));
    }
    return out + "]}";
  };
}

// The same state can give different answers by command. With an account but no subscriber, "files"
// answers attachment_queued and "attachment" answers no_receivers, yet both leave the registry
// written. One missing path refuses a whole "files" request and saves nothing, while a stale
// selected file is only left out. A path list may hold neither 0 nor 33 entries.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalRequestTable,
    ::
        testing::Values(Case{"FilesEmpty", true, true, "files", fixed(R"({"paths":[]})"),
                             "attachment_error:invalid_input", false},
                        Case{"Files33", true, true, "files",
                             paths_of(std::vector<const char*>(33, "a.txt")),
                             "attachment_error:invalid_input", false},
                        Case{"FilesOneMissing", true, true, "files", paths_of({"a.txt", "nope"}),
                             "attachment_error:missing", false},
                        Case{"FilesNoAccount", false, false, "files", paths_of({"a.txt"}),
                             "attachment_error:denied", false},
                        Case{"FilesQueued", true, false, "files", paths_of({"a.txt"}),
                             "attachment_queued", true},
                        Case{"FilesShared", true, true, "files", paths_of({"a.txt", "b.txt"}),
                             "attachment_shared:2:true", true},
                        Case{"FilesRelative", true, true, "files", fixed(R"({"paths":["a.txt"]})"),
                             "attachment_error:invalid_input", false},
                        Case{"FilesNulPath", true, true, "files",
                             fixed(R"({"paths":["/tmp\u0000x"]})"),
                             "attachment_error:file_unreadable", false},
                        Case{"NotJson", true, true, "files", fixed("{"),
                             "attachment_error:invalid_input", false},
                        Case{"TrailingText", true, true, "files", fixed(R"({"paths":[]} x)"),
                             "attachment_error:invalid_input", false},
                        Case{"TooDeep", true, true, "attachment", fixed(std::string(200, '[')),
                             "attachment_error:invalid_input", false},
                        Case{"TooLong", true, true, "files",
                             fixed(R"({"paths":[")" + std::string(262'144, 'a') + "\"]}"),
                             "attachment_error:invalid_input", false},
                        Case{"WrongType", true, true, "files", fixed(R"({"paths":"/a"})"),
                             "attachment_error:invalid_input", false},
                        Case{"RepeatedKeyLastWins", true, true, "files",
                             [](LocalRequestTest& fx) {
                               // The first list is empty, which alone would be invalid_input. A
                               // share of one file therefore proves that the second list was used.
                               return R"({"paths":[],"paths":[)" + q(fx.path("a.txt")) + "]}";
                             },
                             "attachment_shared:1:true", true},
                        Case{"AttachmentOtherAccount", true, true, "attachment",
                             paths_of({"a.txt"}, "paths", "other"), "attachment_error:denied",
                             false},
                        Case{"AttachmentNoAccountKey", true, true, "attachment",
                             fixed(R"({"op":null})"), "attachment_error:denied", false},
                        Case{"AttachmentPathsNoReceivers", true, false, "attachment",
                             paths_of({"a.txt"}, "paths", kAccount),
                             "attachment_error:no_receivers", true},
                        Case{"AttachmentPathsShared", true, true, "attachment",
                             paths_of({"a.txt"}, "paths", kAccount), "attachment_shared:1:true",
                             true},
                        Case{"SelectedOneChanged", true, true, "attachment",
                             [](LocalRequestTest& fx) {
                               // All three records are taken before the file is touched, so each
                               // is valid when made.
                               std::string a = fx.selected("a.txt"), b = fx.selected("b.txt"),
                                           c = fx.selected("c.txt");
                               // Appending four bytes changes the size, so the record for b.txt
                               // goes stale. The other two are still shared, giving count 2 with
                               // ok false.
                               std::ofstream(fx.path("b.txt"), std::ios::app) << "more";
                               return R"({"account":"acc","selected_files":[)" + a + "," + b + "," +
                                      c + "]}";
                             },
                             "attachment_shared:2:false", true},
                        Case{"SelectedAllChanged", true, true, "attachment",
                             [](LocalRequestTest& fx) {
                               std::string a = fx.selected("a.txt");
                               // With the only record stale, the reply is still attachment_shared,
                               // with count 0 and ok false, and no registry file appears.
                               std::ofstream(fx.path("a.txt"), std::ios::app) << "more";
                               return R"({"account":"acc","selected_files":[)" + a + "]}";
                             },
                             "attachment_shared:0:false", false},
                        Case{"SelectedBadRecord", true, true, "attachment",
                             fixed(R"({"account":"acc","selected_files":[{"path":1}]})"),
                             "attachment_error:invalid_input", false},
                        Case{"OpNotAnOperation", true, true, "attachment",
                             fixed(R"({"account":"acc"})"), "attachment_error:invalid_input",
                             false},
                        Case{
                            "LocalStatNotOffered", true, true, "attachment-local",
                            fixed(R"({"step":"stat","id":"0f8e2b6a-3c1d-4e5f-9a7b-112233445566"})"),
                            "attachment_error:not_offered", false},
                        Case{
                            "LocalStatNoAccount", false, false, "attachment-local",
                            fixed(R"({"step":"stat","id":"0f8e2b6a-3c1d-4e5f-9a7b-112233445566"})"),
                            "attachment_error:denied", false},
                        Case{"LocalReadNotUuid", true, true, "attachment-local",
                             fixed(R"({"step":"read","id":"x","offset":0,"length":1})"),
                             "attachment_error:invalid_input", false},
                        Case{"ClipboardUnsupportedHere", true, true, "attachment-local",
                             fixed(R"({"step":"share_clipboard"})"), "attachment_error:unsupported",
                             false}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST_F(LocalRequestTest, LocalOperationsActOnTheCurrentAccountsOffers) {
  turn_on(kAccount);
  subscribe(kAccount);
  // The id in this reply is what the later steps use to reach the offer.
  const JsonValue shared =
      handle_local_attachment_request("files", R"({"paths":[)" + q(path("a.txt")) + "]}");
  const std::string id = *shared["attachments"].as_array()->at(0)["id"].as_string();
  // A bare step without an account, which "attachment-local" applies to the account that is
  // current. The answer must carry the same attachment object as the share did.
  const JsonValue stat =
      handle_local_attachment_request("attachment-local", R"({"step":"stat","id":")" + id + "\"}");
  EXPECT_EQ(stat,
            JsonValue(JsonValue::Object{{"kind", "attachment_stat"},
                                        {"attachment", shared["attachments"].as_array()->at(0)}}));
  // The same kind of step through "attachment" is wrapped in "op" and names its account. Asking
  // for 100 bytes of a 16-byte file reaches the end, so done is true in the first chunk.
  const JsonValue chunk = handle_local_attachment_request(
      "attachment",
      R"({"account":"acc","op":{"step":"read","id":")" + id + R"(","offset":0,"length":100}})");
  EXPECT_EQ(chunk["done"], JsonValue(true));
  EXPECT_EQ(chunk["size"], JsonValue(std::uint64_t{16}));
  // The envelope went to the chat.
  EXPECT_EQ(chat_state()->history.back().text, "Shared file: a.txt (16 bytes)");
}

TEST_F(LocalRequestTest, PasteboardOutcomes) {
  turn_on(kAccount);
  subscribe(kAccount);
  using K = PasteboardItem::Kind;
  // Contents may be an error string, contents with no pasteboard support (false), or contents
  // whose item list is absent.
  struct Outcome {
    const char* name;
    tl::expected<PasteboardContents, std::string> contents;
    std::string expected;
  };
  const std::string a = path("a.txt");
  // Text items are skipped: alone they mean no_files, between two files they do no harm. A web
  // URL, or a file URL without a usable path, refuses the whole request even beside a good file. A
  // failed read answers unavailable, whatever its error text says.
  const std::vector<Outcome> outcomes = {
      {"none", PasteboardContents{false, {}}, "attachment_error:unsupported"},
      {"nil", PasteboardContents{true, std::nullopt}, "attachment_error:no_files"},
      {"text only", PasteboardContents{true, std::vector<PasteboardItem>{{K::kText, {}}}},
       "attachment_error:no_files"},
      {"web url among files",
       PasteboardContents{true, std::vector<PasteboardItem>{{K::kFileUrl, a}, {K::kOtherUrl, {}}}},
       "attachment_error:invalid_file"},
      {"file url without path",
       PasteboardContents{true, std::vector<PasteboardItem>{{K::kFileUrl, std::nullopt}}},
       "attachment_error:invalid_file"},
      {"path not utf-8",
       PasteboardContents{true, std::vector<PasteboardItem>{{K::kFileUrl, "/tmp/\xff"}}},
       "attachment_error:invalid_file"},
      {"33 items",
       PasteboardContents{true, std::vector<PasteboardItem>(33, PasteboardItem{K::kFileUrl, a})},
       "attachment_error:invalid_input"},
      {"exception", tl::unexpected(std::string("<NSException: 0x1>")),
       "attachment_error:unavailable"},
      {"two files",
       PasteboardContents{true,
                          std::vector<PasteboardItem>{
                              {K::kFileUrl, a}, {K::kText, {}}, {K::kFileUrl, path("b.txt")}}},
       "attachment_shared:2:true"},
  };
  for (const Outcome& o : outcomes) {
    FakePasteboard fake(o.contents);
    platform::SetPasteboardForTesting(&fake);
    EXPECT_EQ(summary(handle_local_attachment_request("attachment-local",
                                                      R"({"step":"share_clipboard"})")),
              o.expected)
        << o.name;
    // The fake dies at the end of this pass, so the hook must let go of it first.
    platform::SetPasteboardForTesting(nullptr);
  }
}

TEST_F(LocalRequestTest, AnAccountChangeMidRequestIsDeniedButKeepsTheOffers) {
  turn_on(kAccount);
  subscribe(kAccount);
  // The pasteboard read runs mid-request; the account changes meanwhile.
  class Switching : public platform::Pasteboard {
   public:
    explicit Switching(std::string p) : path_(std::move(p)) {}
    tl::expected<PasteboardContents, std::string> read() override {
      // Runs inside the request itself, after it has named "acc" and before it has files to share.
      // That places the account change at a fixed point with no second thread or timing.
      load_chat_history(*chat_state(), "other");
      return PasteboardContents{
          true, std::vector<PasteboardItem>{{PasteboardItem::Kind::kFileUrl, path_}}};
    }
    std::string path_;
  } switching(path("a.txt"));
  platform::SetPasteboardForTesting(&switching);
  // "acc" when the request starts; the switch during the pasteboard read makes it "denied".
  EXPECT_EQ(summary(handle_local_attachment_request(
                "attachment", R"({"account":"acc","op":{"step":"share_clipboard"}})")),
            "attachment_error:denied");
  // Confirms the switch did happen, so the denial is not down to some earlier failure.
  EXPECT_EQ(chat_state()->current_account, "other");
}

// Both requests add an offer to the same registry. If each loaded the old registry and saved its
// own version, the later save would drop the other's offer, and the size below would be 1.
TEST_F(LocalRequestTest, TwoConcurrentSavesAreBothKept) {
  turn_on(kAccount);
  // Sized up front so that each thread writes its own element and the vector itself never changes
  // under them.
  std::vector<std::string> ids(2);
  std::thread first([&] {
    auto r = handle_local_attachment_request("files", R"({"paths":[)" + q(path("a.txt")) + "]}");
    ids[0] = *r["attachments"].as_array()->at(0)["id"].as_string();
  });
  std::thread second([&] {
    auto r = handle_local_attachment_request("files", R"({"paths":[)" + q(path("b.txt")) + "]}");
    ids[1] = *r["attachments"].as_array()->at(0)["id"].as_string();
  });
  // Both joins must come before ids is read.
  first.join();
  second.join();
  auto registry = attachments::load_attachment_registry(kAccount);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->offers.size(), 2u);
  EXPECT_TRUE(registry->offers.count(ids[0]) && registry->offers.count(ids[1]));
  // Nobody is subscribed in this test, so both files wait as pending instead of being shared.
  EXPECT_EQ(chat_state()->pending_files.size(), 2u);
}

// ---- Slots and workers over the socket ----

TEST_F(LocalRequestTest, SlotsAreLimitedAndNeverLeaked) {
  // Pins the normal wait, which the rest of the test replaces with shorter and longer ones.
  EXPECT_EQ(kAttachmentSlotWait, 4s);
  turn_on(kAccount);
  subscribe(kAccount);
  BlockingPasteboard blocking;
  platform::SetPasteboardForTesting(&blocking);
  // Long enough to tell an immediate refusal from one that waited, short enough to keep the test
  // quick.
  SetAttachmentSlotWaitForTesting(300ms);
  run([&]() -> Awaitable {
    std::vector<IpcConnection> holders;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await connect();
      // Sent without waiting for an answer, because none can come until the pasteboard is
      // released.
      co_await tell(*c, "attachment", R"({"account":"acc","op":{"step":"share_clipboard"}})");
      holders.push_back(std::move(*c));
    }
    // Both tasks must be inside read() before the next request goes out. Otherwise a slot could
    // still be free and the answer would not be "busy".
    EXPECT_TRUE(blocking.wait_for(2));
    auto third = co_await connect();
    const auto start = std::chrono::steady_clock::now();
    // With both slots taken, "attachment" is refused without waiting. The 250 ms bound lies below
    // the 300 ms slot wait, so a request that had waited would fail it.
    const auto busy = co_await ask(*third, "attachment", R"({"account":"acc","op":null})", 1s);
    EXPECT_EQ(busy, (GlobalChat{"attachment", R"({"code":"busy","kind":"attachment_error"})"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);  // at once
    // The "files" command waits for a slot and gives up only when the wait runs out. The client
    // allows 2 s, well past the 300 ms, so it sees the answer and not its own timeout.
    const auto waited = co_await ask(*third, "files", R"({"paths":[]})", 2s);
    EXPECT_EQ(waited, (GlobalChat{"files", R"({"code":"busy","kind":"attachment_error"})"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // The holders leave; their tasks still hold the slots until they end.
    holders.clear();
    EXPECT_EQ(attachment_permits_in_use(), 2u);
    // Raised so that the next request is still waiting when the slots come free.
    SetAttachmentSlotWaitForTesting(5s);
    // Sending and receiving are split because the release has to happen between them; waiting for
    // the reply here would hold up the release that makes it possible.
    co_await tell(*third, "files", R"({"paths":[]})");
    blocking.release();
    // The answer invalid_input shows that the request got a slot and ran, since a timed-out wait
    // would say busy.
    const auto served = co_await receive(*third, 5s);
    EXPECT_EQ(served,
              (GlobalChat{"files", R"({"code":"invalid_input","kind":"attachment_error"})"}));
  });
  // The blocked tasks finish on their own time after the release, so the count is polled instead
  // of read once.
  EXPECT_TRUE(eventually([] { return attachment_permits_in_use() == 0; }));
}

TEST_F(LocalRequestTest, AThrowingTaskAnswersUnavailable) {
  // Stands in for the real handler, so the value "null" below is never parsed.
  SetAttachmentTaskForTesting([](const std::string&, const std::string&) -> JsonValue {
    throw std::runtime_error("boom");
  });
  client([&](IpcConnection& c) -> Awaitable {
    const auto reply = co_await ask(c, "attachment-local", "null");
    EXPECT_EQ(reply, (GlobalChat{"attachment-local",
                                 R"({"code":"unavailable","kind":"attachment_error"})"}));
  });
  // The slot must come back after an exception too; with two slots, two lost ones would block
  // further requests.
  EXPECT_EQ(attachment_permits_in_use(), 0u);
}

TEST_F(LocalRequestTest, AFilesReplyWithoutOkIsWarnedOncePerInterval) {
  trov_common::log::CaptureForTesting capture;
  turn_on(kAccount);
  // The throttle outlives a single test, so it is cleared to make sure the first failure below is
  // reported.
  ResetTransferHubThrottleForTesting();
  client([&](IpcConnection& c) -> Awaitable {
    // Two equal failures in quick succession give one warning, while both still get their full
    // reply.
    for (int i = 0; i < 2; ++i) {
      const auto reply = co_await ask(c, "files", R"({"paths":[]})");
      EXPECT_EQ(reply,
                (GlobalChat{"files", R"({"code":"invalid_input","kind":"attachment_error"})"}));
    }
    // Other commands are not the transfer hub's.
    ResetTransferHubThrottleForTesting();
    // The throttle was just cleared, so silence here means this command is not reported at all. If
    // it did use up the interval, the next failure would go missing from the list below.
    co_await ask(c, "attachment", R"({"paths":[]})");
    // A reply with ok false and no code; the warning then says "unconfirmed" in place of a code.
    SetAttachmentTaskForTesting([](const std::string&, const std::string&) {
      return JsonValue(JsonValue::Object{{"kind", "attachment_shared"}, {"ok", false}});
    });
    co_await ask(c, "files", "");
  });
  std::vector<std::string> warnings;
  for (const auto& e : capture.entries()) {
    // The capture may hold entries from other parts and levels, so only this module's warnings are
    // compared.
    if (e.level == trov_common::log::Level::Warn && e.target == "corvend_remote::global_chat") {
      warnings.push_back(e.message);
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Transfer hub file registration failed: invalid_input",
                                      "Transfer hub file registration failed: unconfirmed"}));
}

TEST_F(LocalRequestTest, FilesWarningsCountWhatTheIntervalHeldBack) {
  trov_common::log::CaptureForTesting capture;
  // A clock the test moves by hand, so that intervals of seconds pass at once. It is atomic
  // because the throttle may read it from another thread while the test moves it.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  auto advance = [&](std::chrono::seconds d) { now.store(now.load() + d); };
  ResetTransferHubThrottleForTesting([&] { return now.load(); });
  std::mutex lock;
  std::condition_variable changed;
  int holding = 0;
  bool released = false;
  // The flag is set under the lock, so a task about to wait cannot miss the wakeup.
  auto release = [&] {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  };
  // The value picks the behaviour: "hold" keeps its slot until release(), "ok" and "unconfirmed"
  // give fixed replies, and other values go to the real handler.
  SetAttachmentTaskForTesting([&](const std::string& command, const std::string& value) {
    if (value == "hold") {
      std::unique_lock guard(lock);
      ++holding;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    }
    if (value == "ok") {
      return JsonValue(JsonValue::Object{{"kind", "attachment_queued"}, {"ok", true}});
    }
    if (value == "unconfirmed") {
      return JsonValue(JsonValue::Object{{"kind", "attachment_shared"}, {"ok", false}});
    }
    return handle_local_attachment_request(command, value);
  });
  // This wait runs on real time, not on the test's clock, so it is kept short for the one request
  // that finds the slots full.
  SetAttachmentSlotWaitForTesting(10ms);
  run([&]() -> Awaitable {
    auto c = co_await connect();
    // On the test's clock, failures fall at 0 s (reported), 5 s (held back), 10 s (reported as
    // x2), 11 s (held back) and 20 s (reported as x2). The success at 3 s adds nothing. Each count
    // covers the failure reported and those held back since the last report.
    co_await ask(*c, "files", R"({"paths":[]})");  // no account: reported
    advance(3s);
    co_await ask(*c, "files", "ok");  // confirmed: not counted
    advance(2s);
    co_await ask(*c, "files", "unconfirmed");  // held back
    advance(5s);
    std::vector<IpcConnection> holders;
    for (int i = 0; i < 2; ++i) {
      auto h = co_await connect();
      // These go through "attachment", so they take both slots without touching the count for
      // "files".
      co_await tell(*h, "attachment", "hold");
      holders.push_back(std::move(*h));
    }
    {
      std::unique_lock guard(lock);
      // Wait until both tasks hold their slots. The inner scope drops the lock before the next
      // co_await; keeping it would block the tasks and release().
      EXPECT_TRUE(changed.wait_for(guard, 5s, [&] { return holding == 2; }));
    }
    // Refused before any task runs, yet it counts as a failed registration like the others. The
    // warning carries the code of this latest failure, not of the one held back.
    const auto busy = co_await ask(*c, "files", R"({"paths":[]})");  // reported with the one before
    EXPECT_EQ(busy, (GlobalChat{"files", R"({"code":"busy","kind":"attachment_error"})"}));
    release();
    advance(1s);
    co_await ask(*c, "files", "unconfirmed");  // held back
    advance(9s);
    co_await ask(*c, "files", "unconfirmed");  // reported
  });
  // Repeated in case the run above stopped early, since tasks still held would otherwise never
  // end. A second call changes nothing.
  release();
  std::vector<std::string> warnings;
  for (const auto& e : capture.entries()) {
    if (e.level == trov_common::log::Level::Warn && e.target == "corvend_remote::global_chat") {
      warnings.push_back(e.message);
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Transfer hub file registration failed: denied",
                                      "Transfer hub file registration failed: busy (x2)",
                                      "Transfer hub file registration failed: unconfirmed (x2)"}));
  // The fake task refers to locals of this test, so the held tasks must have ended before it
  // returns.
  EXPECT_TRUE(eventually([] { return attachment_permits_in_use() == 0; }));
}

}  // namespace
}  // namespace corvend_remote::global_chat
