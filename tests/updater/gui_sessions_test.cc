/*
 * Checks how the updater finds the users with a graphical session, first the two text parsers on
 * their own and then the whole lookup. The lookup takes names from who, turns each into a uid with
 * id and asks launchctl whether a domain of that uid exists, with the console owner as a further
 * candidate. Here those programs are shell scripts in a temporary folder, whose answers come from
 * small data files and whose arguments go to log files. A test must therefore fill the data files
 * before it calls gui_session_uids, and read the logs afterwards.
 */
#include "src/updater/gui_sessions.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/updater/command_output.h"
#include "tests/updater/updater_test_util.h"

namespace corvend_remote::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct WordsCase {
  const char* label;
  std::string output;
  std::vector<std::string> words;
};
// GoogleTest finds this overload through the namespace of the type and prints the label when a
// case fails, where it would otherwise dump the bytes of the struct.
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.label; }

class FirstWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(FirstWordsTest, TakesTheFirstWordOfEachLine) {
  EXPECT_EQ(first_words_of_lines(GetParam().output), GetParam().words);
}

// The bytes c2 a0 are a no-break space, which ends a word just as an ASCII blank does. A lone ff
// is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd. Those literals are split before the
// letter b because b is a hex digit and would be read as part of the escape. Repeated names stay
// in the list, so removing duplicates is left to a later step.
INSTANTIATE_TEST_SUITE_P(
    WhoOutputs, FirstWordsTest,
    ::testing::Values(WordsCase{"Empty", "", {}},
                      WordsCase{"TwoSessions",
                                "alice    console  Dec 21 09:00\nbob      ttys000  Dec 21 09:05\n",
                                {"alice", "bob"}},
                      WordsCase{"BlankLinesSkipped", "\n \t \nalice console\n\n", {"alice"}},
                      WordsCase{
                          "CrLfEndings", "alice console\r\nbob ttys000\r\n", {"alice", "bob"}},
                      WordsCase{"NoFinalNewline", "alice", {"alice"}},
                      WordsCase{"LeadingBlanks", "   alice console", {"alice"}},
                      WordsCase{"UnicodeSpaceEndsWord", "al\xc2\xa0ice", {"al"}},
                      WordsCase{"InvalidUtf8Replaced",
                                "a\xff"
                                "b x\n",
                                {"a\xef\xbf\xbd"
                                 "b"}},
                      WordsCase{"RepeatedUserKept", "bob a\nbob b\n", {"bob", "bob"}}),
    [](const auto& p) { return std::string(p.param.label); });

struct UidCase {
  const char* label;
  std::string output;
  std::optional<std::uint32_t> uid;
};
void PrintTo(const UidCase& c, std::ostream* os) { *os << c.label; }

class ParseUidTest : public ::testing::TestWithParam<UidCase> {};

TEST_P(ParseUidTest, ReadsOneDecimalUid) {
  EXPECT_EQ(parse_uid_output(GetParam().output), GetParam().uid);
}

// The limit is that of 32 bits: 4294967295 is accepted and 4294967296, one more, gives no value
// instead of wrapping to 0. One leading plus is allowed, and blanks around the number are dropped,
// including U+3000 (e3 80 80) and U+00A0. Anything else beside the digits rejects the whole
// output, so "501 502" does not yield 501.
INSTANTIATE_TEST_SUITE_P(
    IdOutputs, ParseUidTest,
    ::testing::Values(
        UidCase{"Plain", "501\n", 501u}, UidCase{"Zero", "0", 0u},
        UidCase{"Padded", " \t501 \r\n", 501u},
        UidCase{"UnicodePadding",
                "\xe3\x80\x80"
                "7\xc2\xa0",
                7u},
        UidCase{"LeadingPlus", "+501", 501u}, UidCase{"Largest", "4294967295", 4294967295u},
        UidCase{"Overflow", "4294967296", std::nullopt},
        UidCase{"LongOverflow", "99999999999999999999999", std::nullopt},
        UidCase{"Empty", "", std::nullopt}, UidCase{"BlanksOnly", " \n", std::nullopt},
        UidCase{"PlusAlone", "+", std::nullopt}, UidCase{"DoublePlus", "++1", std::nullopt},
        UidCase{"Negative", "-1", std::nullopt}, UidCase{"TrailingLetters", "501x", std::nullopt},
        UidCase{"TwoNumbers", "501 502", std::nullopt},
        UidCase{"ErrorText", "id: alice: no such user", std::nullopt}),
    [](const auto& p) { return std::string(p.param.label); });

// Fake who, id and launchctl in a temporary folder. id answers from "id.map" ("name output"
// lines); launchctl succeeds for the domains listed in "launchctl.known". Each logs its
// arguments.
class FakeTools {
 public:
  // The data files start empty so that the scripts can run before a test sets anything. The log
  // files are not created until a script first writes to them, so a test that expects an empty log
  // relies on read_file giving an empty string for a missing file.
  FakeTools() {
    write_file(dir_.file("who"), "#!/bin/sh\ncat '" + dir_.file("who.out") + "'\n", 0755);
    write_file(dir_.file("who.out"), "");
    write_file(dir_.file("id.map"), "");
    write_file(dir_.file("launchctl.known"), "");
    set_id_exit(0);
    // The exit status of the script is that of grep, its last command. The -x option demands a
    // match of the whole line, so a listed "gui/5010" does not make "gui/501" known.
    write_file(dir_.file("launchctl"),
               "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" + dir_.file("launchctl.log") +
                   "'\ngrep -qx \"$2\" '" + dir_.file("launchctl.known") + "'\n",
               0755);
  }

  void set_who(const std::string& output) { write_file(dir_.file("who.out"), output); }
  void set_id_map(const std::string& map) { write_file(dir_.file("id.map"), map); }
  // The status is written into the script text, so changing it means writing the script again. The
  // script compares the second argument with the first word of each map line and prints the rest,
  // so "alice no such user" answers "no such user". Map lines need their final newline, since read
  // reports failure on an unterminated line and the loop ends before comparing it.
  void set_id_exit(int status) {
    write_file(dir_.file("id"),
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                   dir_.file("id.args") + "'\nwhile read -r name out; do [ \"$name\" = \"$2\" ] " +
                   "&& printf '%s\\n' \"$out\"; done < '" + dir_.file("id.map") + "'\nexit " +
                   std::to_string(status) + "\n",
               0755);
  }
  void set_known(const std::string& domains) { write_file(dir_.file("launchctl.known"), domains); }

  GuiSessionTools tools(std::string console) const {
    GuiSessionTools t;
    t.who_path = dir_.file("who");
    t.id_path = dir_.file("id");
    t.launchctl_path = dir_.file("launchctl");
    // The owner is captured by value, because the returned tools outlive the parameter.
    t.console_owner = [console] { return console; };
    return t;
  }
  std::string launchctl_log() const { return read_file(dir_.file("launchctl.log")); }
  std::string id_args() const { return read_file(dir_.file("id.args")); }
  std::string path(const char* name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

struct SessionCase {
  const char* label;
  std::string who;
  std::string id_map;
  int id_exit;
  std::string known;
  std::string console;
  std::vector<std::uint32_t> uids;
  std::string launchctl_log;
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.label; }

class GuiSessionUidsTest : public ::testing::TestWithParam<SessionCase> {};

// The comparison is sensitive to order and to duplicates, and the log must match call for call, so
// a case also fixes how often and in what order launchctl is asked.
TEST_P(GuiSessionUidsTest, CollectsTheUidsLaunchdKnows) {
  const SessionCase& c = GetParam();
  FakeTools fake;
  fake.set_who(c.who);
  fake.set_id_map(c.id_map);
  fake.set_id_exit(c.id_exit);
  fake.set_known(c.known);
  EXPECT_THAT(gui_session_uids(fake.tools(c.console)), ElementsAreArray(c.uids));
  EXPECT_EQ(fake.launchctl_log(), c.launchctl_log);
}

// In AscendingAndOnceEach, who lists bob, alice, bob and the console belongs to 501. launchctl is
// asked about 502, 501, 502 and 501, yet the result is 501, 502: duplicates vanish from the
// result, not from the queries. Uid 0 as console owner is taken without asking. When no candidate
// is confirmed the answer is 0, as with console owner 503 or "root", while an empty owner adds
// nothing once 501 is confirmed.
INSTANTIATE_TEST_SUITE_P(
    Sessions, GuiSessionUidsTest,
    ::testing::Values(
        SessionCase{"LoginWindowAsksRootUnchecked", "", "", 0, "", "0", {0}, ""},
        SessionCase{"AscendingAndOnceEach",
                    "bob console Dec 21\nalice ttys001 Dec 21\nbob ttys002 Dec 21\n",
                    "alice 501\nbob 502\n",
                    0,
                    "gui/501\ngui/502\n",
                    "501",
                    {501, 502},
                    "print gui/502\nprint gui/501\nprint gui/502\nprint gui/501\n"},
        SessionCase{"UnknownToLaunchdLeftOut",
                    "alice console\ncarol ttys001\n",
                    "alice 501\ncarol 503\n",
                    0,
                    "gui/501\n",
                    "0",
                    {0, 501},
                    "print gui/501\nprint gui/503\n"},
        SessionCase{
            "UnknownConsoleOwnerFallsBackToRoot", "", "", 0, "", "503", {0}, "print gui/503\n"},
        SessionCase{"KnownConsoleOwner", "", "", 0, "gui/501\n", "501", {501}, "print gui/501\n"},
        SessionCase{"IdExitStatusIgnored",
                    "alice console\n",
                    "alice 501\n",
                    1,
                    "gui/501\n",
                    "",
                    {501},
                    "print gui/501\n"},
        SessionCase{"IdOutputNotAUid",
                    "alice console\n",
                    "alice no such user\n",
                    0,
                    "gui/501\n",
                    "",
                    {0},
                    ""},
        SessionCase{
            "UnknownNameSkipped", "mallory console\n", "alice 501\n", 0, "gui/501\n", "", {0}, ""},
        SessionCase{"ConsoleOwnerNotNumeric", "", "", 0, "gui/501\n", "root", {0}, ""}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(GuiSessionUidsToolsTest, MissingToolsMeanNoSession) {
  FakeTools fake;
  fake.set_who("alice console\n");
  fake.set_id_map("alice 501\n");
  // Both domains are known, so a uid missing below is due to the absent tool alone.
  fake.set_known("gui/501\ngui/502\n");

  // Without who, alice is never found, but the console owner 502 is still checked and kept.
  GuiSessionTools no_who = fake.tools("502");
  no_who.who_path = fake.path("absent-who");
  EXPECT_THAT(gui_session_uids(no_who), ElementsAre(502u));

  // The name alice cannot become a uid and the console owner is empty, which leaves the fallback
  // 0.
  GuiSessionTools no_id = fake.tools("");
  no_id.id_path = fake.path("absent-id");
  EXPECT_THAT(gui_session_uids(no_id), ElementsAre(0u));

  // As on a system without launchd: only the console's root owner remains.
  GuiSessionTools no_launchctl = fake.tools("501");
  no_launchctl.launchctl_path = fake.path("absent-launchctl");
  EXPECT_THAT(gui_session_uids(no_launchctl), ElementsAre(0u));
}

TEST(GuiSessionUidsToolsTest, PassesNamesAsSingleArgumentsWithoutAShell) {
  FakeTools fake;
  // The name has no blanks of its own, so it survives as the first word of its line. A shell would
  // expand ${IFS} to blanks and run touch, creating the file "pwned".
  const std::string name = "eve;touch${IFS}" + fake.path("pwned") + "|`touch`";
  fake.set_who(name + " console\n");
  (void)gui_session_uids(fake.tools(""));
  // The fake id logs one argument per line, so a name split into several arguments would show up
  // as extra lines.
  EXPECT_EQ(fake.id_args(), "-u\n" + name + "\n");
  EXPECT_FALSE(testing::exists_no_follow(fake.path("pwned")));
}

// The largest uid must print as unsigned; a signed 32-bit conversion would give "-1".
TEST(GuiSessionUidsToolsTest, UidListTextKeepsOrder) {
  EXPECT_THAT(uid_list_text({0, 501, 4294967295u}), ElementsAre("0", "501", "4294967295"));
}

}  // namespace
}  // namespace corvend_remote::updater
