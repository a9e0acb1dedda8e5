// A store killed at any moment leaves the old record or the new one, never a broken file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/record_file.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;
using testing::read_file;

Config2 record(int generation) {
  Config2 c;
  c.rendezvous_server = "rs" + std::to_string(generation) + ".example.net";
  c.serial = generation;
  // Large enough that a write spans several pages and a kill can land inside it.
  for (int i = 0; i < 120; ++i) {
    c.options["option-" + std::to_string(i)] =
        std::string(40, static_cast<char>('a' + generation % 26));
  }
  return c;
}

TEST_F(ConfigStoreTest, SigkillDuringStoresLeavesOldOrNewRecord) {
  constexpr int kKills = 220;
  // Kills land anywhere within about two stores, whatever this machine's speed.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) store_record_file<Config2Format>("2", record(0));
  const auto store_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count() /
                        10;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<long> delay_us(0, 2 * store_us + 100);
  int generation = 0;
  int changed = 0;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    const int old_generation = generation;
    const Config2 next[2] = {record(old_generation + 1), record(old_generation + 2)};
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char go = 1;
      (void)!::write(ready[1], &go, 1);
      // Alternates between the next two generations until it is killed.
      for (int i = 0;; ++i) store_record_file<Config2Format>("2", next[i % 2]);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto loaded = decode_record<Config2Format>(read_file(config2_path()));
    ASSERT_TRUE(loaded) << "kill " << kill_no << ": " << loaded.error().display();
    const int seen = loaded->serial;
    ASSERT_TRUE(seen == old_generation || seen == old_generation + 1 || seen == old_generation + 2)
        << "kill " << kill_no << " found generation " << seen;
    ASSERT_EQ(*loaded, record(seen)) << "kill " << kill_no;
    if (seen != old_generation) ++changed;
    // The next child writes records newer than whatever is on disk now.
    generation = seen;
    // Temporary files of killed children stay behind; clear them so the folder stays small.
    for (const std::string& name : stray_files()) std::filesystem::remove(folder() + "/" + name);
  }
  // The kills must have landed both before and after completed stores to mean anything.
  EXPECT_GT(changed, kKills / 10);
  EXPECT_LT(changed, kKills);
}

}  // namespace
}  // namespace trov_common::config
