// Cross-checks the codec against the pure-Python protobuf runtime (Debian's python3-protobuf),
// both ways, comparing values member by member through listings made apart from the codec.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "tests/libs/trov_common/rendezvous/hex.h"
#include "tests/libs/trov_common/rendezvous/packet_generator.h"
#include "tests/libs/trov_common/rendezvous/packet_listing.h"

namespace trov_common::rendezvous {
namespace {

using nlohmann::json;

// Runs the Python peer with `args` and returns one JSON value per output line.
std::vector<json> run_peer(const std::string& args) {
  const std::string command = std::string("env PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python ") +
                              "PYTHONPATH='" + TROV_TEST_PROTO_PY_DIR + "' /usr/bin/python3 '" +
                              TROV_TEST_RENDEZVOUS_PEER_PY + "' " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return {};
  std::string output;
  char chunk[65536];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::vector<json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string hex_of_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// Python writes a nested choice at its field number; this codec writes it after every other
// field, so the bytes differ exactly when a field numbered above the choice is written.
bool choice_written_early_by_python(const RendezvousPacket& packet) {
  if (const auto* m = packet.get_if<Alternative11>()) {
    return m->choice.index() != 0 && (!m->f7.empty() || m->f8 != 0 || m->f9 || m->f10 != 0 ||
                                      !m->f11.empty() || !m->f12.empty());
  }
  if (const auto* m = packet.get_if<Alternative19>()) {
    return m->choice.index() != 0 && (!m->f6.empty() || !m->f7.empty() || m->f9 != 0 ||
                                      !m->f10.empty() || m->f11 != 0 || !m->f12.empty());
  }
  return false;
}

class RendezvousCrossCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("rendezvous_cross_check_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Python's values of the packets in `hex_lines`, in order.
  std::vector<json> python_decode(const std::vector<std::string>& hex_lines) {
    const auto path = dir_ / "packets.hex";
    std::ofstream out(path);
    for (const auto& line : hex_lines) out << line << '\n';
    out.close();
    return run_peer("decode '" + path.string() + "'");
  }

  std::filesystem::path dir_;
};

TEST_F(RendezvousCrossCheckTest, PythonPacketsDecodeToPythonsValuesAndEncodeToPythonsBytes) {
  const int count = 600;
  const std::vector<json> generated = run_peer("generate 7 " + std::to_string(count));
  ASSERT_EQ(generated.size(), static_cast<std::size_t>(count));
  std::vector<std::string> ours;
  std::vector<json> expected;
  int reordered = 0;
  int alternatives_seen[30] = {};
  for (std::size_t i = 0; i < generated.size(); ++i) {
    const std::string hex = generated[i]["hex"];
    auto packet = decode_rendezvous_packet(Bytes::copy_of(bytes_of_hex(hex)));
    ASSERT_TRUE(packet.has_value()) << i << " " << hex << ": " << packet.error().message;
    ++alternatives_seen[packet->alternative_field()];
    EXPECT_EQ(testing::list_packet(*packet), generated[i]["value"]) << i << " " << hex;
    auto encoded = encode_rendezvous_packet(*packet);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
    if (choice_written_early_by_python(*packet)) {
      ++reordered;
    } else {
      EXPECT_EQ(hex_of_bytes(*encoded), hex) << i;
    }
    ours.push_back(hex_of_bytes(*encoded));
    expected.push_back(generated[i]["value"]);
  }
  for (int field = 6; field <= 29; ++field) EXPECT_GT(alternatives_seen[field], 0) << field;
  EXPECT_GT(alternatives_seen[0], 0);
  EXPECT_GT(reordered, 0);

  // Our bytes, the reordered ones included, decode in Python to the value it started from.
  const std::vector<json> back = python_decode(ours);
  ASSERT_EQ(back.size(), expected.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    ASSERT_TRUE(back[i].contains("value")) << i << ": " << back[i].dump();
    EXPECT_EQ(back[i]["value"], expected[i]) << i << " " << ours[i];
  }
}

TEST_F(RendezvousCrossCheckTest, OurPacketsDecodeInPythonToTheSameValues) {
  std::mt19937_64 rng(99);
  std::vector<RendezvousPacket> packets;
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) {
    packets.push_back(testing::random_packet(rng));
    auto encoded = encode_rendezvous_packet(packets.back());
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
    lines.push_back(hex_of_bytes(*encoded));
  }
  const std::vector<json> decoded = python_decode(lines);
  ASSERT_EQ(decoded.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(decoded[i].contains("value")) << i << ": " << decoded[i].dump();
    EXPECT_EQ(decoded[i]["value"], testing::list_packet(packets[i])) << i << " " << lines[i];
  }
}

}  // namespace
}  // namespace trov_common::rendezvous
