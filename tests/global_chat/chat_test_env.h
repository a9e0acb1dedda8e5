/*
 * Provides the base fixture for chat tests, with short helpers that change the process-wide chat
 * state and configuration. SetUp runs the base fixture first and then clears both; TearDown clears
 * them again before the base fixture finishes. The helpers fetch the chat state themselves, so
 * tests call them without holding a LockedChatState.
 */
#pragma once

// A chat test: private HOME, empty chat state and configuration, a fixed wall clock.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "src/global_chat/chat_state.h"
#include "src/global_chat/history.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::global_chat::testing {

inline constexpr std::uint64_t kNowMs = 1'700'000'000'123ULL;
inline constexpr char kValidUuid[] = "0f8e2b6a-3c1d-4e5f-9a7b-112233445566";

class ChatTest : public trov_common::config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    trov_common::config::ResetConfigForTesting();
    ResetChatStateForTesting();
    SetChatClockForTesting([] { return kNowMs; });
  }
  void TearDown() override {
    ResetChatStateForTesting();
    SetChatClockForTesting({});
    // SetUp installs no steady clock, but a test may install one that refers to its own local
    // variables. Those are gone by now, so the clock must not outlive the test.
    SetChatSteadyClockForTesting({});
    trov_common::config::ResetConfigForTesting();
    ConfigStoreTest::TearDown();
  }

  // The options under which "account" accepts an account id.
  static void use_builtin_servers() {
    namespace config = trov_common::config;
    config::store_option("api-server", config::builtin_api_server());
    config::store_option("custom-rendezvous-server", config::builtin_rendezvous_host());
    config::store_option("key", config::builtin_server_key());
  }
  static void set_device_id(std::string id) {
    // Copies the whole configuration and puts it back with a new id, so the other fields keep
    // their values.
    trov_common::config::Config c = trov_common::config::config_snapshot();
    c.id = std::move(id);
    trov_common::config::replace_config(std::move(c));
  }
  static void turn_on(std::string_view account) { load_chat_history(*chat_state(), account); }
  static void subscribe(std::string_view account) {
    ++chat_state()->device_counts[std::string(account)];
  }

  static Envelope envelope(std::string id, std::string account, std::string text = "hello") {
    // Tests that compare file contents rely on these exact values: sender "dev", timestamp 5, zero
    // hops and no attachment.
    return Envelope{std::move(id), std::move(account), "dev", std::move(text), 5, 0, std::nullopt};
  }
  static std::string history_file(std::string_view account) {
    return chat_history_path(account).value_or("");
  }
  static std::string read(std::string_view account) {
    return trov_common::config::testing::read_file(history_file(account));
  }
};

}  // namespace corvend_remote::global_chat::testing
