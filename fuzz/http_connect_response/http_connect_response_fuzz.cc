// Feeds arbitrary bytes, cut at random points, to the CONNECT response-head collector and
// parser: the head never grows past the limit and leftovers are exactly what follows it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/trov_common/src/proxy/http_connect.h"

namespace {

using namespace trov_common::proxy;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first 4 bytes seed the cut points.
  std::uint32_t seed = static_cast<std::uint32_t>(data[0]) | (data[1] << 8) | (data[2] << 16) |
                       (static_cast<std::uint32_t>(data[3]) << 24);
  const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);

  HeadCollector collector;
  std::size_t at = 0;
  while (at < input.size() && collector.state() == HeadCollector::State::NeedMore) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    const std::size_t step = 1 + seed % 600;
    const std::string_view piece = input.substr(at, step);
    const std::size_t taken = collector.feed(piece);
    check(taken <= piece.size());
    at += taken;
    check(collector.head().size() <= kMaxResponseHeadLength + 1);
    if (taken < piece.size()) break;
  }
  if (collector.state() == HeadCollector::State::NeedMore) collector.end_of_stream();
  if (collector.state() == HeadCollector::State::Done) {
    check(collector.head().size() <= kMaxResponseHeadLength);
    check(collector.head().ends_with("\r\n\r\n"));
    check(input.substr(0, at) == collector.head());
    auto result = check_connect_response(collector.head());
    if (!result) (void)result.error().display();
  } else {
    check(collector.state() == HeadCollector::State::Failed);
    (void)collector.failure().debug();
  }
  (void)parse_response_head(input);
  return 0;
}
