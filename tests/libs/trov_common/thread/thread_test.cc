/*
 * Checks how the minimum stack size is parsed from text and cached from the environment, and how
 * detached threads receive their stack size and name. The thread tests go through one helper that
 * starts a thread, has it query its own attributes from inside, and hands the findings back
 * through a promise. The size is read once per process, so tests of a particular environment value
 * run in child processes.
 */
#include "libs/trov_common/src/thread/thread.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace trov_common::thread {
namespace {

struct StackCase {
  const char* label;
  std::optional<std::string_view> text;
  std::size_t expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in failure messages
// instead of a dump of the struct.
void PrintTo(const StackCase& c, std::ostream* os) { *os << c.label; }

class ParseMinStackTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(ParseMinStackTest, GivesBytesOrDefault) {
  EXPECT_EQ(parse_min_stack(GetParam().text), GetParam().expected);
}

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Accepted text is at most one plus sign followed by ASCII digits alone. Everything else gives the
// default, including a value too large for the type: 2^64 - 1 is taken as it is, but one more is
// neither wrapped nor clamped. Zero is a valid value, distinct from unset.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseMinStackTest,
    ::testing::Values(StackCase{"Unset", std::nullopt, kDefaultMinStack},
                      StackCase{"Plain", "65536", 65536}, StackCase{"LeadingPlus", "+65536", 65536},
                      StackCase{"Zero", "0", 0}, StackCase{"LeadingZeros", "000123", 123},
                      StackCase{"Negative", "-1", kDefaultMinStack},
                      StackCase{"UnitSuffix", "64k", kDefaultMinStack},
                      StackCase{"Empty", "", kDefaultMinStack},
                      StackCase{"PlusOnly", "+", kDefaultMinStack},
                      StackCase{"TwoPluses", "++1", kDefaultMinStack},
                      StackCase{"LeadingSpace", " 1", kDefaultMinStack},
                      StackCase{"TrailingSpace", "1 ", kDefaultMinStack},
                      StackCase{"Hex", "0x1000", kDefaultMinStack},
                      StackCase{"LargestSize", "18446744073709551615", kMax},
                      StackCase{"OneOverLargest", "18446744073709551616", kDefaultMinStack},
                      StackCase{"FarOver", "99999999999999999999999", kDefaultMinStack},
                      StackCase{"NonAsciiDigit", "\xd9\xa1", kDefaultMinStack}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(MinStackSizeTest, ReadsTheEnvironmentVariable) {
  // The threadsafe style re-runs this test in a fresh process, so nothing is cached yet there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is set inside the child, before its first call to min_stack_size(), and the exit
  // code carries the answer back. The parent's environment is not changed.
  EXPECT_EXIT(
      {
        ::setenv(kMinStackEnv, "+65536", 1);
        std::_Exit(min_stack_size() == 65536 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::setenv(kMinStackEnv, "64k", 1);
        std::_Exit(min_stack_size() == kDefaultMinStack ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MinStackSizeTest, IsStableAcrossCalls) {
  // The value is cached; whatever the environment says now must not change it.
  std::size_t first = min_stack_size();
  ::setenv(kMinStackEnv, first == 65536 ? "131072" : "65536", 1);
  // The value set above is valid and differs from first in either case, so a second reading of the
  // environment would be noticed.
  EXPECT_EQ(min_stack_size(), first);
  ::unsetenv(kMinStackEnv);
}

// The defaults double as a failure signal: if the attributes cannot be read, the size stays 0 and
// the size checks fail.
struct Observed {
  std::size_t stack_size = 0;
  bool detached = false;
  std::string name;
};

// Runs a thread that reports its own attributes and name.
Observed observe(ThreadOptions options) {
  std::promise<Observed> promise;
  auto future = promise.get_future();
  Status started = spawn_detached(
      [&promise] {
        Observed seen;
        pthread_attr_t attr;
        // This GNU extension reports the attributes of the running thread rather than those
        // requested. It fills attr with resources that must be released by the destroy call below.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &seen.stack_size);
          int state = 0;
          pthread_attr_getdetachstate(&attr, &state);
          seen.detached = state == PTHREAD_CREATE_DETACHED;
          pthread_attr_destroy(&attr);
        }
        char name[64] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.name = name;
        promise.set_value(seen);
      },
      std::move(options));
  EXPECT_TRUE(started) << started.error().message;
  // EXPECT does not leave the function, so this return is needed: without a thread nobody would
  // fulfil the promise, and get() would block.
  if (!started) return {};
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

// glibc may hand a new thread a cached stack of up to four times the requested size, so the
// checks allow that much; the sizes are chosen so the 8 MiB default would fall outside.
void expect_stack_of(std::size_t seen, std::size_t requested) {
  EXPECT_GE(seen, requested);
  EXPECT_LT(seen, 4 * requested);
}

TEST(SpawnDetachedTest, AppliesTheRequestedStackSize) {
  // One size lies far below the default and one far above. The accepted ranges are 64 KiB up to
  // 256 KiB and 20 MiB up to 80 MiB, so 8 MiB fits neither and an ignored request fails both
  // rounds.
  for (std::size_t size : {std::size_t{65536}, std::size_t{20} * 1024 * 1024}) {
    Observed seen = observe({.name = "stack", .stack_size = size});
    expect_stack_of(seen.stack_size, size);
    EXPECT_TRUE(seen.detached);
  }
}

TEST(SpawnDetachedTest, DefaultsToTheProcessStackSize) {
  Observed seen = observe({.name = std::nullopt, .stack_size = std::nullopt});
  expect_stack_of(seen.stack_size, min_stack_size());
}

TEST(SpawnDetachedTest, RoundsTinyOrRaggedSizesUpToUsable) {
  // pthreads refuses a stack below PTHREAD_STACK_MIN, so a request of 1 succeeds only if it is
  // raised first.
  Observed tiny = observe({.name = std::nullopt, .stack_size = 1});
  EXPECT_GE(tiny.stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  // One byte past 64 KiB must be rounded up; rounding down to 65536 would fail the lower bound.
  Observed ragged = observe({.name = std::nullopt, .stack_size = 65536 + 1});
  expect_stack_of(ragged.stack_size, 65536 + 1);
}

struct NameCase {
  const char* label;
  std::optional<std::string> name;
  std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ThreadNameTest : public ::testing::TestWithParam<NameCase> {};

// Linux keeps 16 bytes per thread name including the terminator, and pthread_setname_np rejects
// longer ones, so the name has to be cut beforehand: "corvend-remote-auto-update" becomes
// "corvend-remote-".
TEST_P(ThreadNameTest, KeepsTheFirstFifteenBytes) {
  Observed seen = observe({.name = GetParam().name, .stack_size = std::nullopt});
  if (GetParam().name) {
    EXPECT_EQ(seen.name, GetParam().expected);
  } else {
    // Unnamed threads keep the name inherited from the creating thread.
    char own[64] = {};
    pthread_getname_np(pthread_self(), own, sizeof own);
    EXPECT_EQ(seen.name, own);
  }
}

// EmbeddedNul passes an explicit length so the string really holds 5 bytes; the name then ends at
// the NUL. The expected text of Unnamed is not used, because that case compares with the creating
// thread's name.
INSTANTIATE_TEST_SUITE_P(
    Names, ThreadNameTest,
    ::testing::Values(NameCase{"Short", "worker", "worker"},
                      NameCase{"Exactly15", "abcdefghijklmno", "abcdefghijklmno"},
                      NameCase{"UpdateThread", "corvend-remote-auto-update", "corvend-remote-"},
                      NameCase{"EmbeddedNul", std::string("ab\0cd", 5), "ab"},
                      NameCase{"Unnamed", std::nullopt, ""}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// No address space can hold a stack of nearly 2^63 bytes, so creation fails. Half of kMax also
// leaves room for rounding up to a whole page without wrapping to a small size that would succeed.
TEST(SpawnDetachedTest, ReportsTheOsErrorWhenTheThreadCannotBeCreated) {
  bool ran = false;
  Status started =
      spawn_detached([&ran] { ran = true; }, {.name = std::nullopt, .stack_size = kMax / 2});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().os_code, 0);
  EXPECT_EQ(started.error().message, Error::from_errno(started.error().os_code).message);
  // A failed start must report the error without running the callable, on this thread or another.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace trov_common::thread
