// Throughput of the JSON reader on a typical SyncConfig push frame (and a pull frame), next
// to nlohmann::json::parse and simdjson's DOM parse of the same bytes.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <simdjson.h>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "libs/trov_common/src/json/config_records.h"
#include "libs/trov_common/src/json/reader.h"

namespace {

using trov_common::json::BufferedValue;
using trov_common::json::Reader;
using trov_common::json::Seq;

// Gives the same numbers on each run, with a mix of one, two and three digits. Seed 3 starts with
// 393 % 256 = 137, then 590 % 256 = 78, so the text begins "[137,78,".
std::string byte_list(std::size_t n, unsigned seed) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += std::to_string((seed * 131 + i * 197) % 256);
  }
  return out + "]";
}

// Because 37 is odd, the index runs through all 64 letters before it repeats: it starts at 11
// ('L'), then 48 ('w'). No '=' padding is added, whatever the length.
std::string base64ish(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kAlphabet[(i * 37 + 11) % 64];
  return out;
}

// The two records as a client of the bundle pushes them: compact, "t" first.
std::string sync_config_content() {
  // Holds only the members, separated by commas. The braces around them come from the format
  // string of the second record.
  std::string options;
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
    if (!options.empty()) options += ',';
    // The value depends on the key's length, which gives a fixed mix: "key" has 3 characters and
    // gets "N", "theme" has 5 and gets "Y".
    options += fmt::format("\"{}\":\"{}\"", key, std::string_view(key).size() % 3 == 0 ? "N" : "Y");
  }
  options += ",\"local-ip-addr\":\"192.168.1.23\",\"key-hint\":\"" + base64ish(44) + "\"";
  // The strings go through fmt, so a literal brace is written twice. A single pair {} takes the
  // next argument.
  const std::string config = fmt::format(
      R"({{"id":"123456789","enc_id":"00{}","password":"01{}","salt":"x7Kp2z","key_pair":[{},{}],)"
      R"("key_confirmed":true,"keys_confirmed":{{"rs-ny.example.net:21116":true,)"
      R"("rs-sg.example.net:21116":true,"rs-de.example.net:21116":false}}}})",
      base64ish(76), base64ish(108), byte_list(64, 3), byte_list(32, 5));
  const std::string config2 =
      fmt::format(R"({{"rendezvous_server":"rs-ny.example.net:21116","nat_type":1,"serial":0,)"
                  R"("unlock_pin":"","trusted_devices":"00{}","socks":null,"options":{{{}}}}})",
                  base64ish(420), options);
  // The content is an array of two, and the order matters: the record with the id and keys first,
  // the one with the options second.
  return "[" + config + "," + config2 + "]";
}

const std::string& push_frame() {
  // Built on the first call and kept for the whole run. The benchmarks fetch it before their
  // loops, so building it is not timed, and the text outlives the readers and string views that
  // look into it.
  static const std::string frame = "{\"t\":\"SyncConfig\",\"c\":" + sync_config_content() + "}";
  return frame;
}
const std::string& push_frame_content_first() {
  static const std::string frame = "{\"c\":" + sync_config_content() + ",\"t\":\"SyncConfig\"}";
  return frame;
}
const std::string& pull_frame() {
  // With null in place of the two records the frame is only 27 bytes, so this case shows the fixed
  // cost of a decode rather than the cost per byte.
  static const std::string frame = R"({"t":"SyncConfig","c":null})";
  return frame;
}

// Ends the whole program rather than skipping one benchmark, so no throughput is printed for input
// that was rejected part of the way.
void require(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "benchmark input rejected: {}\n", what);
    std::abort();
  }
}

// The envelope walk the message decoder does, with the content read straight from the text
// when "t" comes first and held when "c" comes first.
bool decode_sync_config_frame(std::string_view frame) {
  auto opened = Reader::open(frame);
  if (!opened) return false;
  Reader& r = *opened;
  if (!r.begin_object()) return false;
  Seq seq;
  std::string_view key;
  bool tagged = false;
  std::optional<BufferedValue> held;
  std::optional<trov_common::json::ConfigPair> pair;
  for (;;) {
    // The result has two levels: an empty outer value is a reading error, while an inner false
    // means that the object has ended normally.
    auto more = r.next_key(seq, key);
    if (!more) return false;
    if (!*more) break;
    if (key == "t") {
      // Any other tag ends the walk at once, before a held content is decoded.
      auto tag = r.read_string_view();
      if (!tag || *tag != "SyncConfig") return false;
      tagged = true;
      // The content came first and was held because its type was not known yet. Now that the tag
      // is known, it is decoded from the buffered value and not from the text.
      if (held) {
        auto records = trov_common::json::de_buffered_sync_config(*held);
        if (!records) return false;
        // An empty inner value is a success without records, so pair stays unset and the walk goes
        // on.
        if (*records) pair = std::move(**records);
      }
    } else if (key == "c") {
      if (tagged) {
        // Reads through the same reader as the envelope, so the position moves past the content
        // and the next next_key call goes on from there.
        auto records = trov_common::json::de_json_sync_config(r);
        if (!records) return false;
        if (*records) pair = std::move(**records);
      } else {
        // Without the tag the content cannot be given a type, so it is read whole into a buffered
        // value. A second "c" before the tag would replace the first one held.
        auto value = r.read_buffered();
        if (!value) return false;
        held = std::move(*value);
      }
    } else if (!r.skip_value()) {
      return false;
    }
  }
  benchmark::DoNotOptimize(pair);
  // A frame that ended without "t" is refused here, even if a content was held, because that
  // content was never decoded.
  return tagged && r.finish().has_value();
}

// Walks the whole frame without keeping any value, which gives a floor for the benchmarks that
// also build something from the same bytes.
void BM_SkipValue(benchmark::State& state) {
  const std::string& frame = push_frame();
  for (auto _ : state) {
    auto r = Reader::open(frame);
    const bool ok = r && r->skip_value() && r->finish();
    require(ok, "skip");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_SkipValue);

// Opening the reader is inside the loop, as in the other reader benchmarks, so the difference from
// BM_SkipValue is the cost of building the buffered value.
void BM_HoldAsBufferedValue(benchmark::State& state) {
  const std::string& frame = push_frame();
  for (auto _ : state) {
    auto r = Reader::open(frame);
    auto v = r->read_buffered();
    require(v && r->finish(), "hold");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_HoldAsBufferedValue);

void BM_DecodeSyncConfigPush(benchmark::State& state) {
  const std::string& frame = push_frame();
  for (auto _ : state) require(decode_sync_config_frame(frame), "push");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeSyncConfigPush);

// This frame has the same length as the one in BM_DecodeSyncConfigPush and differs only in member
// order, so the gap between the two results is the price of holding the content before decoding
// it.
void BM_DecodeSyncConfigPushContentFirst(benchmark::State& state) {
  const std::string& frame = push_frame_content_first();
  for (auto _ : state) require(decode_sync_config_frame(frame), "push, content first");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeSyncConfigPushContentFirst);

void BM_DecodeSyncConfigPull(benchmark::State& state) {
  const std::string& frame = pull_frame();
  for (auto _ : state) require(decode_sync_config_frame(frame), "pull");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeSyncConfigPull);

void BM_NlohmannParsePush(benchmark::State& state) {
  const std::string& frame = push_frame();
  for (auto _ : state) {
    // parse throws on malformed text, so no require is needed here. It builds a full document
    // tree, with no typed records made from it.
    auto j = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_NlohmannParsePush);

void BM_NlohmannParsePull(benchmark::State& state) {
  const std::string& frame = pull_frame();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_NlohmannParsePull);

void BM_SimdjsonDomPush(benchmark::State& state) {
  // simdjson reads past the end of its input in wide steps and needs padding there. The copy into
  // a padded string is made once, outside the timed loop.
  const simdjson::padded_string frame(push_frame());
  // One parser serves all iterations, so its buffers are reused. The parsed document lives in the
  // parser and is valid only until the next parse, which is why doc stays inside the loop body.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(frame);
    require(doc.error() == simdjson::SUCCESS, "simdjson");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_SimdjsonDomPush);

// The UTF-8 check of the whole payload alone.
void BM_OpenOnly(benchmark::State& state) {
  const std::string& frame = push_frame();
  for (auto _ : state) {
    // The other benchmarks of this reader pay for this step too, so its time can be taken off
    // theirs to see the cost of the reading alone.
    auto r = Reader::open(frame);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_OpenOnly);

}  // namespace

BENCHMARK_MAIN();
