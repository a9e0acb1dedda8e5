// Encoding cost of the messages the service actually sends, against building and dumping the
// same document as a JSON tree.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_json.h"

namespace {

using corvend_remote::ipc::ConfigPair;
using corvend_remote::ipc::Data;
namespace msg = corvend_remote::ipc::msg;

// Fixed sample data, the same on every call, so the writer and the tree encode equal records.
// Proxy settings are left unset, which makes the tree carry a null there.
ConfigPair typical_records() {
  ConfigPair records;
  auto& c = records.first;
  c.id = "1234567890";
  c.enc_id = "00AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKyw=";
  c.password =
      "01AQxJ3qZHvYq0c8dO1mN2pQ3rS4tU5vW6xY7zA8bC9dE0fG1hI2jK3lM4nO5pQ6rS7tU8vW9xY0zA1bC2dE3fG4hI="
      "=";
  c.salt = "q3v9zk";
  // A cheap repeatable pattern; the cast wraps at 256, so i = 7 gives 270 and is stored as 14.
  // Values of one, two and three digits occur, which matters because the tree writes each byte as
  // a decimal number.
  for (int i = 0; i < 64; ++i)
    c.key_pair.secret_key.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  for (int i = 0; i < 32; ++i)
    c.key_pair.public_key.push_back(static_cast<std::uint8_t>(i * 53 + 7));
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs.corvend.io:21116", true}};
  auto& c2 = records.second;
  c2.rendezvous_server = "rs.corvend.io:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.trusted_devices =
      "00AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/"
      "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFy";
  c2.options = {{"allow-auto-update", "Y"},
                {"allow-websocket", "N"},
                {"custom-rendezvous-server", ""},
                {"direct-server", "Y"},
                {"enable-lan-discovery", "N"},
                {"stop-service", "N"},
                {"theme", "dark"},
                {"verification-method", "use-permanent-password"}};
  return records;
}

// Designated initialisers must follow the order in which the fields are declared, so a new field
// has to be added at its own place.
msg::Login typical_login() {
  return msg::Login{.id = 17,
                    .is_file_transfer = false,
                    .is_view_camera = false,
                    .is_terminal = false,
                    .peer_id = "987654321",
                    .name = "Ann Example",
                    .avatar = "",
                    .authorized = true,
                    .port_forward = "",
                    .keyboard = true,
                    .clipboard = true,
                    .audio = true,
                    .file = true,
                    .file_transfer_enabled = true,
                    .restart = true,
                    .recording = false,
                    .block_input = false,
                    .privacy_mode = false,
                    .from_switch = false,
                    .quiet = false};
}

// Builds by hand the document that data_to_json writes for a SyncConfig with records. A change to
// the written format has to be repeated here, or check_same_document aborts the run.
nlohmann::json tree_of(const ConfigPair& r) {
  const auto& c = r.first;
  const auto& c2 = r.second;
  // The order of keys is free, since trees are compared by content. The key pair becomes an array
  // of two number arrays, secret key first.
  nlohmann::json config = {{"enc_id", c.enc_id},
                           {"password", c.password},
                           {"salt", c.salt},
                           {"key_pair", {c.key_pair.secret_key, c.key_pair.public_key}},
                           {"key_confirmed", c.key_confirmed},
                           {"keys_confirmed", c.keys_confirmed}};
  // An empty id is left out altogether instead of being written as an empty string.
  if (!c.id.empty()) config["id"] = c.id;
  // Unlike an empty id, absent proxy settings keep their key, with null as the value.
  nlohmann::json socks = nullptr;
  if (c2.socks) {
    socks = {{"proxy", c2.socks->proxy},
             {"username", c2.socks->username},
             {"password", c2.socks->password}};
  }
  nlohmann::json config2 = {{"rendezvous_server", c2.rendezvous_server},
                            {"nat_type", c2.nat_type},
                            {"serial", c2.serial},
                            {"unlock_pin", c2.unlock_pin},
                            {"trusted_devices", c2.trusted_devices},
                            {"socks", socks},
                            {"options", c2.options}};
  // json::array states outright that the content is a two-element array, so nothing hangs on how
  // nested braces are interpreted.
  return {{"t", "SyncConfig"}, {"c", nlohmann::json::array({config, config2})}};
}

// The overload for Login. Each inner pair starts with a string, which is what makes nlohmann turn
// the braces into objects and not arrays.
nlohmann::json tree_of(const msg::Login& l) {
  return {{"t", "Login"},
          {"c",
           {{"id", l.id},
            {"is_file_transfer", l.is_file_transfer},
            {"is_view_camera", l.is_view_camera},
            {"is_terminal", l.is_terminal},
            {"peer_id", l.peer_id},
            {"name", l.name},
            {"avatar", l.avatar},
            {"authorized", l.authorized},
            {"port_forward", l.port_forward},
            {"keyboard", l.keyboard},
            {"clipboard", l.clipboard},
            {"audio", l.audio},
            {"file", l.file},
            {"file_transfer_enabled", l.file_transfer_enabled},
            {"restart", l.restart},
            {"recording", l.recording},
            {"block_input", l.block_input},
            {"privacy_mode", l.privacy_mode},
            {"from_switch", l.from_switch},
            {"quiet", l.quiet}}}};
}

// Both sides must describe the same document, or the comparison means nothing.
template <class Source>
void check_same_document(const Data& message, const Source& source) {
  // The written text is parsed back and compared as a tree, so key order does not count. The type
  // of source selects the tree_of overload.
  if (nlohmann::json::parse(corvend_remote::ipc::data_to_json(message)) != tree_of(source)) {
    std::fprintf(stderr, "documents differ\n");
    std::abort();
  }
}

// Times the writer alone: the message is built before the loop. The string is created and freed
// within each pass, so its allocation counts.
void BM_SyncConfigReply_Writer(benchmark::State& state) {
  const Data message = msg::SyncConfig{typical_records()};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = corvend_remote::ipc::data_to_json(message);
    bytes = text.size();
    // Makes the compiler treat the text as used; otherwise it could drop work whose result nobody
    // reads.
    benchmark::DoNotOptimize(text);
  }
  // Set once after the loop, from the size of the last text; each pass writes the same message.
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_SyncConfigReply_Tree(benchmark::State& state) {
  const ConfigPair records = typical_records();
  // Runs before the loop and so adds nothing to the figure. A mismatch ends the whole program.
  check_same_document(msg::SyncConfig{records}, records);
  for (auto _ : state) {
    // The tree is rebuilt on each pass because building it is part of the cost being compared, not
    // just dumping it.
    std::string text = tree_of(records).dump();
    benchmark::DoNotOptimize(text);
  }
}

// A flat message of short strings and flags, in contrast to the nested records with their long
// strings and byte arrays.
void BM_Login_Writer(benchmark::State& state) {
  const Data message = typical_login();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = corvend_remote::ipc::data_to_json(message);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Login_Tree(benchmark::State& state) {
  const msg::Login login = typical_login();
  // The first argument converts to Data for the writer, while the second stays a Login and so
  // picks the matching tree.
  check_same_document(login, login);
  for (auto _ : state) {
    std::string text = tree_of(login).dump();
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_SyncConfigReply_Writer);
BENCHMARK(BM_SyncConfigReply_Tree);
BENCHMARK(BM_Login_Writer);
BENCHMARK(BM_Login_Tree);

}  // namespace

BENCHMARK_MAIN();
