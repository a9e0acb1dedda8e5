// Memory a frame costs while it decodes, whatever the order of its content and tag. Counted
// by replacing the global allocation functions in this test program: sanitizer builds inflate
// the resident size, so that cannot serve as the measure.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* counted_new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    const long long live = g_live += static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_live -= static_cast<long long>(malloc_usable_size(p));
  }
  std::free(p);
}

// Highest number of bytes live at once during `body`, above what was live before it.
long long peak_bytes_of(const std::function<void()>& body) {
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  body();
  g_counting = false;
  return g_peak.load();
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace corvend_remote::ipc {
namespace {

constexpr std::size_t kFrameSize = 17'000'000;

// `head`, then `unit` repeated up to about kFrameSize bytes (joined by commas), then `tail`.
std::string repeated(std::string_view head, std::string_view unit, std::string_view tail) {
  std::string block;
  while (block.size() < 65536) {
    block += unit;
    block += ',';
  }
  std::string out(head);
  out.reserve(kFrameSize + block.size() + tail.size());
  while (out.size() + block.size() + tail.size() < kFrameSize) out += block;
  out += unit;
  return out + std::string(tail);
}

struct MemoryCase {
  const char* name;
  std::string (*frame)();
  std::optional<std::string> chat_text;  // the ChatMessage it decodes to; none: no message
};

class DecodeMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(DecodeMemoryTest, PeakStaysWithinEightTimesTheFrame) {
  const std::string frame = GetParam().frame();
  std::optional<Data> decoded;
  const long long peak = peak_bytes_of([&] { decoded = decode_data_frame(frame); });
  EXPECT_LE(peak, static_cast<long long>(8 * frame.size())) << "frame of " << frame.size();
  if (!GetParam().chat_text) {
    EXPECT_FALSE(decoded.has_value());
    return;
  }
  ASSERT_TRUE(decoded.has_value());
  const auto* chat = std::get_if<msg::ChatMessage>(&*decoded);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->text, *GetParam().chat_text);
}

INSTANTIATE_TEST_SUITE_P(
    ContentFirst, DecodeMemoryTest,
    ::testing::Values(
        MemoryCase{"UnknownTagOverScalars",
                   [] { return repeated(R"({"c":[)", "0", R"(],"t":"NoSuchKind"})"); },
                   std::nullopt},
        MemoryCase{"UnknownTagOverMembers",
                   [] { return repeated(R"({"c":{)", R"("a":0)", R"(},"t":"NoSuchKind"})"); },
                   std::nullopt},
        MemoryCase{"KnownTagOverScalars",
                   [] {
                     return repeated(R"({"c":{"text":"hi","x":[)", "0", R"(]},"t":"ChatMessage"})");
                   },
                   "hi"},
        MemoryCase{"KnownTagOverMembers",
                   [] {
                     return repeated(R"({"c":{"text":"hi",)", R"("a":[])", R"(},"t":"ChatMessage"})");
                   },
                   "hi"},
        MemoryCase{"TagFirstForComparison",
                   [] {
                     return repeated(R"({"t":"ChatMessage","c":{"text":"hi","x":[)", "0", "]}}");
                   },
                   "hi"}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace corvend_remote::ipc
