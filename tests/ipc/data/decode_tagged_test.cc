/*
 * Decodes the same JSON texts along two routes, straight from the reader and from a value buffered
 * first, and compares each route with its own expected result. The decoder learns about the probe
 * union through the Content and RecordMembers specialisations, which have to be declared before
 * anything instantiates the decoder for it. Each table row runs once per route. Failure of
 * whatever kind comes back as an empty optional, so a row without an expected value demands that
 * the text be refused.
 */
#include "src/ipc/data/decode_tagged.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "src/ipc/data/decode_places.h"

// A small union with one alternative of each content form, framed as the nested tagged
// enums inside messages are: read from the text, or from a held value when the content that
// holds it came before its tag.
namespace corvend_remote::ipc::probe {

// A missing "c" and a null one both decode to this; {} as content is refused.
struct Ping {
  static constexpr std::string_view kName = "Ping";
  bool operator==(const Ping&) const = default;
};
// The optional makes the content dispensable: {"t":"Count"} gives an empty value and
// {"t":"Count","c":3} gives 3.
struct Count {
  static constexpr std::string_view kName = "Count";
  std::optional<std::uint64_t> value;
  bool operator==(const Count&) const = default;
};
// Unlike Count, this one can't do without its content: {"t":"Name"} is refused.
struct Name {
  static constexpr std::string_view kName = "Name";
  std::string value;
  bool operator==(const Name&) const = default;
};
// Both members are required and are found by key, so {"y":2,"x":1} gives 1 and 2, while {"x":1}
// and the array [1,2] are refused.
struct Pos {
  static constexpr std::string_view kName = "Pos";
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Pos&) const = default;
};
// Its content is an enum with a tagged form of its own, which puts one tag inside the content of
// another.
struct Act {
  static constexpr std::string_view kName = "Act";
  SwitchUuidAction value = SwitchUuidAction::Check;
  bool operator==(const Act&) const = default;
};

using Probe = std::variant<Ping, Count, Name, Pos, Act>;

}  // namespace corvend_remote::ipc::probe

namespace corvend_remote::ipc::decode {

// These specialisations choose the content form of each alternative. They stand in the decoder's
// namespace because the templates they specialise are declared there.
template <>
struct Content<probe::Ping> : UnitContent<probe::Ping> {};
template <>
struct Content<probe::Count> : NewtypeContent<probe::Count> {};
template <>
struct Content<probe::Name> : NewtypeContent<probe::Name> {};
// Pairs each JSON key with the member it fills.
template <>
struct RecordMembers<probe::Pos> {
  static constexpr auto kMembers =
      std::tuple{member("x", &probe::Pos::x), member("y", &probe::Pos::y)};
};
template <>
struct Content<probe::Pos> : RecordContent<probe::Pos> {};
template <>
struct Content<probe::Act> : NewtypeContent<probe::Act> {};

namespace {

using probe::Probe;

// A decoded value counts only if the reader can also finish after it.
std::optional<Probe> from_text(std::string_view text) {
  auto r = Reader::open(text);
  if (!r) return std::nullopt;
  auto v = read_tagged<Probe>(*r);
  if (!v || !r->finish()) return std::nullopt;
  return *v;
}

// The reader is finished before decoding begins, so the union is built from the held value alone
// and nothing more is taken from the text.
std::optional<Probe> from_held(std::string_view text) {
  auto r = Reader::open(text);
  if (!r) return std::nullopt;
  auto held = r->read_buffered();
  if (!held || !r->finish()) return std::nullopt;
  auto v = held_tagged<Probe>(*held);
  if (!v) return std::nullopt;
  return *v;
}

// The two routes have separate expectations because the held one accepts some texts that the
// direct one refuses.
struct TaggedCase {
  std::string text;
  std::optional<Probe> direct;
  std::optional<Probe> held;
};

TaggedCase Same(std::string text, std::optional<Probe> expected) {
  return TaggedCase{std::move(text), expected, expected};
}
// The order of keys can decide whether a row belongs here. {"t":"Act","c":{"Check":{}}} is
// accepted from a held value only, but {"c":{"Check":{}},"t":"Act"} passes on both routes, since
// there the text route has to hold the content until the tag arrives.
TaggedCase HeldOnly(std::string text, Probe expected) {
  return TaggedCase{std::move(text), std::nullopt, expected};
}

// GoogleTest finds this by argument-dependent lookup and shows the JSON text of a failing row;
// without it the struct would be printed as bytes.
void PrintTo(const TaggedCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class TaggedTest : public ::testing::TestWithParam<TaggedCase> {};

TEST_P(TaggedTest, FromText) { EXPECT_EQ(from_text(GetParam().text), GetParam().direct); }
TEST_P(TaggedTest, FromHeldValue) { EXPECT_EQ(from_held(GetParam().text), GetParam().held); }

constexpr std::nullopt_t kNone = std::nullopt;
using probe::Act;
using probe::Count;
using probe::Name;
using probe::Ping;
using probe::Pos;

// Unknown keys are skipped whatever they hold, as the row with "x", "y" and "z" shows, but a
// second "t" or "c" is refused even if it repeats the first. The array form needs exactly two
// elements, so ["Ping"] fails where {"t":"Ping"} succeeds. Positions count from zero: a held
// [3,{"x":1,"y":2}] is Pos, the fourth alternative, while 5 is one past Act and fails, as do -1,
// the largest 64-bit value and 0.0.
INSTANTIATE_TEST_SUITE_P(
    Framing, TaggedTest,
    ::testing::Values(
        Same(R"({"t":"Ping"})", Ping{}), Same(R"({"t":"Ping","c":null})", Ping{}),
        Same(R"({"c":null,"t":"Ping"})", Ping{}), Same(R"({"t":{"Ping":null}})", Ping{}),
        Same(R"(["Ping",null])", Ping{}), Same(R"({"t":"Ping","c":{}})", kNone),
        Same(R"({"t":"Count"})", Count{}), Same(R"({"t":"Count","c":3})", Count{3}),
        Same(R"({"t":"Name"})", kNone), Same(R"({"t":"Pos"})", kNone),
        Same(R"({"c":"n","t":"Name"})", Name{"n"}),
        Same(R"({"x":[{}],"t":"Name","y":1,"c":"n","z":null})", Name{"n"}),
        Same(R"({"t":"Pos","c":{"y":2,"x":1}})", Pos{1, 2}),
        Same(R"({"c":{"y":2,"x":1},"t":"Pos"})", Pos{1, 2}),
        Same(R"({"t":"Pos","c":[1,2]})", kNone), Same(R"({"t":"Pos","c":{"x":1}})", kNone),
        Same(R"({"t":"Name","t":"Name","c":"n"})", kNone),
        Same(R"({"c":"n","c":"n","t":"Name"})", kNone),
        Same(R"({"t":"Name","c":"n","c":"n"})", kNone),
        Same(R"({"t":"Name","c":"n","t":"Name"})", kNone), Same(R"({"c":"n"})", kNone),
        Same("{}", kNone), Same(R"({"t":"name","c":"n"})", kNone),
        Same(R"({"t":{"Ping":null,"Name":null}})", kNone), Same(R"({"t":{}})", kNone),
        Same(R"({"t":{"Ping":1}})", kNone), Same(R"({"t":{"Ping":{"a":1}}})", kNone),
        Same(R"({"t":0,"c":null})", kNone), Same(R"(["Ping"])", kNone), Same("[]", kNone),
        Same(R"(["Ping",null,null])", kNone), Same(R"([{"Ping":null},null])", kNone),
        Same(R"(["Name",5])", kNone), Same(R"("Ping")", kNone), Same("null", kNone),
        // Only a held value may name a variant by position or give {} for a tag's null.
        HeldOnly(R"({"t":{"Ping":{}}})", Ping{}), HeldOnly(R"([0,null])", Ping{}),
        HeldOnly(R"([3,{"x":1,"y":2}])", Pos{1, 2}), HeldOnly(R"([1,null])", Count{}),
        Same(R"([5,null])", kNone), Same(R"([18446744073709551615,null])", kNone),
        Same(R"([-1,null])", kNone), Same(R"([0.0,null])", kNone),
        Same(R"({"t":{"Ping":[]}})", kNone)));

// An externally tagged unit enum as a content: the name, or {name: null}; a held value may
// also give {name: {}}, which a content read after its tag on the text path can hold too.
INSTANTIATE_TEST_SUITE_P(
    ExternalUnitEnum, TaggedTest,
    ::testing::Values(Same(R"({"t":"Act","c":"Check"})", Act{SwitchUuidAction::Check}),
                      Same(R"({"t":"Act","c":"Consume"})", Act{SwitchUuidAction::Consume}),
                      Same(R"({"t":"Act","c":{"Consume":null}})", Act{SwitchUuidAction::Consume}),
                      HeldOnly(R"({"t":"Act","c":{"Check":{}}})", Act{SwitchUuidAction::Check}),
                      Same(R"({"c":{"Check":{}},"t":"Act"})", Act{SwitchUuidAction::Check}),
                      Same(R"({"t":"Act","c":"check"})", kNone),
                      Same(R"({"t":"Act","c":{"Check":null,"Consume":null}})", kNone),
                      Same(R"({"t":"Act","c":{}})", kNone), Same(R"({"t":"Act","c":0})", kNone),
                      Same(R"({"t":"Act","c":{"Check":{"a":1}}})", kNone),
                      Same(R"({"t":"Act","c":{"Check":[]}})", kNone),
                      Same(R"({"t":"Act","c":{"Check":false}})", kNone),
                      Same(R"({"t":"Act"})", kNone)));

}  // namespace
}  // namespace corvend_remote::ipc::decode
