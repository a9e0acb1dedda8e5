/*
 * Checks how a filter specification becomes a level for each log target. The table tests parse a
 * text with parse_filter_spec() and ask the filter for the level of several targets: first for
 * free-form specifications, then for the built-in one. The last group goes through
 * filter_from_env_value(), which chooses between the given value and the built-in specification.
 */
#include "libs/trov_common/src/log/log_filter.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trov_common::log {
namespace {

// One specification can be checked against several targets, which shows both what an entry covers
// and what it leaves alone.
struct SpecCase {
  std::string spec;
  // (target, level the filter gives it)
  std::vector<std::pair<std::string, Level>> expected;
};

class ParseFilterSpecTest : public ::testing::TestWithParam<SpecCase> {};

// The failure text names the specification and the target, because one case runs several
// comparisons.
TEST_P(ParseFilterSpecTest, LevelPerTarget) {
  const Filter filter = parse_filter_spec(GetParam().spec);
  for (const auto& [target, level] : GetParam().expected) {
    EXPECT_EQ(filter.level_for(target), level)
        << "spec '" << GetParam().spec << "', target '" << target << "'";
  }
}

// A bare level is the default, and a target entry also covers the modules below it. Blanks around
// names and levels are ignored. In the long malformed case only " info " and " y = warn " survive:
// an unknown level, an empty target, an empty level or a second "=" drops the whole entry, so x, z
// and w fall back to Info. Where an entry is repeated, the last one counts.
INSTANTIATE_TEST_SUITE_P(
    Filter, ParseFilterSpecTest,
    ::testing::Values(
        SpecCase{"info", {{"corvend_remote::ipc", Level::Info}, {"", Level::Info}}},
        SpecCase{"TRACE", {{"x", Level::Trace}}},
        SpecCase{"off", {{"corvend_remote::ipc", Level::Off}}},
        SpecCase{"warn,trov_common::config=trace",
                 {{"corvend_remote::ipc", Level::Warn},
                  {"trov_common::config", Level::Trace},
                  {"trov_common::config::permanent_password", Level::Trace},
                  {"trov_common", Level::Warn}}},
        // Without a default entry, everything else logs errors only.
        SpecCase{"trov_common=debug",
                 {{"trov_common::paths", Level::Debug}, {"corvend_remote", Level::Error}}},
        SpecCase{"", {{"x", Level::Error}}},
        // Unparsable entries drop out; the rest applies.
        SpecCase{"bogus, info ,=debug,x=loud, y = warn ,z=,,w=error=info",
                 {{"a", Level::Info},
                  {"x", Level::Info},
                  {"y", Level::Warn},
                  {"z", Level::Info},
                  {"w", Level::Info},
                  {"bogus", Level::Info}}},
        SpecCase{"debug,info", {{"a", Level::Info}}},
        SpecCase{"a=warn,a=trace", {{"a", Level::Trace}}},
        // The longest matching prefix wins, whatever the order.
        SpecCase{"info,a::b=error,a=trace",
                 {{"a::b::c", Level::Error}, {"a::c", Level::Trace}, {"b", Level::Info}}}));

struct BuiltinCase {
  const char* target;
  Level level;
};

class BuiltinFilterTest : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(BuiltinFilterTest, Level) {
  EXPECT_EQ(parse_filter_spec(kBuiltinFilterSpec).level_for(GetParam().target), GetParam().level)
      << GetParam().target;
}

// The program's own "trov_common::webrtc" stays at Debug while the library target kWebrtcTarget is
// held at Warn, so limits for the library must not reach modules that merely contain its name.
INSTANTIATE_TEST_SUITE_P(Filter, BuiltinFilterTest,
                         ::testing::Values(BuiltinCase{"corvend_remote::ipc", Level::Debug},
                                           BuiltinCase{"trov_common::config", Level::Debug},
                                           BuiltinCase{"trov_common::webrtc", Level::Debug},
                                           BuiltinCase{kHttpClientTarget, Level::Warn},
                                           BuiltinCase{kHttpConnTarget, Level::Warn},
                                           BuiltinCase{kTlsTarget, Level::Warn},
                                           BuiltinCase{kWebrtcTarget, Level::Warn},
                                           BuiltinCase{kWebrtcSctpTarget, Level::Warn},
                                           BuiltinCase{kWebrtcIceTarget, Level::Error},
                                           BuiltinCase{"webrtc::ice::agent", Level::Error},
                                           BuiltinCase{kWebrtcPeerConnectionTarget, Level::Error}));

// A plain TEST, so it doesn't use the parameterised class of the same name. The
// value-parameterised tests run under the prefixed suite name "Filter/BuiltinFilterTest", which
// keeps the two apart.
TEST(BuiltinFilterTest, WritesNothingMoreVerboseThanDebug) {
  EXPECT_EQ(parse_filter_spec(kBuiltinFilterSpec).max_level(), Level::Debug);
}

// A null value stands for a variable that isn't set.
struct EnvCase {
  const char* value;
  Level own_module;
  Level http_client;
};

class FilterFromEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(FilterFromEnvTest, ChoosesSpecification) {
  const Filter filter = filter_from_env_value(GetParam().value);
  EXPECT_EQ(filter.level_for("corvend_remote::ipc"), GetParam().own_module);
  EXPECT_EQ(filter.level_for(kHttpClientTarget), GetParam().http_client);
}

// Null, empty and a value holding the byte 0xff, which never occurs in UTF-8, all give the
// built-in filter. Parsing "trace\xff" as an ordinary bad entry would leave errors only, not
// Debug. A usable value replaces the built-in filter completely: "info" lifts the HTTP client from
// Warn to Info.
INSTANTIATE_TEST_SUITE_P(Filter, FilterFromEnvTest,
                         ::testing::Values(EnvCase{nullptr, Level::Debug, Level::Warn},
                                           EnvCase{"", Level::Debug, Level::Warn},
                                           EnvCase{"trace\xff", Level::Debug, Level::Warn},
                                           EnvCase{"info", Level::Info, Level::Info},
                                           EnvCase{"trace,http_client=off", Level::Trace,
                                                   Level::Off}));

}  // namespace
}  // namespace trov_common::log
