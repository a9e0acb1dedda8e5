#include "libs/trov_common/src/webrtc/ice_servers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"

namespace trov_common::webrtc {
namespace {

struct IceCase {
  std::string name;
  std::string option;
  std::vector<IceServerEntry> entries;  // the option's entries, without the built-in one
  bool builtin_first;
  std::vector<std::string> warnings;
};

class IceServersTest : public testing::TestWithParam<IceCase> {};

TEST_P(IceServersTest, GivesEntriesAndWarnings) {
  const IceCase& c = GetParam();
  log::CaptureForTesting capture;
  std::vector<IceServerEntry> expected;
  if (c.builtin_first) expected.push_back(builtin_stun_servers());
  expected.insert(expected.end(), c.entries.begin(), c.entries.end());
  EXPECT_EQ(parse_ice_servers(c.option), expected);
  std::vector<std::string> warnings;
  for (const auto& entry : capture.entries()) {
    EXPECT_EQ(entry.target, "trov_common::webrtc");
    if (entry.level == log::Level::Warn) warnings.push_back(entry.message);
  }
  EXPECT_EQ(warnings, c.warnings);
}

IceServerEntry url(std::string text, std::string user = "", std::string pass = "") {
  return {{std::move(text)}, std::move(user), std::move(pass)};
}

std::string bracket(const std::string& text) {
  return "Ignoring ICE server " + text + ": bracket IPv6 literals as [addr]:port";
}
std::string bad_port(const std::string& text) {
  return "Ignoring ICE server " + text + ": invalid port";
}
std::string no_credentials(const std::string& scheme, const std::string& host_port) {
  return "Ignoring TURN server without credentials: " + scheme + ":" + host_port + " (use " +
         scheme + "://user:pass@host:port)";
}

INSTANTIATE_TEST_SUITE_P(
    Options, IceServersTest,
    testing::Values(
        IceCase{"Empty", "", {}, true, {}}, IceCase{"OnlyCommasAndBlanks", " , ,", {}, true, {}},
        IceCase{"PlainStunDefaultPort",
                "stun:stun.example.org",
                {url("stun:stun.example.org:3478")},
                false,
                {}},
        IceCase{"QueryAndFragmentDropped",
                "stun:h.example:19302?transport=udp#x",
                {url("stun:h.example:19302")},
                false,
                {}},
        IceCase{"PlainTurnNeedsCredentials",
                "turn:relay.example:3478",
                {},
                true,
                {no_credentials("turn", "relay.example:3478")}},
        IceCase{"PlainTurnsHintRepeatsScheme",
                "turns:relay.example",
                {},
                true,
                {no_credentials("turns", "relay.example:3478")}},
        IceCase{"AuthorityTurn",
                "turn://user:pa%20ss@relay.example:3479",
                {url("turn:relay.example:3479", "user", "pa ss")},
                true,
                {}},
        IceCase{"AuthorityTurnWithoutPassword",
                "turn://user@relay.example",
                {},
                true,
                {no_credentials("turn", "relay.example:3478")}},
        IceCase{"UserinfoSplitAtLastAt",
                "turns://us@er:p@ss@relay.example:1",
                {url("turns:relay.example:1", "us@er", "p@ss")},
                true,
                {}},
        IceCase{"InvalidUtf8BecomesReplacement",
                "turn://u%FF:p%C3%A9@r.example",
                {url("turn:r.example:3478", "u\xEF\xBF\xBD", "p\xC3\xA9")},
                true,
                {}},
        IceCase{"StunKeepsCredentials",
                "stun://a:b@s.example",
                {url("stun:s.example:3478", "a", "b")},
                false,
                {}},
        IceCase{"UnbracketedIpv6", "stun:2001:db8::1", {}, true, {bracket("2001:db8::1")}},
        IceCase{"BracketedIpv6",
                "stun:[2001:db8::1]:3479",
                {url("stun:[2001:db8::1]:3479")},
                false,
                {}},
        IceCase{"BracketedGarbageDefaultPort",
                "stun:[2001:db8::1]junk",
                {url("stun:[2001:db8::1]:3478")},
                false,
                {}},
        IceCase{
            "BracketedBadPortDefaultPort", "stun:[::1]:99999", {url("stun:[::1]:3478")}, false, {}},
        IceCase{
            "BracketedEmptyPortDefaultPort", "stun:[::1]:", {url("stun:[::1]:3478")}, false, {}},
        IceCase{"UnclosedBracket", "stun:[::1", {}, true, {}},
        IceCase{"LettersAsPort", "stun:h.example:abc", {}, true, {bad_port("h.example:abc")}},
        IceCase{"PortTooLarge", "stun:h.example:65536", {}, true, {bad_port("h.example:65536")}},
        IceCase{"LonePlus", "stun:h.example:+", {}, true, {bad_port("h.example:+")}},
        IceCase{"LoneMinus", "stun:h.example:-", {}, true, {bad_port("h.example:-")}},
        IceCase{"EmptyPort", "stun:h.example:", {}, true, {bad_port("h.example:")}},
        IceCase{"PlusPortWrittenWithoutSign",
                "stun:h.example:+3478",
                {url("stun:h.example:3478")},
                false,
                {}},
        IceCase{"HighestPort", "stun:h.example:65535", {url("stun:h.example:65535")}, false, {}},
        IceCase{"LeadingColonIsHost", "stun::3478", {url("stun::3478:3478")}, false, {}},
        IceCase{"OtherSchemesVanish",
                "http://example.org,https://x.example,mailto:a@b,not a url",
                {},
                true,
                {}},
        IceCase{"UpperCaseScheme", "STUN:Example.ORG", {url("stun:Example.ORG:3478")}, false, {}},
        IceCase{"AuthorityHostKeepsCase",
                "stuns://Host.Example",
                {url("stuns:Host.Example:3478")},
                false,
                {}},
        IceCase{"AuthorityIpv6Canonical",
                "stun://[2001:DB8:0:0:0::1]:5349",
                {url("stun:[2001:db8::1]:5349")},
                false,
                {}},
        IceCase{"AuthorityIpv4InIpv6",
                "stun://[::ffff:1.2.3.4]",
                {url("stun:[::ffff:102:304]:3478")},
                false,
                {}},
        IceCase{"AuthorityPortDigitsOnly", "stun://h.example:+3478", {}, true, {}},
        IceCase{"AuthorityBadIpv6", "stun://[zz::1]", {}, true, {}},
        IceCase{"AuthorityForbiddenHostChar", "stun://a<b", {}, true, {}},
        IceCase{"AuthorityNonAsciiHostEncoded",
                "stun://h\xc3\xb4st",
                {url("stun:h%C3%B4st:3478")},
                false,
                {}},
        IceCase{"UnicodeBlanksTrimmed",
                "\xe2\x80\x83stun:u.example\xc2\xa0",
                {url("stun:u.example:3478")},
                false,
                {}},
        IceCase{"AuthorityEmptyHost", "stun://", {}, true, {}},
        IceCase{
            "AuthorityPathIgnored", "stun://h.example:1/x?y", {url("stun:h.example:1")}, false, {}},
        IceCase{"EmptyPlainPath", "stun:", {}, true, {}},
        IceCase{"ItemsTrimmedAndKeptInOrder",
                " stun:a.example ,\tturn://u:p@b.example:9 ",
                {url("stun:a.example:3478"), url("turn:b.example:9", "u", "p")},
                false,
                {}},
        IceCase{"TurnAfterRejectedItemsBehindBuiltin",
                "bogus,turn://u:p@b.example,stun:h:x",
                {url("turn:b.example:3478", "u", "p")},
                true,
                {bad_port("h:x")}},
        // A password typed into the plain form stays out of the log.
        IceCase{"PlainFormPasswordRedacted",
                "turn:user:secret@relay:3478",
                {},
                true,
                {bracket("***@relay:3478")}},
        IceCase{"PlainFormBadPortRedacted",
                "stun:user@h.example:x",
                {},
                true,
                {bad_port("***@h.example:x")}},
        IceCase{"NoAtUnredacted", "stun:a:b:c", {}, true, {bracket("a:b:c")}}),
    [](const auto& p) { return p.param.name; });

TEST(IceServersTest, BuiltinEntryHoldsFourStunUrls) {
  const IceServerEntry& builtin = builtin_stun_servers();
  ASSERT_EQ(builtin.urls.size(), 4u);
  for (const std::string& text : builtin.urls) {
    EXPECT_EQ(text.rfind("stun:", 0), 0u) << text;
    // Each names a host and an explicit port, so the entry passes our own parser too.
    EXPECT_EQ(parse_ice_servers(text), (std::vector<IceServerEntry>{url(text)})) << text;
  }
  EXPECT_TRUE(builtin.username.empty());
  EXPECT_TRUE(builtin.credential.empty());
}

TEST(IceServersTest, ReadsTheOption) {
  config::ResetOptionMapsForTesting();
  config::override_options().set("ice-servers", "stun:o.example:1");
  EXPECT_EQ(configured_ice_servers(), (std::vector<IceServerEntry>{url("stun:o.example:1")}));
  config::ResetOptionMapsForTesting();
}

}  // namespace
}  // namespace trov_common::webrtc
