// Runs the checked skip, the held parse, the kept text and both SyncConfig readers over
// arbitrary bytes.
// The skip and the held parse must accept the same texts, except that only the held parse
// limits nesting; the text and held SyncConfig readers must give the same records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "libs/trov_common/src/json/config_records.h"
#include "libs/trov_common/src/json/reader.h"

namespace {

using trov_common::json::BufferedValue;
using trov_common::json::ErrorKind;
using trov_common::json::Reader;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opened = Reader::open(text);
  if (!opened) return 0;

  Reader skipper = *opened;
  const bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();

  Reader holder = *opened;
  std::optional<ErrorKind> held_error;
  auto held = holder.read_buffered();
  if (!held) {
    held_error = held.error().kind;
  } else if (auto end = holder.finish(); !end) {
    held_error = end.error().kind;
  }
  // Keeping a value's text accepts exactly what the held parse accepts, and ends at the same
  // place.
  Reader keeper = *opened;
  auto kept = keeper.hold_value();
  const bool kept_ok = kept.has_value() && keeper.finish().has_value();
  require(kept_ok == !held_error);
  if (kept_ok) require(keeper.position() == holder.position() && kept->held());

  if (!held_error) {
    require(skipped);
    require(holder.budget() == Reader::kNestingBudget);
  } else if (skipped) {
    require(*held_error == ErrorKind::kDepthLimit);
  }

  Reader direct = *opened;
  auto from_text = trov_common::json::de_json_sync_config(direct);
  const bool text_ok = from_text.has_value() && direct.finish().has_value();
  if (!held_error) {
    auto from_held = trov_common::json::de_buffered_sync_config(*held);
    require(text_ok == from_held.has_value());
    if (text_ok) require(*from_text == *from_held);
  } else if (*held_error != ErrorKind::kDepthLimit) {
    require(!text_ok);  // malformed text fails every reader
  }
  return 0;
}
