// Close and the Options write: the order of their steps, with a recording key poster, a
// recording privacy switch and recorded process actions in place of ending the process.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/tamsu/src/macos/macos_impl/input_injector.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/common/network_probes/nat_test.h"
#include "src/ipc/data/data_json.h"
#include "src/ipc/dispatch/close_arm.h"
#include "src/platform/start_arguments.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/input_service/stuck_keys.h"
#include "src/ui_interface/options_snapshot.h"
#include "tests/ipc/dispatch/dispatch_test_env.h"
#include "tests/libs/tamsu/macos_impl/fake_layouts.h"

namespace corvend_remote::ipc {
namespace {

namespace config = trov_common::config;
namespace tamsu_impl = tamsu::macos::macos_impl;
namespace ev = trov_common::platform::events;
using Clock = std::chrono::steady_clock;
using trov_common::log::CaptureForTesting;

// Sends a Close message or an Options write through the dispatcher and checks in what order the
// side effects happen. For Close, process end, app launch and service name are replaced by lambdas
// that append to steps_ and stamp the time, so the test process survives and the whole sequence
// compares as one vector. Facts that hold only at one moment, such as what had been logged when
// privacy went off, are sampled inside the hooks. The Options fixture does the same with a backend
// factory that reads a stored option while the switch is under way. Hooks capture the fixture, so
// TearDown replaces them before the base class is torn down.
class CloseArmTest : public testing::DispatchTest {
 protected:
  void SetUp() override {
    testing::DispatchTest::SetUp();
    // A folder of this test's own for the main channel's socket.
    app_ = "CloseArmTest" + std::to_string(::getpid());
    // The name is process-wide and socket_dir() is spelled from the same string, so it is set
    // before any path is asked for and put back in TearDown.
    trov_common::paths::set_app_name_setting(app_);
    server::input_service::ResetStuckKeysForTesting();
    tamsu_impl::ResetInputInjectorForTesting(keys_);
    ui_interface::ResetOptionsSnapshotForTesting();
    privacy_mode::ResetPrivacyBackendsForTesting([this](bool on) {
      steps_.push_back(on ? "privacy on" : "privacy off");
      // Privacy goes off only after the log line and the key-ups.
      privacy_saw_log_ = capture_.count("Receive close message") == 1;
      // One posted event matches the single key that close_with holds down; a count taken after
      // the test could not tell which came first.
      privacy_saw_keys_ = keys_->event_system.posted().size() == 1;
      return true;
    });
    CloseActions actions;
    // This returns, where a real exit would not, so the connection stays open after the recorded
    // end and close_with has to wait out its timeout.
    actions.end_process = [this](int status) {
      steps_.push_back("end " + std::to_string(status));
      ended_at_ = Clock::now();
    };
    actions.launch_app = [this](const std::string& app) {
      steps_.push_back("launch " + app);
      launched_at_ = Clock::now();
    };
    // Read at call time, so a test may set service_name_ after SetUp has installed the actions.
    actions.service_name = [this] { return service_name_; };
    SetCloseActionsForTesting(std::move(actions));
  }
  void TearDown() override {
    SetCloseActionsForTesting({});
    platform::SetStartArgumentForTesting(std::nullopt);
    privacy_mode::ResetPrivacyBackendsForTesting({});
    ui_interface::ResetOptionsSnapshotForTesting();
    tamsu_impl::ResetInputInjectorForTesting(nullptr);
    server::input_service::ResetStuckKeysForTesting();
    std::error_code ec;
    // The error_code form does not throw when removal fails. remove_all deletes a symlink itself
    // and not what it points to, hence the separate call for the target folder.
    std::filesystem::remove_all(socket_dir(), ec);
    std::filesystem::remove_all(socket_dir() + "-target", ec);
    trov_common::paths::set_app_name_setting(std::string(trov_common::paths::kBuiltinAppName));
    testing::DispatchTest::TearDown();
  }

  // For process 4242 and uid 501 this gives "/tmp/CloseArmTest4242-501". socket_path() asks the
  // paths library instead; the two must name the same folder, or the existence checks would look
  // where no file was made.
  std::string socket_dir() const { return "/tmp/" + app_ + "-" + std::to_string(::geteuid()); }
  std::string socket_path() const { return trov_common::paths::ipc_socket_path(""); }
  // An ordinary empty file stands in for the socket, since the tests only ask whether the path
  // still exists. The explicit chmod makes the folder owner-only whatever the umask is.
  void make_socket_file(const std::string& dir) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    std::ofstream(dir + "/ipc") << "";
  }

  // Presses a key, makes the system's backend current, then sends Close and serves until the
  // process would have ended.
  void close_with(std::optional<std::string> first_arg) {
    platform::SetStartArgumentForTesting(std::move(first_arg));
    // Leaves exactly one key down, which is why the tests expect exactly one posted event.
    server::input_service::record_key_state(server::input_service::KeyNumber{31}, true);
    privacy_mode::switch_privacy_backend(privacy_mode::kMacBackendKey);
    // Taken before the connection is made, so the measured delays include connecting as well as
    // the waits in the Close handling.
    sent_at_ = Clock::now();
    client([&](IpcConnection& c) -> boost::asio::awaitable<void> {
      EXPECT_TRUE(co_await ipc_send(c, Data(msg::Close{})));
      // No reply: the next thing seen is the end (a timeout here, as the process stays).
      auto next = co_await ipc_next_timeout(c, std::chrono::milliseconds(2500));
      // Only a decoded message fails here; a timeout or an empty inner value passes. The 2500 ms
      // window must outlast the slowest path, which takes at least 1500 ms to launch and 300 ms
      // more to end.
      if (next && *next) ADD_FAILURE() << "Close was answered: " << data_to_json(**next);
    });
  }

  std::shared_ptr<tamsu_impl::FakeInjectionPlatform> keys_ =
      std::make_shared<tamsu_impl::FakeInjectionPlatform>();
  CaptureForTesting capture_;
  std::string app_;
  std::optional<std::string> service_name_;
  std::vector<std::string> steps_;
  bool privacy_saw_log_ = false;
  bool privacy_saw_keys_ = false;
  // A step that never ran leaves its time at the clock's epoch, so an upper bound alone could
  // pass; comparing steps_ is what proves the step happened.
  Clock::time_point sent_at_, ended_at_, launched_at_;
};

TEST_F(CloseArmTest, ServerProcessReleasesKeysTurnsPrivacyOffAndEnds255) {
  make_socket_file(socket_dir());
  close_with("--server");
  EXPECT_EQ(steps_, (std::vector<std::string>{"privacy off", "end 255"}));
  EXPECT_TRUE(privacy_saw_log_);
  EXPECT_TRUE(privacy_saw_keys_);
  ASSERT_EQ(keys_->event_system.posted().size(), 1u);
  EXPECT_EQ(keys_->event_system.posted()[0].second.type, ev::EventType::kKeyUp);
  EXPECT_EQ(capture_.count("fix_key_down_timeout_at_exit"), 1u);
  EXPECT_TRUE(std::filesystem::exists(socket_path()));  // kept
  // Below the 300 ms minimum of the paths that remove the socket, so this start takes no such
  // wait.
  EXPECT_LT(ended_at_ - sent_at_, std::chrono::milliseconds(250));
}

// Keys are released here too: only the privacy step depends on the argument being "--server".
TEST_F(CloseArmTest, OtherOptionEnds255WithPrivacyLeftAlone) {
  close_with("--x");
  EXPECT_EQ(steps_, (std::vector<std::string>{"end 255"}));
  EXPECT_EQ(keys_->event_system.posted().size(), 1u);
}

TEST_F(CloseArmTest, UiJobRemovesTheSocketAndEnds1WithoutLaunching) {
  make_socket_file(socket_dir());
  service_name_ = kUiJobLabel;
  close_with(std::nullopt);
  EXPECT_EQ(steps_, (std::vector<std::string>{"end 1"}));
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  EXPECT_GE(ended_at_ - sent_at_, std::chrono::milliseconds(300));
  // The upper bound stays under the 1500 ms that precede a launch, so the two paths cannot be
  // confused.
  EXPECT_LT(ended_at_ - sent_at_, std::chrono::milliseconds(1200));
}

// Two near misses at once: a label that differs from the exact one, and a first argument without
// leading dashes. Both must fall through to the launch path. Only lower bounds are checked on the
// times, so a slow machine does not fail the test.
TEST_F(CloseArmTest, PlainStartLaunchesTheAppAfterTheSocketIsGone) {
  make_socket_file(socket_dir());
  service_name_ = "io.corvend.remote.uix";  // only the exact label counts
  close_with("x");                          // not an option: as none
  EXPECT_EQ(steps_, (std::vector<std::string>{"launch " + app_, "end 1"}));
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  EXPECT_GE(launched_at_ - sent_at_, std::chrono::milliseconds(1500));
  EXPECT_GE(ended_at_ - launched_at_, std::chrono::milliseconds(300));
}

TEST_F(CloseArmTest, AFolderReplacedByALinkKeepsItsTargetsSocket) {
  const std::string target = socket_dir() + "-target";
  make_socket_file(target);
  // Nothing has created socket_dir() in this test, because symlink fails on an existing path.
  // Following the link would delete the target's "ipc" file.
  ASSERT_EQ(::symlink(target.c_str(), socket_dir().c_str()), 0);
  service_name_ = kUiJobLabel;
  close_with(std::nullopt);
  EXPECT_EQ(steps_, (std::vector<std::string>{"end 1"}));
  EXPECT_TRUE(std::filesystem::exists(target + "/ipc"));
  std::filesystem::remove(socket_dir());
}

TEST_F(CloseArmTest, AForeignFolderIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another uid";
  make_socket_file(socket_dir());
  // The folder keeps the name built from the caller's uid, so ownership is the only thing that
  // differs from the removal case.
  ASSERT_EQ(::chown(socket_dir().c_str(), 502, 502), 0);
  service_name_ = kUiJobLabel;
  close_with(std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(socket_path()));
}

// The Options write: backend switch before the store, restart effects after, and all of it
// even when the client is gone before the reply.
class OptionsWriteTest : public testing::DispatchTest {
 protected:
  void SetUp() override {
    testing::DispatchTest::SetUp();
    ui_interface::ResetOptionsSnapshotForTesting();
    privacy_mode::ResetPrivacyBackendsForTesting([](bool) { return true; });
    // The factory runs during the switch, so it captures "lang" as stored at that moment. The key
    // it was given is passed on, which lets current_backend() report "test-backend".
    privacy_mode::register_privacy_backend("test-backend", [this](const std::string& key) {
      lang_when_switched_ = config::option_value("lang");
      return privacy_mode::create_mac_privacy_backend(key);
    });
  }
  void TearDown() override {
    privacy_mode::ResetPrivacyBackendsForTesting({});
    ui_interface::ResetOptionsSnapshotForTesting();
    testing::DispatchTest::TearDown();
  }
  // The backend pointer is null when none is current, and "(none)" then remains. The key is copied
  // out so that the pointer is not used after the callback.
  std::string current_backend() {
    std::string key = "(none)";
    privacy_mode::with_current_privacy_backend([&](privacy_mode::PrivacyModeBackend* b) {
      if (b) key = b->backend_key();
    });
    return key;
  }
  // Empty until the factory has run, which keeps "never switched" apart from "switched while lang
  // was empty".
  std::optional<std::string> lang_when_switched_;
};

TEST_F(OptionsWriteTest, SwitchesTheBackendFirstAndRaisesEffectsWhenTheClientLeaves) {
  config::store_option("lang", "de");
  CaptureForTesting log;
  // Probe threads are recorded, not run; the re-test comes before the restart effects.
  std::vector<bool> restart_seen_by_probes;
  common::SetProbeThreadStarterForTesting([&](std::function<void()>) -> trov_common::Status {
    // One entry per probe start, holding the restart flag at that instant. The expected {false,
    // false} therefore means two starts, both before the flag was raised.
    restart_seen_by_probes.push_back(rendezvous_mediator::rendezvous_restart_flags().first);
    return {};
  });
  const Data write(msg::Options{StringMap{
      {"lang", "fr"}, {"allow-websocket", "Y"}, {"privacy-mode-impl-key", "test-backend"}}});
  client([&](IpcConnection& c) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await ipc_send(c, write));
    ::shutdown(client_fd_, SHUT_RDWR);  // gone before the reply
  });
  // Runs the loop in 20 ms slices for at most about a second, stopping once the server side has
  // ended.
  for (int i = 0; i < 50 && !ended_; ++i) io_->run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended_);
  EXPECT_EQ(lang_when_switched_, "de");
  EXPECT_EQ(current_backend(), "test-backend");
  EXPECT_EQ(config::option_value("lang"), "fr");
  // The starter refers to a local vector, so it is removed before that vector goes out of scope.
  common::SetProbeThreadStarterForTesting({});
  EXPECT_EQ(restart_seen_by_probes, (std::vector<bool>{false, false}));
  EXPECT_TRUE(rendezvous_mediator::rendezvous_restart_flags().first);
  EXPECT_EQ(log.count("server restart"), 1u);
}

// The key is present but empty, which must not count as a request to switch; the write is still
// answered, with an Options message that carries no map.
TEST_F(OptionsWriteTest, AnEmptyBackendKeyLeavesTheCurrentOne) {
  privacy_mode::switch_privacy_backend("test-backend");
  auto got = ask(Data(msg::Options{StringMap{{"privacy-mode-impl-key", ""}}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(data_to_json(*got), data_to_json(Data(msg::Options{})));
  EXPECT_EQ(current_backend(), "test-backend");
}

TEST_F(OptionsWriteTest, AWriteChangingNothingRaisesNoEffect) {
  config::store_option("lang", "de");
  // Capturing starts after the preparing store, so only lines caused by the write are counted.
  CaptureForTesting log;
  auto got = ask(Data(msg::Options{StringMap{{"lang", "de"}}}));
  ASSERT_TRUE(got);
  EXPECT_FALSE(rendezvous_mediator::rendezvous_restart_flags().first);
  EXPECT_EQ(log.count("server restart"), 0u);
}

}  // namespace
}  // namespace corvend_remote::ipc
