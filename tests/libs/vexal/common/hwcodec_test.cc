/*
 * Checks how a hardware codec configuration is written as JSON and TOML, read back, stored, and
 * probed for by a child process. The writer and parser cases work on values alone; the store and
 * probe cases run inside fixtures that reset the module's process-wide state around each test and
 * capture its log. The store cases follow a text through parsing, the cache, the file and the log.
 * The probe cases run small shell scripts as the child and judge by log lines, elapsed time and
 * how often the executable path was asked for.
 */
#include "libs/vexal/src/common/hwcodec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/record_file.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace vexal::common::hwcodec {
namespace {

using namespace std::chrono_literals;
using trov_common::config::testing::ConfigStoreTest;
using trov_common::config::testing::read_file;

// The text ends at the closing brace with no newline, so the TOML cases can append the closing
// quotes straight after it.
constexpr char kEmptySeven[] =
    "{\n"
    "  \"signature\": 7,\n"
    "  \"ram_encode\": [],\n"
    "  \"ram_decode\": []\n"
    "}";

// Covers a negative priority, the NONE device, and a name holding a quote, a backslash and a
// newline, each of which JSON has to escape. The signature stays at 0 and no mc_name is set.
HwCodecConfig two_codecs() {
  HwCodecConfig config;
  config.ram_encode.push_back(
      CodecInfo{"h264_vt", std::nullopt, CodecFormat::H264, -2, HwDeviceType::VIDEOTOOLBOX});
  config.ram_encode.push_back(
      CodecInfo{"a\"b\\c\n", std::nullopt, CodecFormat::AV1, 7, HwDeviceType::VULKAN});
  config.ram_decode.push_back(
      CodecInfo{"hevc", std::nullopt, CodecFormat::H265, 0, HwDeviceType::NONE});
  return config;
}

// Whole texts are compared, so the two-space indentation, the key order, `[]` on one line for an
// empty list and the lack of a final newline are all fixed. An unset mc_name leaves no key behind,
// not even a null.
TEST(HwCodecWriteTest, IndentedFormIsExact) {
  HwCodecConfig seven;
  seven.signature = 7;
  EXPECT_EQ(hwcodec_config_to_pretty_json(seven).value(), kEmptySeven);
  EXPECT_EQ(hwcodec_config_to_pretty_json(two_codecs()).value(),
            "{\n"
            "  \"signature\": 0,\n"
            "  \"ram_encode\": [\n"
            "    {\n"
            "      \"name\": \"h264_vt\",\n"
            "      \"format\": \"H264\",\n"
            "      \"priority\": -2,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"a\\\"b\\\\c\\n\",\n"
            "      \"format\": \"AV1\",\n"
            "      \"priority\": 7,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VULKAN\"\n"
            "    }\n"
            "  ],\n"
            "  \"ram_decode\": [\n"
            "    {\n"
            "      \"name\": \"hevc\",\n"
            "      \"format\": \"H265\",\n"
            "      \"priority\": 0,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(HwCodecWriteTest, CompactFormKeepsTheKeyOrder) {
  EXPECT_EQ(hwcodec_config_to_json(HwCodecConfig{}).value(),
            R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(hwcodec_config_to_json(two_codecs()).value(),
            R"({"signature":0,"ram_encode":[{"name":"h264_vt","format":"H264","priority":-2,)"
            R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},{"name":"a\"b\\c\n","format":"AV1",)"
            R"("priority":7,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[{"name":"hevc",)"
            R"("format":"H265","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})");
  HwCodecConfig max;
  // This is 2^64 - 1. It has to be printed as an unsigned integer: taken as signed it would come
  // out as -1, and a double would round it.
  max.signature = UINT64_MAX;
  EXPECT_EQ(hwcodec_config_to_json(max).value(),
            R"({"signature":18446744073709551615,"ram_encode":[],"ram_decode":[]})");
  HwCodecConfig bad;
  // A lone 0xff byte is not valid UTF-8, so both writers return an error and no text.
  bad.ram_decode.push_back(CodecInfo{"\xff", std::nullopt, CodecFormat::VP8, 0, HwDeviceType::DRM});
  EXPECT_FALSE(hwcodec_config_to_json(bad));
  EXPECT_FALSE(hwcodec_config_to_pretty_json(bad));
}

TEST(HwCodecWriteTest, DebugFormNamesEveryField) {
  HwCodecConfig config = two_codecs();
  // One encoder without an mc_name and one decoder with it show both spellings, None and Some.
  // Unlike the JSON forms, the debug form prints this field.
  config.ram_encode.resize(1);
  config.ram_decode[0].mc_name = "mc";
  EXPECT_EQ(hwcodec_config_debug(config),
            "HwCodecConfig { signature: 0, ram_encode: [CodecInfo { name: \"h264_vt\", mc_name: "
            "None, format: H264, priority: -2, hwdevice: AV_HWDEVICE_TYPE_VIDEOTOOLBOX }], "
            "ram_decode: [CodecInfo { name: \"hevc\", mc_name: Some(\"mc\"), format: H265, "
            "priority: 0, hwdevice: AV_HWDEVICE_TYPE_NONE }] }");
}

// A TOML literal block takes its text as it stands, and a newline right after the opening quotes
// is not part of the value. Three single quotes inside the text would end the block early, so such
// a text goes into a basic block, where double quotes and backslashes are escaped.
TEST(HwCodecWriteTest, TomlDocumentIsALiteralBlockUnlessTheTextHoldsThreeQuotes) {
  EXPECT_EQ(hwcodec_toml_document(kEmptySeven).value(),
            std::string("config = '''\n") + kEmptySeven + "'''\n");

  HwCodecConfig quoted;
  // JSON already doubles the backslash at the end of this name, and the basic block has to escape
  // both again; otherwise parsing would give back one backslash where the JSON had two.
  quoted.ram_encode.push_back(
      CodecInfo{"x'''y\\", std::nullopt, CodecFormat::VP9, 1, HwDeviceType::QSV});
  const std::string json = hwcodec_config_to_pretty_json(quoted).value();
  const std::string doc = hwcodec_toml_document(json).value();
  // With start position 0, rfind can match only at the very front, which makes this a prefix
  // check.
  EXPECT_EQ(doc.rfind("config = \"\"\"\n{\n  \\\"signature\\\": 0,\n", 0), 0u) << doc;
  EXPECT_EQ(doc.substr(doc.size() - 5), "}\"\"\"\n");
  const toml::table table = toml::parse(doc);
  EXPECT_EQ(table["config"].value<std::string>(), json);
}

// An empty `expected` means the whole text has to be refused. The label becomes part of the test's
// name, so it must be unique and hold only letters, digits or underscores.
struct ParseCase {
  const char* label;
  const char* text;
  std::optional<HwCodecConfig> expected;
};

HwCodecConfig one_encoder(CodecInfo info, std::uint64_t signature = 0) {
  HwCodecConfig config;
  config.signature = signature;
  config.ram_encode.push_back(std::move(info));
  return config;
}

// The accepted encoder texts below spell this one record in different ways. Its mc_name is unset,
// even for the text that gives one.
const CodecInfo kVt{"vt", std::nullopt, CodecFormat::H264, 3, HwDeviceType::VIDEOTOOLBOX};

class HwCodecParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HwCodecParseTest, ReadsOrRejectsTheWholeText) {
  const auto parsed = parse_hwcodec_config(GetParam().text);
  if (GetParam().expected) {
    // Ends the case before an error result could be dereferenced, and prints the parser's own
    // message.
    ASSERT_TRUE(parsed) << trov_common::json::to_error(parsed.error()).text();
    EXPECT_EQ(*parsed, *GetParam().expected);
  } else {
    EXPECT_FALSE(parsed);
  }
}

// Top-level keys may be absent and take their defaults, while a record needs name, format,
// priority and hwdevice. A record may also be an array of exactly those four in that order, and an
// enum name may be an object with one key whose value is null. Unknown keys are skipped, and
// mc_name counts as one. A repeated known key, a null list or text after the object fails the
// whole parse. The priority 2147483648 is one above the largest signed 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Texts, HwCodecParseTest,
    ::testing::Values(
        ParseCase{"EmptyObject", "{}", HwCodecConfig{}},
        ParseCase{"NotJson", "hwcodec", std::nullopt},
        ParseCase{"NotAnObject", "[7]", std::nullopt},
        ParseCase{"SignatureOnly", R"({"signature":7})", HwCodecConfig{7, {}, {}}},
        ParseCase{"ObjectRecord",
                  R"({"ram_encode":[{"name":"vt","format":"H264","priority":3,)"
                  R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}]})",
                  one_encoder(kVt)},
        ParseCase{
            "ArrayRecordAndUnitObjects",
            R"({"ram_encode":[["vt",{"H264":null},3,{"AV_HWDEVICE_TYPE_VIDEOTOOLBOX":null}]],)"
            R"( "signature" : 2 })",
            one_encoder(kVt, 2)},
        ParseCase{"UnknownKeysAreSkipped",
                  R"({"x":[[{"deep":1}]],"ram_encode":[{"mc_name":"m","name":"vt","format":"H264",)"
                  R"("priority":3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","extra":null}]})",
                  one_encoder(kVt)},
        ParseCase{"MissingPriority",
                  R"({"ram_encode":[{"name":"vt","format":"H264",)"
                  R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
                  std::nullopt},
        ParseCase{"LowerCaseDevice", R"({"ram_decode":[["vt","H264",3,"av_hwdevice_type_none"]]})",
                  std::nullopt},
        ParseCase{"DevicePrefixOnly", R"({"ram_decode":[["vt","H264",3,"AV_HWDEVICE_TYPE_"]]})",
                  std::nullopt},
        ParseCase{"UnknownFormat", R"({"ram_decode":[["vt","MPEG2",3,"AV_HWDEVICE_TYPE_NONE"]]})",
                  std::nullopt},
        ParseCase{"ThreeElements", R"({"ram_decode":[["vt","H264",3]]})", std::nullopt},
        ParseCase{"FiveElements", R"({"ram_decode":[["vt","H264",3,"AV_HWDEVICE_TYPE_NONE",1]]})",
                  std::nullopt},
        ParseCase{"UnitObjectWithTwoNames",
                  R"({"ram_decode":[["vt",{"H264":null,"VP8":null},3,)"
                  R"("AV_HWDEVICE_TYPE_NONE"]]})",
                  std::nullopt},
        ParseCase{"UnitObjectWithAValue",
                  R"({"ram_decode":[["vt",{"H264":1},3,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
        ParseCase{"DuplicateTopKey", R"({"signature":1,"signature":1})", std::nullopt},
        ParseCase{"DuplicateRecordKey",
                  R"({"ram_encode":[{"name":"vt","name":"vt","format":"H264","priority":3,)"
                  R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
                  std::nullopt},
        ParseCase{"NegativeSignature", R"({"signature":-1})", std::nullopt},
        ParseCase{"PriorityOutOfRange",
                  R"({"ram_decode":[["vt","H264",2147483648,"AV_HWDEVICE_TYPE_NONE"]]})",
                  std::nullopt},
        ParseCase{"NullList", R"({"ram_encode":null})", std::nullopt},
        ParseCase{"TrailingText", "{} x", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Skipping an unknown value must not cost a stack frame per level, since 100,000 nested arrays
// could overflow the stack. A plain TEST can share the suite name because the instantiated cases
// run as Texts/HwCodecParseTest.
TEST(HwCodecParseTest, DeepUnknownValuesDoNotRecurse) {
  std::string text = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(parse_hwcodec_config(text));
}

class HwCodecStoreTest : public ConfigStoreTest {
 protected:
  // The module is reset after the base has set up and, in TearDown, before the base tears down, so
  // both resets run inside the base fixture's environment. Without them a cached configuration
  // would leak into the next test.
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ResetHwcodecForTesting();
  }
  void TearDown() override {
    ResetHwcodecForTesting();
    ConfigStoreTest::TearDown();
  }
  std::string file() { return trov_common::config::record_file_path("_hwcodec"); }
  trov_common::log::CaptureForTesting capture;
};

// The file does not keep the given text: the one-line input is parsed and written again in the
// indented form inside a TOML block.
TEST_F(HwCodecStoreTest, StoresCachesAndMarksTheConfiguration) {
  EXPECT_EQ(hwcodec_config_if_set(), std::nullopt);
  EXPECT_FALSE(hwcodec_config_was_set());
  store_hwcodec_config(R"({"signature":7})");
  EXPECT_EQ(hwcodec_config_if_set(), (HwCodecConfig{7, {}, {}}));
  EXPECT_TRUE(hwcodec_config_was_set());
  EXPECT_EQ(read_file(file()), std::string("config = '''\n") + kEmptySeven + "'''\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits, which let the owner
  // alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(capture.count("set hwcodec config"), 1u);
  EXPECT_EQ(capture.count("HwCodecConfig { signature: 7, ram_encode: [], ram_decode: [] }"), 1u);
}

// Text that fails to parse does not leave the earlier configuration in place: signature 7 gives
// way to the default 0 in both cache and file, and the set message is logged for this store too.
TEST_F(HwCodecStoreTest, UnreadableTextStoresTheEmptyConfiguration) {
  store_hwcodec_config(R"({"signature":7})");
  store_hwcodec_config("not json");
  EXPECT_EQ(hwcodec_config_if_set(), HwCodecConfig{});
  EXPECT_NE(read_file(file()).find("\"signature\": 0,"), std::string::npos);
  EXPECT_EQ(capture.count("set hwcodec config"), 2u);
}

TEST_F(HwCodecStoreTest, AFailedWriteIsLoggedAndStillCached) {
  const std::string folder = std::filesystem::path(file()).parent_path();
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
  // A regular file in the folder's place makes the write fail even for root, which a read-only
  // folder would not. The folder's own parent has to exist first, or this file could not be
  // created.
  std::ofstream(folder) << "not a folder";
  store_hwcodec_config(R"({"signature":3})");
  EXPECT_EQ(hwcodec_config_if_set(), (HwCodecConfig{3, {}, {}}));
  // The checks inside the loop would be skipped silently if no entry matched, so the flag proves
  // that one did.
  bool logged = false;
  for (const auto& e : capture.entries()) {
    if (e.message.rfind("Failed to store _hwcodec config: ", 0) == 0) {
      logged = true;
      EXPECT_EQ(e.target, "trov_common::config");
      EXPECT_EQ(e.level, trov_common::log::Level::Error);
    }
  }
  EXPECT_TRUE(logged);
}

// A probe whose executable is a shell script written for the case; polls are short.
class HwCodecProbeTest : public HwCodecStoreTest {
 protected:
  std::string script(const std::string& body, mode_t mode = 0755) {
    const std::string path = home_ + "/probe_" + std::to_string(++scripts_) + ".sh";
    // The stream is a temporary and closes at the end of this statement. That matters because
    // Linux refuses to run a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  // With the defaults a child is polled for about 5 x 40 ms = 200 ms. The lambda captures the
  // fixture, so a probe started in the background must have asked for its path before the test
  // ends.
  ProbeSettings settings(std::string path, int polls = 5) {
    ProbeSettings s;
    s.executable = [this, path]() -> trov_common::Result<std::string> {
      ++asked_;
      return path;
    };
    s.polls = polls;
    s.poll_interval = 40ms;
    return s;
  }
  // Filtering by target keeps log lines of other modules out of the exact comparisons.
  std::vector<std::string> probe_lines() {
    std::vector<std::string> lines;
    for (const auto& e : capture.entries()) {
      if (e.target == "vexal::common::hwcodec") lines.push_back(e.message);
    }
    return lines;
  }
  int scripts_ = 0;
  std::atomic<int> asked_{0};
};

TEST_F(HwCodecProbeTest, AChildThatEndsEarlyIsNotKilled) {
  const std::string marker = home_ + "/args";
  const auto start = std::chrono::steady_clock::now();
  // Twenty polls would take 800 ms; an early end is seen long before.
  run_hwcodec_probe_child(settings(script("echo \"$@\" > " + marker + "\nexit 3"), 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  // An exit status shows that the child ended by itself; a killed one is reported with a signal.
  EXPECT_EQ(probe_lines(),
            std::vector<std::string>{"Check hwcodec config, exit with: exit status: 3"});
  // The script wrote `$@`, so the probe passes exactly this one argument.
  EXPECT_EQ(read_file(marker), "--check-hwcodec-config\n");
}

TEST_F(HwCodecProbeTest, AChildEndingBetweenPollsIsNoticedByTheNextPoll) {
  const auto start = std::chrono::steady_clock::now();
  // The child ends after about 100 ms, between the multiples 80 and 120 of the 40 ms interval.
  run_hwcodec_probe_child(settings(script("sleep 0.1\nexit 0"), 20));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 120ms);  // the third poll at the earliest, then the 30 ms pause
  EXPECT_LT(took, 600ms);  // well before the last of twenty polls
  EXPECT_EQ(probe_lines(),
            std::vector<std::string>{"Check hwcodec config, exit with: exit status: 0"});
}

TEST_F(HwCodecProbeTest, AChildThatNeverEndsIsKilledAndReaped) {
  const std::string pid_file = home_ + "/pid";
  // exec lets sleep take over the shell's process, so the pid written by `$$` is the one that gets
  // killed. Without it the kill would end the shell and leave sleep running. Three polls give up
  // after about 120 ms.
  run_hwcodec_probe_child(settings(script("echo $$ > " + pid_file + "\nexec sleep 100"), 3));
  const std::vector<std::string> lines = probe_lines();
  ASSERT_FALSE(lines.empty());
  // Reaped within the settling pause, or found not ready and waited for.
  if (lines.size() == 1) {
    EXPECT_EQ(lines[0], "Check hwcodec config, exit with: signal: 9 (SIGKILL)");
  } else {
    // 9 is the raw wait status of a process ended by SIGKILL without a core dump.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Check hwcodec config, status not ready yet, let's really wait",
                  "Check hwcodec config, wait result: Ok(ExitStatus(unix_wait_status(9)))"}));
  }
  const pid_t pid = std::stoi(read_file(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child nobody has
  // waited for is still there as a zombie, and the call would return 0.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

// Three ways to fail before a child runs: a file without execute permission, a missing file, and a
// path lookup that returns an error.
TEST_F(HwCodecProbeTest, AProbeThatCannotStartIsSilent) {
  run_hwcodec_probe_child(settings(script("exit 0", 0644)));
  run_hwcodec_probe_child(settings(home_ + "/missing"));
  ProbeSettings no_path = settings("");
  no_path.executable = []() -> trov_common::Result<std::string> {
    return trov_common::fail("no path");
  };
  run_hwcodec_probe_child(no_path);
  EXPECT_TRUE(probe_lines().empty());
}

// Waits until the probe asked for its executable `n` times, or half a second.
void wait_for(const std::atomic<int>& asked, int n) {
  // Running out of time is not reported here; the caller's check of the count shows it.
  const auto limit = std::chrono::steady_clock::now() + 500ms;
  while (asked < n && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
}

TEST_F(HwCodecProbeTest, StartsOnlyWhenAllowedAndOncePerProcess) {
  const std::string path = script("exit 0");
  // The upper-case `N` blocks the probe, while the lower-case `n` below does not. A blocked
  // request must not use up the one start per process, or the second call could start nothing.
  trov_common::config::override_options().set("enable-hwcodec", "N");
  start_hwcodec_probe_with(settings(path));
  // An event that should not happen cannot be waited for, so an unwanted probe gets 50 ms to show
  // itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(asked_, 0);

  trov_common::config::override_options().set("enable-hwcodec", "n");
  start_hwcodec_probe_with(settings(path));
  wait_for(asked_, 1);
  EXPECT_EQ(asked_, 1);
  // The first probe has ended; a second request still starts nothing.
  std::this_thread::sleep_for(150ms);
  start_hwcodec_probe_with(settings(path));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(asked_, 1);
}

TEST_F(HwCodecProbeTest, ASetConfigurationStopsTheProbe) {
  // This stores a configuration equal to the default one, and it still counts as set.
  store_hwcodec_config("{}");
  start_hwcodec_probe_with(settings(script("exit 0")));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(asked_, 0);
}

}  // namespace
}  // namespace vexal::common::hwcodec
