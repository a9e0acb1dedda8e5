/*
 * Exercises the loading and storing of a Config2 record as a TOML file. Load tests put bytes at
 * config2_path(), call load2(), and check both the returned record and the captured log, because
 * load hands back a plain Config2 and reports trouble only through the log. Store tests go the
 * other way and look at the bytes, the mode and any stray temporary files left in the folder.
 * Tests that need a smaller file size limit or another user id run their body in a forked child,
 * so the test process keeps its own.
 */
#include "libs/trov_common/src/config/record_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/record_scan.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/thread/thread.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;
using testing::read_file;
using testing::write_file;

Config2 load2() { return load_record_file<Config2Format>("2"); }
void store2(const Config2& c) { store_record_file<Config2Format>("2", c); }

// The option with a space in its key and a quote plus a newline in its value makes the round trip
// tests depend on correct TOML quoting and escaping.
Config2 sample() {
  Config2 c;
  c.rendezvous_server = "rs.example.net:21116";
  c.nat_type = 2;
  c.serial = 7;
  c.unlock_pin = "plain-in-this-test";
  c.socks = Socks5Server{"socks5://127.0.0.1:1080", "u", "p"};
  c.options = {{"allow-websocket", "Y"}, {"key with space", "it's\nmulti"}};
  return c;
}

// `name` also becomes the gtest case name, so it may hold only letters, digits and underscores.
// `expected` is compared as a whole, so fields that must fall back to their defaults are checked
// too.
struct LoadCase {
  const char* name;
  std::string bytes;
  Config2 expected;
  const char* error;  // displayed text in the load message; null for none
};

// Starts from a default Config2, so a case states only the fields that the file is expected to
// change.
Config2 with(std::function<void(Config2&)> f) {
  Config2 c;
  f(c);
  return c;
}

class LoadOutcomesTest : public ConfigStoreTest, public ::testing::WithParamInterface<LoadCase> {};

// The capture starts after the file is written, so it sees the messages of the load alone. A case
// without an error demands an empty log, which means that resetting a wrongly typed field is
// silent.
TEST_P(LoadOutcomesTest, GivesRecordAndLogText) {
  const LoadCase& c = GetParam();
  write_file(config2_path(), c.bytes);
  log::CaptureForTesting capture;
  EXPECT_EQ(load2(), c.expected);
  if (c.error) {
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0],
              "Failed to load config '" + config2_path() + "': " + std::string(c.error));
    EXPECT_EQ(capture.entries()[0].level, log::Level::Error);
    EXPECT_EQ(capture.entries()[0].target, "trov_common::config");
  } else {
    EXPECT_TRUE(capture.messages().empty());
  }
}

// A field of the wrong type falls back to its default while the other fields survive, but text
// that is not valid TOML loses the whole record. Int32Overflow shows the range: 2147483648 is one
// above the int32 maximum, so serial resets, while -2147483648 is the minimum and is kept.
// 9223372036854775808 is one above the int64 maximum and fails the parse itself. One bad entry
// drops all of `options`, including the good 'a'. A `socks` that is no table fails the whole file,
// unlike `options`.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadOutcomesTest,
    ::testing::Values(
        LoadCase{"Empty", "", {}, nullptr},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBFserial = 5\n",
                 with([](Config2& c) { c.serial = 5; }), nullptr},
        LoadCase{"DuplicateKey", "serial = 5\nserial = 6\n", {}, "Bad TOML data"},
        LoadCase{"NotToml", "serial = \n", {}, "Bad TOML data"},
        LoadCase{"InvalidUtf8",
                 "rendezvous_server = 'a\xFF'\n",
                 {},
                 "Failed to read configuration file"},
        LoadCase{"WrongTypeResetsOneField",
                 "rendezvous_server = 'h:1'\nnat_type = 'one'\nserial = 9\n", with([](Config2& c) {
                   // nat_type is left out because 'one' is no integer; the fields before and after
                   // it must still load.
                   c.rendezvous_server = "h:1";
                   c.serial = 9;
                 }),
                 nullptr},
        LoadCase{"TextFieldHoldingNumber", "unlock_pin = 1234\nserial = 4\n",
                 with([](Config2& c) { c.serial = 4; }), nullptr},
        LoadCase{"Int32Overflow", "serial = 2147483648\nnat_type = -2147483648\n",
                 with([](Config2& c) { c.nat_type = -2147483647 - 1; }), nullptr},
        LoadCase{"FloatForInteger", "serial = 4.0\n", {}, nullptr},
        LoadCase{"Int64Overflow", "serial = 9223372036854775808\n", {}, "Bad TOML data"},
        LoadCase{"OptionsWithOneBadEntry", "serial = 4\n[options]\na = 'x'\nb = 1\n",
                 with([](Config2& c) { c.serial = 4; }), nullptr},
        LoadCase{"OptionsNotATable", "options = 'x'\nserial = 4\n",
                 with([](Config2& c) { c.serial = 4; }), nullptr},
        LoadCase{"SocksNotATable", "serial = 4\nsocks = 'x'\n", {}, "Bad TOML data"},
        LoadCase{"SocksWithProxyOnly", "[socks]\nproxy = 'h:1'\nother = 1\n", with([](Config2& c) {
                   // Missing texts inside the table load as empty and the unknown key `other` is
                   // ignored.
                   c.socks = Socks5Server{"h:1", "", ""};
                 }),
                 nullptr},
        LoadCase{"SocksWithWrongTypedPassword", "[socks]\nproxy = 'h:1'\npassword = 5\n",
                 with([](Config2& c) {
                   // The wrongly typed password becomes empty without costing the proxy beside it.
                   c.socks = Socks5Server{"h:1", "", ""};
                 }),
                 nullptr},
        LoadCase{"UnknownKeysAndCaseMismatch",
                 "Serial = 5\nextra = [1, 2]\n[more]\nx = 1\n",
                 {},
                 nullptr},
        LoadCase{"InlineOptionsTable", "options = { a = 'b' }\n", with([](Config2& c) {
                   c.options = {{"a", "b"}};
                 }),
                 nullptr}),
    [](const auto& tp) { return std::string(tp.param.name); });

// ---- Texts refused before parsing, by the limits on size and key segments.

constexpr char kTooDeep[] = "Bad TOML data: a key or table header has more than 64 segments";
// The load tests match these texts in full, so a change to a limit or its wording has to be made
// here as well.
constexpr char kTooMany[] =
    "Bad TOML data: dotted keys and table headers hold more than 4096 segments in all";
constexpr char kTooLarge[] = "Bad TOML data: the file is larger than 33554432 bytes (32 MiB)";

// `segment` repeated `n` times, joined by dots.
std::string dotted(std::size_t n, std::string_view segment = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += segment;
  }
  return out;
}

// "serial = 5" first, so that a loaded file shows it was parsed.
std::string after_serial(std::string_view rest) { return "serial = 5\n" + std::string(rest); }

// `count` keys of two segments each: 2 * count segments in all.
std::string two_segment_keys(std::size_t count) {
  std::string out;
  // The running number keeps the keys distinct; a duplicate key would be refused as bad TOML and
  // hide what the case is about.
  for (std::size_t i = 0; i < count; ++i) out += "k" + std::to_string(i) + ".x = 1\n";
  return out;
}

// A file of exactly `size` bytes: serial, then a comment filling the rest.
std::string padded_to(std::size_t size) {
  std::string out = "serial = 5\n#";
  // One byte is held back for the final newline. The opening text takes 12 bytes, so `size` must
  // be at least 13 or the resize would cut into it.
  out.resize(size - 1, 'x');
  return out + "\n";
}

// `text` is a function so that a large input, up to 32 MiB here, is built only while its own test
// runs and is not held in the parameter list.
struct ScanCase {
  const char* name;
  std::function<std::string()> text;
  const char* refusal;  // the displayed load error; null when the file loads
};

class RecordScanTest : public ConfigStoreTest, public ::testing::WithParamInterface<ScanCase> {};

// Every text starts with "serial = 5". A refused file must still give a fully default record, so
// nothing read before the offending key may leak into the result.
TEST_P(RecordScanTest, LoadsOrIsRefusedNamingTheLimit) {
  const ScanCase& c = GetParam();
  write_file(config2_path(), c.text());
  log::CaptureForTesting capture;
  const Config2 loaded = load2();
  if (c.refusal) {
    EXPECT_EQ(loaded, Config2{});
    EXPECT_EQ(capture.count("Failed to load config '" + config2_path() + "': " + c.refusal), 1u);
  } else {
    EXPECT_EQ(loaded.serial, 5);
    EXPECT_TRUE(capture.messages().empty());
  }
}

// With 100 segments this would be refused if it were counted as a key, so a file holding it inside
// a string or comment loads only when the scan skips that text.
const std::string kKeyLike = dotted(100) + " = 1";
const std::string kDeepKeyLine = dotted(65) + " = 1\n";

// Cases come in pairs around each limit. 2048 keys of two segments make exactly 4096 and load;
// adding "[t]" makes 4097 and is refused, so a header counts even with one segment, while 5000
// plain one-segment keys do not count. KeyAfterAStringEndingInQuotes checks that the scan leaves
// strings at the right place: four closing quotes are one quote of content plus the delimiter, and
// a backslash in a single-quoted string escapes nothing. Misreading either would hide the deep key
// that follows.
INSTANTIATE_TEST_SUITE_P(
    Limits, RecordScanTest,
    ::testing::Values(
        ScanCase{"KeyOf64Segments", [] { return after_serial(dotted(64) + " = 1\n"); }, nullptr},
        ScanCase{"KeyOf65Segments", [] { return after_serial(kDeepKeyLine); }, kTooDeep},
        ScanCase{"SpacedKeyOf65Segments",
                 [] { return after_serial(dotted(65, " a ") + " = 1\n"); }, kTooDeep},
        ScanCase{"HeaderOf64Segments",
                 [] { return after_serial("[" + dotted(64) + "]\nx = 1\n"); }, nullptr},
        ScanCase{"HeaderOf65Segments",
                 [] { return after_serial("[" + dotted(65) + "]\nx = 1\n"); }, kTooDeep},
        ScanCase{"ArrayTableHeaderOf65Segments",
                 [] { return after_serial("[[" + dotted(65) + "]]\nx = 1\n"); }, kTooDeep},
        ScanCase{"InlineTableKeyOf65Segments",
                 [] { return after_serial("t = { b = 1, " + dotted(65) + " = 1 }\n"); },
                 kTooDeep},
        ScanCase{"KeyInAnArrayAfterAComment",
                 [] {
                   // The '#' in quotes must not start a comment, and the bracket inside the real
                   // comment must not close the array. The deep key is found only if both are read
                   // correctly.
                   return after_serial("t = [ { x = '#' }, # a comment ]\n  { " + dotted(65) +
                                       " = 1 } ]\n");
                 },
                 kTooDeep},
        ScanCase{"SegmentsInAllAtTheLimit", [] { return after_serial(two_segment_keys(2048)); },
                 nullptr},
        ScanCase{"SegmentsInAllOverTheLimit",
                 [] { return after_serial(two_segment_keys(2048) + "[t]\n"); }, kTooMany},
        ScanCase{"OneSegmentKeysDoNotCount",
                 [] {
                   std::string text;
                   // 5000 is above the 4096 limit on purpose, so the file would be refused if
                   // plain keys were added to the total.
                   for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + " = 1\n";
                   return after_serial(text);
                 },
                 nullptr},
        ScanCase{"QuotedDots",
                 [] {
                   // A quoted run of dots is a single segment, so the second key has two segments
                   // and not 101.
                   return after_serial("\"" + dotted(100) + "\" = 1\n'" + dotted(100, "b") +
                                       "'.b = 2\n[\"" + dotted(100, "c") + "\"]\nx = 1\n");
                 },
                 nullptr},
        ScanCase{"QuotedSegmentsCount",
                 [] { return after_serial(dotted(65, "\"\"") + " = 1\n"); }, kTooDeep},
        ScanCase{"DotsInSingleLineStrings",
                 [] {
                   // In v2 the escaped quote comes first, so a scan that ended the string there
                   // would take the rest for a key.
                   return after_serial("v1 = '" + kKeyLike + "'\nv2 = \"\\\" " + kKeyLike +
                                       "\"\n");
                 },
                 nullptr},
        ScanCase{"DotsInMultiLineStrings",
                 [] {
                   // The key-like text sits at the start of a line, where a real key would be. In
                   // v3 the first of the three quotes after the backslash is escaped and the
                   // remaining two cannot close the string, so it runs on over the next line.
                   return after_serial("v1 = \"\"\"\n" + kKeyLike + "\n\"\"\"\nv2 = '''\n" +
                                       kKeyLike + "\n'''\nv3 = \"\"\"a\\\"\"\"\n" + kKeyLike +
                                       "\n\"\"\"\n");
                 },
                 nullptr},
        ScanCase{"KeyAfterAStringEndingInQuotes",
                 [] { return after_serial("v = \"\"\"x\"\"\"\"\nw = 'a\\'\n" + kDeepKeyLine); },
                 kTooDeep},
        ScanCase{"DotsInComments",
                 [] {
                   // Covers a comment in each of its positions: on its own line, after a value and
                   // after a table header.
                   return after_serial("# " + kKeyLike + "\nv = 1 # " + kKeyLike + "\n[t] # " +
                                       kKeyLike + "\n");
                 },
                 nullptr},
        ScanCase{"FileOf32MiB", [] { return padded_to(kMaxRecordFileBytes); }, nullptr},
        ScanCase{"FileOf32MiBAndOneByte", [] { return padded_to(kMaxRecordFileBytes + 1); },
                 kTooLarge}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Files that would exhaust the stack or take seconds in the parser are refused on a thread
// with the service's stack size.
class HostileRecordTest : public ConfigStoreTest, public ::testing::WithParamInterface<ScanCase> {};

// The load runs on a spawned thread with the small stack, so recursion over the nested key would
// crash here even if the main thread had room for it.
TEST_P(HostileRecordTest, IsRefusedOnAServiceThread) {
  write_file(config2_path(), GetParam().text());
  log::CaptureForTesting capture;
  std::promise<Config2> loaded;
  trov_common::thread::ThreadOptions options;
  options.stack_size = trov_common::thread::kDefaultMinStack;
  // This has to be an ASSERT: if the thread did not start, nobody would fulfil the promise and the
  // get() below would wait forever.
  ASSERT_TRUE(trov_common::thread::spawn_detached([&] { loaded.set_value(load2()); }, options));
  // get() blocks until the load has finished, which keeps the captured locals alive for the
  // detached thread and makes the log complete before it is counted.
  EXPECT_EQ(loaded.get_future().get(), Config2{});
  // `refusal` is used without a null check, so each case of this suite must name one.
  EXPECT_EQ(
      capture.count("Failed to load config '" + config2_path() + "': " + GetParam().refusal), 1u);
}

// Dotted keys under a hundred parents that exist already.
std::string many_parents(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    // The child number never repeats, so the keys stay distinct, while `i % 100` returns to the
    // same parents: p0.c0, p1.c1, and p0.c100 again at i = 100.
    out += "p" + std::to_string(i % 100) + ".c" + std::to_string(i) + " = 1\n";
  }
  return out;
}

// All these inputs are far below 32 MiB, so the segment limits and not the size limit must refuse
// them. DeepKey is only about 61 KB: 30800 letters, 30799 dots and "=1".
INSTANTIATE_TEST_SUITE_P(
    Files, HostileRecordTest,
    ::testing::Values(ScanCase{"DeepKey", [] { return dotted(30800) + "=1\n"; }, kTooDeep},
                      ScanCase{"DeepHeader", [] { return "[" + dotted(30800) + "]\n"; }, kTooDeep},
                      ScanCase{"DeepQuotedKey", [] { return dotted(30800, "\"\"") + "=1\n"; },
                               kTooDeep},
                      ScanCase{"ManyParents", [] { return many_parents(2 << 20); }, kTooMany}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ConfigStoreTest, StoreOverTheLoadLimitKeepsTheOldFile) {
  store2(sample());
  const std::string before = read_file(config2_path());
  Config2 big = sample();
  // This value alone is as long as the limit, so the text around it puts the file over.
  big.options["big"] = std::string(kMaxRecordFileBytes, 'x');
  log::CaptureForTesting capture;
  store2(big);
  EXPECT_EQ(
      capture.count("Failed to store 2 config: Failed to serialize configuration data into TOML"),
      1u);
  // Compares raw bytes, since the old file must be left untouched and not merely load as the same
  // record.
  EXPECT_EQ(read_file(config2_path()), before);
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigStoreTest, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
  log::CaptureForTesting capture;
  EXPECT_EQ(load2(), Config2{});
  EXPECT_TRUE(capture.messages().empty());
  // Loading must not create folders as a side effect.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home_) / "Library"));
}

TEST_F(ConfigStoreTest, OpenFailureOtherThanAbsenceIsGeneralLoadError) {
  // A regular file in the middle of the path makes the open fail with ENOTDIR instead of ENOENT.
  // Only absence is silent; this failure must be logged.
  write_file(home_ + "/Library/Preferences", "a file where a folder belongs");
  log::CaptureForTesting capture;
  EXPECT_EQ(load2(), Config2{});
  EXPECT_EQ(capture.count("Failed to load config '" + config2_path() +
                          "': Failed to load configuration file"),
            1u);
}

TEST_F(ConfigStoreTest, StoreThenLoadRoundTripsAndDropsUnknownKeys) {
  write_file(config2_path(), "serial = 4\nunknown = 'kept?'\n");
  Config2 c = load2();
  c.options["k"] = "v";
  store2(c);
  // The store writes the record alone and does not merge it with the text on disk, so a key that
  // Config2 does not know is lost.
  EXPECT_EQ(read_file(config2_path()).find("unknown"), std::string::npos);
  store2(sample());
  EXPECT_EQ(load2(), sample());
  EXPECT_TRUE(stray_files().empty());
}

class StoreModeTest : public ConfigStoreTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(StoreModeTest, FileIsOwnerOnlyWhateverTheUmask) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the function early.
  mode_t saved = ::umask(GetParam());
  store2(sample());
  store2(Config2{});  // replacing an existing file as well
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat(config2_path().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The folder, unlike the file, follows the umask: 077 gives 0700 and 000 gives 0777.
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~GetParam());
  EXPECT_TRUE(stray_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Umasks, StoreModeTest, ::testing::Values(mode_t{000}, mode_t{077}));

// The name is the file name without its last extension, then process id, thread number and stamp.
// Only the part after the last dot goes, so "My.App2.toml" keeps "My.App2". A name that is nothing
// but a leading dot and text counts as having no extension, so ".toml" stays whole.
TEST(TempFileName, ReplacesTheExtension) {
  struct Case {
    const char* file;
    const char* temp;
  } cases[] = {
      {"CorvendRemote2.toml", "CorvendRemote2.812_ThreadId(3)_1700000000123456789"},
      {"My.App2.toml", "My.App2.812_ThreadId(3)_1700000000123456789"},
      {"My App_local.toml", "My App_local.812_ThreadId(3)_1700000000123456789"},
      {".toml", ".toml.812_ThreadId(3)_1700000000123456789"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temp_file_name(c.file, 812, 3, 1700000000123456789ull), c.temp);
  }
}

TEST(ThreadNumber, StableOnAThreadAndDistinctAcrossThreads) {
  std::uint64_t mine = current_thread_number();
  EXPECT_EQ(current_thread_number(), mine);
  std::uint64_t other = 0;
  // The join comes before `other` is read, so the two threads never touch it at once.
  std::thread([&] { other = current_thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

// A clock before the epoch makes the stamp the attempt number, so the first name is known.
TEST_F(ConfigStoreTest, ClashingTemporaryNameIsLeftAloneAndAnotherIsUsed) {
  SetStampClockForTesting([] { return std::optional<std::uint64_t>(); });
  // The first store makes the folder and finishes with its temporary name gone. The next store
  // starts again at attempt 1, so `first` is exactly the name it will try.
  store2(Config2{});
  const std::string first =
      folder() + "/" +
      temp_file_name("CorvendRemote2.toml", ::getpid(), current_thread_number(), 1);
  write_file(first, "someone else's");
  log::CaptureForTesting capture;
  store2(sample());
  // Moving on to another name is normal operation and logs nothing.
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(load2(), sample());
  EXPECT_EQ(read_file(first), "someone else's");
  // The one stray file is the one placed by the test; the store's own temporary file is gone.
  EXPECT_EQ(stray_files().size(), 1u);
}

TEST_F(ConfigStoreTest, PlantedSymlinkUnderTheTemporaryNameIsNotFollowed) {
  SetStampClockForTesting([] { return std::optional<std::uint64_t>(); });
  store2(Config2{});
  const std::string first =
      folder() + "/" +
      temp_file_name("CorvendRemote2.toml", ::getpid(), current_thread_number(), 1);
  const std::string outside = home_ + "/outside";
  // The link dangles. An open that created the file through it would bring `outside` into being,
  // which the last check rules out.
  ASSERT_EQ(::symlink(outside.c_str(), first.c_str()), 0);
  store2(sample());
  EXPECT_EQ(load2(), sample());
  EXPECT_FALSE(std::filesystem::exists(outside));
}

// A regular file named Library keeps the folders below it from being created. An empty suffix
// leaves two spaces in the message, as the second case expects.
TEST_F(ConfigStoreTest, FolderCreationFailureNamesTheSuffix) {
  write_file(home_ + "/Library", "not a folder");
  struct Case {
    const char* suffix;
    const char* message;
  } cases[] = {
      {"2", "Failed to store 2 config: Failed to create directory"},
      {"", "Failed to store  config: Failed to create directory"},
  };
  for (const Case& c : cases) {
    log::CaptureForTesting capture;
    store_record_file<Config2Format>(c.suffix, sample());
    EXPECT_EQ(capture.count(c.message), 1u) << c.suffix;
  }
}

TEST_F(ConfigStoreTest, TextThatTomlCannotHoldIsNotWritten) {
  store2(sample());
  Config2 bad = sample();
  // 0xC3 opens a two-byte UTF-8 sequence and '(' cannot continue it, so the value is not valid
  // UTF-8.
  bad.options["k"] = "\xC3(";
  log::CaptureForTesting capture;
  store2(bad);
  EXPECT_EQ(
      capture.count("Failed to store 2 config: Failed to serialize configuration data into TOML"),
      1u);
  EXPECT_EQ(load2(), sample());
}

TEST(RecordFileErrors, RootPathHasNoFolder) {
  auto r = detail::store_record_text("/", [] { return Result<std::string>(""); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Bad configuration directory: / is a root or prefix");
}

// Runs `body` in a child and returns its exit status; the child reports through it.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio flushing inherited from the parent, so the child does
  // not print or clean up on its behalf.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal maps to 100 plus its number, for example 109 for SIGKILL, which keeps it
  // apart from the small codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(ConfigStoreTest, UnwritableFolderKeepsTheOldFile) {
  store2(sample());
  const std::string before = read_file(config2_path());
  // Opens the home folder for passage, so that the child can still reach the config folder after
  // it has changed to another user.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  int rc = in_child([&] {
    // Root passes every permission check; a plain user does not.
    if (::geteuid() == 0) {
      ::chmod(folder().c_str(), 0755);
      // The group ids go first, because once the user id is dropped the process may no longer
      // change them. Status 2 marks a failed setup, as opposed to 1 for a wrong log.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
    } else {
      ::chmod(folder().c_str(), 0555);
    }
    log::CaptureForTesting capture;
    store2(Config2{});
    return capture.count("Failed to store 2 config: Failed to open configuration file") == 1 ? 0
                                                                                             : 1;
  });
  // The child's chmod acts on the folder that both processes share, so the parent gives the owner
  // full access again before going on.
  EXPECT_EQ(rc, 0);
  ::chmod(folder().c_str(), 0700);
  EXPECT_EQ(read_file(config2_path()), before);
}

TEST_F(ConfigStoreTest, FailedWriteRemovesTheTemporaryFile) {
  store2(Config2{});
  const std::string before = read_file(config2_path());
  int rc = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Sixteen bytes cannot hold the sample, whose server name alone has 20. With SIGXFSZ ignored
    // the write fails with an error instead of killing the child. The limit dies with the child,
    // which matters because a plain user cannot raise a lowered hard limit.
    rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    log::CaptureForTesting capture;
    store2(sample());
    return capture.count("Failed to store 2 config: Failed to write configuration file") == 1 ? 0
                                                                                              : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(config2_path()), before);
  EXPECT_TRUE(stray_files().empty());
}

}  // namespace
}  // namespace trov_common::config
