// Decoding of a typical SyncConfig push frame and of a pull frame into a message, next to
// nlohmann::json::parse and simdjson's DOM parse of the same bytes (a tree only, no message).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <simdjson.h>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"
#include "src/ipc/data/data_json.h"

namespace {

using corvend_remote::ipc::ConfigPair;
using corvend_remote::ipc::Data;
using corvend_remote::ipc::decode_data_frame;
namespace msg = corvend_remote::ipc::msg;

// Repeatable filler of exactly n characters. The step 37 shares no factor with 64, so all 64
// characters appear before the sequence repeats: index 11 gives 'L', then 48 gives 'w'.
std::string base64ish(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kAlphabet[(i * 37 + 11) % 64];
  return out;
}

// The cast keeps the low eight bits: seed 3 starts with 393, stored as 137, then 590, stored as
// 78. Different seeds keep the two keys from starting alike.
std::vector<std::uint8_t> some_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(static_cast<std::uint8_t>(seed * 131 + i * 197));
  return out;
}

// The two records as a client of the bundle holds them, with the options a configured
// machine typically stores.
ConfigPair typical_records() {
  ConfigPair pair;
  auto& config = pair.first;
  config.id = "123456789";
  config.enc_id = "00" + base64ish(76);
  config.password = "01" + base64ish(108);
  config.salt = "x7Kp2z";
  config.key_pair.secret_key = some_bytes(64, 3);
  config.key_pair.public_key = some_bytes(32, 5);
  config.key_confirmed = true;
  config.keys_confirmed = {{"rs-ny.example.net:21116", true},
                           {"rs-sg.example.net:21116", true},
                           {"rs-de.example.net:21116", false}};
  auto& config2 = pair.second;
  config2.rendezvous_server = "rs-ny.example.net:21116";
  config2.nat_type = 1;
  // The longest string of the frame, at 422 characters.
  config2.trusted_devices = "00" + base64ish(420);
  const char* const keys[] = {"allow-auto-update",
                              "enable-keyboard",
                              "enable-clipboard",
                              "enable-file-transfer",
                              "enable-audio",
                              "enable-tunnel",
                              "enable-remote-restart",
                              "enable-record-session",
                              "enable-block-input",
                              "allow-remote-config-modification",
                              "enable-lan-discovery",
                              "direct-server",
                              "direct-access-port",
                              "whitelist",
                              "approve-mode",
                              "verification-method",
                              "temporary-password-length",
                              "allow-websocket",
                              "allow-insecure-tls-fallback",
                              "custom-rendezvous-server",
                              "relay-server",
                              "api-server",
                              "key",
                              "stop-service",
                              "enable-hwcodec",
                              "av1-test",
                              "proxy-url",
                              "theme"};
  for (const char* key : keys) {
    // Gives a fixed mix of values from the length of the name: "key" has 3 characters and gets
    // "N", "theme" has 5 and gets "Y".
    config2.options[key] = std::string_view(key).size() % 3 == 0 ? "N" : "Y";
  }
  config2.options["local-ip-addr"] = "192.168.1.23";
  config2.options["key-hint"] = base64ish(44);
  return pair;
}

// Encoded on first use and then kept, so the benchmarks for all three parsers read the same bytes.
// The call sits in the argument of the loop helpers, which puts the encoding before the timing.
const std::string& push_frame() {
  static const std::string frame =
      corvend_remote::ipc::data_to_json(msg::SyncConfig{typical_records()});
  return frame;
}
// The same message with its two keys swapped, so that a reader going from left to right meets the
// content before the type that says what it is.
const std::string& push_frame_content_first() {
  static const std::string frame = [] {
    const std::string& f = push_frame();
    const std::string head = R"({"t":"SyncConfig","c":)";
    // Drops the head and the closing brace, then puts the content X between new ends:
    // {"c":X,"t":"SyncConfig"}. This relies on the writer emitting "t" first, "c" last and no
    // blanks. The length does not change, so both orders compare directly.
    return R"({"c":)" + f.substr(head.size(), f.size() - head.size() - 1) + R"(,"t":"SyncConfig"})";
  }();
  return frame;
}
// A SyncConfig without records: the shortest input here, where fixed costs per call weigh most.
const std::string& pull_frame() {
  static const std::string frame = corvend_remote::ipc::data_to_json(msg::SyncConfig{});
  return frame;
}

// Aborts the whole program, so that no figure is printed for input that was not handled as meant.
void require(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "benchmark input rejected: {}\n", what);
    std::abort();
  }
}

// Shared by the decoding benchmarks. The first result, taken before the timing, is the reference
// for the check after it.
void decode_loop(benchmark::State& state, const std::string& frame) {
  const Data expected = *decode_data_frame(frame);
  // A frame that decoded to another message type would time a different path.
  require(std::holds_alternative<msg::SyncConfig>(expected), "not a SyncConfig");
  for (auto _ : state) {
    auto message = decode_data_frame(frame);
    benchmark::DoNotOptimize(message);
  }
  // Decodes once more after the loop and compares, so a decoder whose result drifts between calls
  // is caught without slowing the timed passes.
  require(decode_data_frame(frame) == expected, "unstable result");
  // Gives bytes per second, which makes frames of different length comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_DecodePush(benchmark::State& state) { decode_loop(state, push_frame()); }
BENCHMARK(BM_DecodePush);

void BM_DecodePushContentFirst(benchmark::State& state) {
  decode_loop(state, push_frame_content_first());
}
BENCHMARK(BM_DecodePushContentFirst);

void BM_DecodePull(benchmark::State& state) { decode_loop(state, pull_frame()); }
BENCHMARK(BM_DecodePull);

// Needs no check of its own: parse throws on malformed text by default. It stops at a generic
// tree, so it does less than decode_loop, which ends with a message.
void nlohmann_loop(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_NlohmannParsePush(benchmark::State& state) { nlohmann_loop(state, push_frame()); }
BENCHMARK(BM_NlohmannParsePush);

void BM_NlohmannParsePull(benchmark::State& state) { nlohmann_loop(state, pull_frame()); }
BENCHMARK(BM_NlohmannParsePull);

void simdjson_loop(benchmark::State& state, const std::string& text) {
  // simdjson may read past the end of its input and needs padding there. This copy provides it,
  // outside the timed loop.
  const simdjson::padded_string frame(text);
  // One parser serves all passes and keeps its buffers, so their allocation falls on the first
  // pass. The nlohmann loop allocates a new tree each time.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The result points into the parser's memory and is valid only until the next parse.
    auto doc = parser.parse(frame);
    // Checked on each pass because this form of parse reports errors in its result and does not
    // throw.
    require(doc.error() == simdjson::SUCCESS, "simdjson");
    benchmark::DoNotOptimize(doc);
  }
  // Counts the text without its padding, so the rate matches those of the other parsers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SimdjsonDomPush(benchmark::State& state) { simdjson_loop(state, push_frame()); }
BENCHMARK(BM_SimdjsonDomPush);

void BM_SimdjsonDomPull(benchmark::State& state) { simdjson_loop(state, pull_frame()); }
BENCHMARK(BM_SimdjsonDomPull);

}  // namespace

BENCHMARK_MAIN();
