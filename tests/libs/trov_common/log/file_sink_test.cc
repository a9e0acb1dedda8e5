/*
 * Checks the rotating file sink against real files in a fresh temporary folder: line layout,
 * rotation by local date and by size, removal of old files, continuing an existing file, and
 * writes from several threads. Most tests open the sink with options() from the fixture, whose
 * clock and time zone read now_ and offset_, so a test moves time by assigning now_ between two
 * writes. The sink writes to "service_rCURRENT.log"; rotation moves that file to a name stamped
 * with the local time. The tests then compare folder listings and file contents.
 */
#include "libs/trov_common/src/log/file_sink.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trov_common::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Offsets are in seconds, positive east of UTC.
constexpr long kHour = 3600;

// Builds an instant from UTC calendar fields, independent of the machine's time zone. The cast
// cuts the fraction down to the clock's own tick, which may be coarser than a nanosecond.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             std::chrono::nanoseconds frac = 0ns) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         duration_cast<system_clock::duration>(frac);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The text arrives as views. Callers may pass a temporary string, because it lives until the end
// of the full expression that also contains the write.
Record record(std::string_view message, Level level = Level::Info,
              std::string_view file = "src/ipc/connection.cc", std::uint32_t line = 42) {
  return Record{level, "corvend_remote::ipc", file, line, message};
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "file_sink_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The lambdas capture the fixture and read now_ and offset_ at each call, so changes made after
  // open() reach a sink that is already open. The sink must therefore not be used once the fixture
  // is gone.
  FileSinkOptions options() {
    FileSinkOptions o;
    o.now = [this] { return now_; };
    o.local_time = [this](std::time_t t) { return local_time_at_offset(t, offset_); };
    return o;
  }

  std::shared_ptr<RotatingFileSink> open(FileSinkOptions o) {
    auto sink = RotatingFileSink::open(dir_.string(), "service", std::move(o));
    // error() may be read only when there is no value, hence the condition inside the message.
    EXPECT_TRUE(sink.has_value()) << (sink ? "" : sink.error().message);
    return sink ? *sink : nullptr;
  }
  std::shared_ptr<RotatingFileSink> open() { return open(options()); }

  std::string current() { return read_file(dir_ / "service_rCURRENT.log"); }

  fs::path dir_;
  // With the default offset of one hour this is 14:07:09 local time, which is why expected stamps
  // and file names say 14:07:09 and not 13:07:09.
  system_clock::time_point now_ = utc(2024, 3, 5, 13, 7, 9, 123456789ns);
  long offset_ = kHour;
};

struct StampCase {
  system_clock::time_point instant;
  long offset;
  const char* expected;
};

class TimestampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimestampTest, LocalTimeWithOffset) {
  const auto& c = GetParam();
  // floor rounds towards the past, so the remainder is never negative, even for instants before
  // 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(c.instant);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(c.instant - secs);
  EXPECT_EQ(format_log_timestamp(local_time_at_offset(system_clock::to_time_t(secs), c.offset),
                                 static_cast<std::uint32_t>(micros.count())),
            c.expected);
}

// The date must follow the offset as well: 02:00 on 1 March less 5:30 is 20:30 on 29 February in a
// leap year, and 18:15 on 31 December plus 5:45 is midnight of the new year. Fractions are cut,
// not rounded: 999999999 ns prints as .999999.
INSTANTIATE_TEST_SUITE_P(
    FileSink, TimestampTest,
    ::testing::Values(StampCase{utc(2024, 3, 5, 13, 7, 9, 123456789ns), kHour,
                                "2024-03-05 14:07:09.123456 +01:00"},
                      StampCase{utc(2024, 3, 5, 13, 7, 9), 0, "2024-03-05 13:07:09.000000 +00:00"},
                      StampCase{utc(2024, 3, 1, 2, 0, 0, 999999999ns), -(5 * kHour + 30 * 60),
                                "2024-02-29 20:30:00.999999 -05:30"},
                      StampCase{utc(2023, 12, 31, 18, 15, 0), 5 * kHour + 45 * 60,
                                "2024-01-01 00:00:00.000000 +05:45"},
                      StampCase{utc(2024, 7, 1, 0, 0, 0, 1000ns), -10 * kHour,
                                "2024-06-30 14:00:00.000001 -10:00"}));

// An empty source file name is written as "<unnamed>", and the record's target doesn't appear in
// the line at all.
TEST_F(FileSinkTest, LineLayout) {
  auto sink = open();
  sink->write(record("hello world", Level::Warn));
  sink->write(Record{Level::Trace, "x", "", 0, "no source"});
  EXPECT_EQ(current(),
            "[2024-03-05 14:07:09.123456 +01:00] WARN [src/ipc/connection.cc:42] hello world\n"
            "[2024-03-05 14:07:09.123456 +01:00] TRACE [<unnamed>:0] no source\n");
}

// Default options use no injected clock or zone, so only the shape of the stamp can be checked,
// together with each level's name.
TEST_F(FileSinkTest, LineLayoutWithSystemClockAndZone) {
  auto sink = open(FileSinkOptions{});
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    sink->write(record("m", level, "src/config/config.cc", 7));
  }
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] (ERROR|WARN|INFO|DEBUG|TRACE) \[src/config/config\.cc:7\] m)");
  std::istringstream lines(current());
  std::string l;
  std::vector<std::string> levels;
  while (std::getline(lines, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    levels.push_back(m[1]);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"ERROR", "WARN", "INFO", "DEBUG", "TRACE"}));
}

struct DateCase {
  const char* name;
  long offset;
  system_clock::time_point first, second;
  const char* rotated;  // nullptr: no rotation
};

// Takes the parameter interface alone, because FileSinkTest already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class DateRotationTest : public FileSinkTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateRotationTest, RotatesOnLocalDateChange) {
  const auto& c = GetParam();
  offset_ = c.offset;
  // Set before open(), so that opening and the first write both see the first instant.
  now_ = c.first;
  auto sink = open();
  sink->write(record("before"));
  now_ = c.second;
  sink->write(record("after"));
  if (c.rotated == nullptr) {
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"service_rCURRENT.log"});
    EXPECT_NE(current().find("before"), std::string::npos);
  } else {
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{c.rotated, "service_rCURRENT.log"}));
    const std::string old = read_file(dir_ / c.rotated);
    EXPECT_NE(old.find("] INFO [src/ipc/connection.cc:42] before\n"), std::string::npos);
    EXPECT_EQ(old.find("after"), std::string::npos);
    EXPECT_EQ(current().find("before"), std::string::npos);
  }
  EXPECT_NE(current().find("after"), std::string::npos);
}

// The stamp in the name is the local time of the rotation, not of the last old record: 22:59:59
// and 23:00:00 UTC at +01:00 lie on either side of local midnight, giving 2024-03-05_00-00-00. The
// same instants at offset 0 share one day and don't rotate. Five days later there is still just
// one rotated file, stamped 09-30-15 for 08:30:15 UTC.
INSTANTIATE_TEST_SUITE_P(
    FileSink, DateRotationTest,
    ::testing::Values(
        DateCase{"LocalMidnightEastOfUtc", kHour, utc(2024, 3, 4, 22, 59, 59, 900ms),
                 utc(2024, 3, 4, 23, 0, 0, 100ms), "service_r2024-03-05_00-00-00.log"},
        DateCase{"SameInstantsInUtcStayOnOneDay", 0, utc(2024, 3, 4, 22, 59, 59, 900ms),
                 utc(2024, 3, 4, 23, 0, 0, 100ms), nullptr},
        DateCase{"LocalMidnightWestOfUtc", -(5 * kHour + 30 * 60), utc(2024, 3, 5, 5, 29, 59),
                 utc(2024, 3, 5, 5, 30, 0), "service_r2024-03-05_00-00-00.log"},
        DateCase{"UtcMidnightIsNotLocalMidnight", -kHour, utc(2024, 3, 4, 23, 59, 59),
                 utc(2024, 3, 5, 0, 0, 1), nullptr},
        DateCase{"DaysLater", kHour, utc(2024, 3, 4, 10, 0, 0), utc(2024, 3, 9, 8, 30, 15),
                 "service_r2024-03-09_09-30-15.log"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FileSinkTest, RotatesBySizeAndNumbersClashingNames) {
  FileSinkOptions o = options();
  o.max_file_bytes = 100;
  auto sink = open(o);
  // Each line is 90 bytes: the second record is written (90 < 100), the third rotates.
  const std::string text(20, 'a');
  // The size is checked before a write, so a file may end up above the limit: records 0 and 1 fill
  // the first file to 180 bytes, then 2 and 3, then 4 and 5, and 6 stays current. The clock stands
  // still, so all three rotations want the same stamp and the later two get a restart number.
  for (int i = 0; i < 7; ++i) sink->write(record(fmt::format("{}{}", text, i)));
  const std::string stem = "service_r2024-03-05_14-07-09";
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{stem + ".log", stem + ".restart-0001.log",
                                      stem + ".restart-0002.log", "service_rCURRENT.log"}));
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(count(read_file(dir_ / (stem + ".log"))), 2);
  EXPECT_NE(read_file(dir_ / (stem + ".log")).find(text + "0\n"), std::string::npos);
  EXPECT_NE(read_file(dir_ / (stem + ".restart-0002.log")).find(text + "5\n"), std::string::npos);
  // The last 22 bytes are the 20 letters, the digit and the newline.
  EXPECT_EQ(current().substr(current().size() - text.size() - 2), text + "6\n");
}

TEST_F(FileSinkTest, RotatesOnceTheFileHolds16MiB) {
  // One byte below the limit the next record is still appended; exactly at the limit it goes to a
  // new file.
  for (std::size_t line_bytes : {kMaxLogFileBytes - 1, kMaxLogFileBytes}) {
    SCOPED_TRACE(line_bytes);
    // Removes the folder itself as well, so open() has to create it again. The sink of the
    // previous round is already destroyed here.
    fs::remove_all(dir_);
    auto sink = open();
    const std::string prefix =
        "[2024-03-05 14:07:09.123456 +01:00] INFO [src/ipc/connection.cc:42] ";
    // The extra 1 leaves room for the newline, so that the whole line has exactly line_bytes
    // bytes.
    const std::string big(line_bytes - prefix.size() - 1, 'x');
    sink->write(record(big));
    ASSERT_EQ(fs::file_size(dir_ / "service_rCURRENT.log"), line_bytes);
    sink->write(record("next"));
    const bool rotated = line_bytes >= kMaxLogFileBytes;
    EXPECT_EQ(fs::exists(dir_ / "service_r2024-03-05_14-07-09.log"), rotated);
    EXPECT_EQ(fs::file_size(dir_ / "service_rCURRENT.log"),
              rotated ? prefix.size() + 5 : line_bytes + prefix.size() + 5);
  }
}

TEST_F(FileSinkTest, KeepsTheNewest90RotatedFiles) {
  auto touch = [&](const std::string& name) { std::ofstream(dir_ / name) << name; };
  std::vector<std::string> ours;
  // Hourly stamps from 1 January 00:00 to 4 January 17:00: i = 89 gives day 89 / 24 + 1 = 4 and
  // hour 89 % 24 = 17.
  for (int i = 0; i < 90; ++i) {
    ours.push_back(fmt::format("service_r2024-01-{:02}_{:02}-00-00.log", i / 24 + 1, i % 24));
  }
  // The oldest stamp twice: the plain name is older than its ".restart-" sibling.
  ours[1] = "service_r2024-01-01_00-00-00.restart-0001.log";
  for (const auto& n : ours) touch(n);
  // Near misses that must be neither counted nor deleted: another base name, another extension, no
  // stamp, a restart suffix without a number, and a month without its leading zero.
  const std::vector<std::string> foreign = {
      "other_r2020-01-01_00-00-00.log", "service_r2020-01-01_00-00-00.txt", "service_rnotes.log",
      "service_r2020-01-01_00-00-00.restart-x.log", "service_r2020-1-01_00-00-00.log"};
  for (const auto& n : foreign) touch(n);

  now_ = utc(2024, 3, 4, 12, 0, 0);
  auto sink = open();
  sink->write(record("one"));
  now_ = utc(2024, 3, 5, 12, 0, 0);
  sink->write(record("two"));  // rotation: 91 of ours

  // Only ours[0] goes. The other 89 and the newly rotated file make 90; the current file and the
  // foreign ones don't count towards the limit.
  std::vector<std::string> expected(ours.begin() + 1, ours.end());
  expected.push_back("service_r2024-03-05_13-00-00.log");
  expected.push_back("service_rCURRENT.log");
  expected.insert(expected.end(), foreign.begin(), foreign.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir_), expected);
  EXPECT_FALSE(fs::exists(dir_ / "service_r2024-01-01_00-00-00.log"));
}

TEST_F(FileSinkTest, ContinuesTodaysFileAndRotatesAnOlderOne) {
  struct Case {
    system_clock::time_point last_change;
    bool rotated;
  };
  // The local date decides, not the UTC date or the age: 00:30 UTC is 01:30 on the same local day
  // as now_, so the file is continued. The rotated name carries the time of opening, not the old
  // file's date.
  for (const Case& c : {Case{utc(2024, 3, 5, 0, 30, 0), false},
                        Case{utc(2024, 3, 4, 22, 30, 0), true}}) {  // 23:30 local, yesterday
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path current_path = dir_ / "service_rCURRENT.log";
    // The temporary stream closes at the end of this statement. It has to be closed before utimes
    // runs, or its final write could set the file time anew.
    std::ofstream(current_path) << "earlier run\n";
    const timeval times[2] = {{system_clock::to_time_t(c.last_change), 0},
                              {system_clock::to_time_t(c.last_change), 0}};
    ASSERT_EQ(::utimes(current_path.c_str(), times), 0);

    auto sink = open();
    sink->write(record("this run"));
    EXPECT_EQ(fs::exists(dir_ / "service_r2024-03-05_14-07-09.log"), c.rotated);
    EXPECT_EQ(current().find("earlier run") != std::string::npos, !c.rotated);
    EXPECT_NE(current().find("this run"), std::string::npos);
  }
}

// Each record carries its thread, its index and the length of its filler, so a torn or mixed line
// fails either the regex or the length check. The clock stands still and 3200 records of at most
// about 3 KB stay below 16 MiB, so everything is in the current file.
TEST_F(FileSinkTest, RecordsOfManyThreadsStayWhole) {
  auto sink = open();
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied, since the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        const std::size_t width = static_cast<std::size_t>((t * 977 + i * 131) % 3000);
        sink->write(record(fmt::format("{}:{}:{}:{}", t, i, width, std::string(width, 'z'))));
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::regex shape(R"(\[[^\]]+\] INFO \[src/ipc/connection\.cc:42\] (\d+):(\d+):(\d+):(z*))");
  std::istringstream lines(current());
  std::string l;
  // The index expected next from each thread; lines of different threads may interleave freely.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (std::getline(lines, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 120);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // one thread's records keep their order
    EXPECT_EQ(std::stoul(m[3]), m[4].length());
    ++total;
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

TEST_F(FileSinkTest, FolderThatCannotBeCreated) {
  std::ofstream(dir_ / "blocker") << "a file, not a folder";
  // Calls the sink's open directly, because the fixture's helper reports a failed open as a test
  // failure.
  auto sink = RotatingFileSink::open((dir_ / "blocker" / "service").string(), "service", options());
  EXPECT_FALSE(sink.has_value());
}

}  // namespace
}  // namespace trov_common::log
