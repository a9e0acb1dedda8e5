// The stack against aiortc, a WebRTC implementation of its own, in both roles.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/trov_common/src/webrtc/gst_stack.h"
#include "libs/trov_common/src/webrtc/link.h"
#include "libs/trov_common/src/webrtc/peer_events.h"
#include "tests/libs/trov_common/webrtc/gst_test_util.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::GstStackTest;
using testing::on_runtime;

// The aiortc peer script under Debian's interpreter, spoken to through pipes; ended by pid.
class AiortcPeer {
 public:
  AiortcPeer() {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the original pipe ends out of the script. The dup2 copies on 0 and 1 don't
    // inherit the flag, so those two survive execl. If a pipe or the fork fails, pid_ stays at or
    // becomes -1 and ok() is false.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", TROV_AIORTC_PEER, static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio flushing that the
      // child copied from the test process. ok() is still true in that case; the failure shows up
      // as an end of input in wait_event().
      _exit(127);
    }
    // The parent must drop the child's ends: while it held out[1] itself, read() would never
    // report end of file after the script exits.
    close(in[0]);
    close(out[1]);
    to_peer_ = in[1];
    from_peer_ = out[0];
  }
  ~AiortcPeer() {
    if (to_peer_ >= 0) close(to_peer_);
    if (from_peer_ >= 0) close(from_peer_);
    if (pid_ > 0) {
      // waitpid blocks until the script is gone and reaps it, so no process outlives the test that
      // started it.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  AiortcPeer(const AiortcPeer&) = delete;
  AiortcPeer& operator=(const AiortcPeer&) = delete;

  bool ok() const { return pid_ > 0; }

  void send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    ASSERT_EQ(write(to_peer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next event named `name` within `limit`; other events are kept in `seen`.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds limit = 15s) {
    // The deadline is fixed once for the whole call, so a stream of unrelated events can't stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto line = next_line(deadline)) {
        // Parsing without exceptions turns a line that isn't JSON into a discarded value, which is
        // skipped, so stray output on the script's stdout does no harm.
        auto event = nlohmann::json::parse(*line, nullptr, false);
        if (event.is_discarded()) continue;
        seen.push_back(event);
        if (event.value("event", "") == name) return event;
      } else {
        return std::nullopt;
      }
    }
  }

  // Holds every parsed event, the matched ones too. wait_event() never looks back in here: an
  // event passed over while waiting for another name can't be awaited later, so waits must follow
  // the order of arrival.
  std::vector<nlohmann::json> seen;

 private:
  // Serves lines from buffer_ first, because one read may bring several lines or only part of one.
  // A complete line already buffered is returned even past the deadline. Timeout, poll or read
  // error and end of file all give nullopt.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast truncates, so less than 1 ms left counts as expired. The check also keeps
      // negative values from poll(), which would take them as "wait forever".
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{from_peer_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = read(from_peer_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::string buffer_;
};

// The "a=candidate:" lines of `sdp`, as the JSON our signalling forwards.
std::vector<std::string> candidate_jsons(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    // SDP lines end in CRLF and getline strips only the LF; a CR left in place would become part
    // of the candidate.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=candidate:", 0) != 0) continue;
    // substr(2) drops "a=", so "a=candidate:1 1 udp ..." becomes "candidate:1 1 udp ...". Each
    // candidate is assigned to the first media section, index 0 with mid "0".
    auto json =
        candidate_init_json({.candidate = line.substr(2), .sdp_mid = "0", .sdp_mline_index = 0});
    if (json) out.push_back(*json);
  }
  return out;
}

// Gives an empty string when either the endpoint text or the description inside it can't be read.
std::string endpoint_sdp(const std::string& endpoint) {
  auto json = decode_webrtc_endpoint(endpoint);
  if (!json) return {};
  auto description = read_endpoint_description(*json);
  return description ? description->sdp : std::string();
}

// Our description with our first local candidate inline: aiortc takes no trickled ones.
Result<std::string> sdp_with_candidate(WebRtcLink& link) {
  auto candidate = on_runtime(next_local_candidate(link), 15s);
  if (!candidate) return fail("no local candidate");
  auto parsed = nlohmann::json::parse(*candidate, nullptr, false);
  if (parsed.is_discarded()) return fail("bad candidate JSON");
  // The JSON value has no "a=" prefix, so it is put back here. Added at the very end, the line
  // belongs to the last media section of the SDP.
  return endpoint_sdp(*link.shared_text) + "a=" + parsed.value("candidate", "") + "\r\n";
}

// Byte i is (7i + 3) mod 256: 3, 10, 17, and for i = 37 the sum 262 wraps to 6. As 7 is odd, the
// pattern repeats only after 256 bytes, which exposes most shifted or reordered pieces.
asio::awaitable<Status> echo(WebRtcLink& link, std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7u + 3u);
  if (auto sent = co_await webrtc_link_send(link, payload); !sent) co_return sent;
  auto got = co_await webrtc_link_next(link);
  // The result has two layers: an empty optional means the stream ended, while a filled one holds
  // either a message or an error.
  if (!got) co_return fail("the stream ended");
  if (!*got) co_return tl::unexpected(got->error());
  if ((*got)->size() != size || !std::equal(payload.begin(), payload.end(), (*got)->data())) {
    co_return fail("the echo differs");
  }
  co_return Status{};
}

// Our side answering aiortc's offer.
Result<WebRtcLink> answer_aiortc(AiortcPeer& peer, bool unordered_first, bool forge) {
  peer.send({{"op", "offer"}, {"unordered_first", unordered_first}});
  auto offer = peer.wait_event("offer");
  if (!offer) return fail("aiortc made no offer");
  const std::string sdp = (*offer)["sdp"];
  SessionDescription description{SdpType::Offer, sdp};
  auto endpoint = encode_webrtc_endpoint(description, false);
  if (!endpoint) return tl::unexpected(endpoint.error());
  // Only the endpoint we dial is forged. The candidates below still come from the untouched sdp,
  // so the two sides can reach each other and the mismatch surfaces in the DTLS handshake.
  if (forge) {
    auto forged = testing::replace_fingerprint(*endpoint);
    if (!forged) return tl::unexpected(forged.error());
    endpoint = *forged;
  }
  auto link = on_runtime(dial_webrtc_link(*endpoint, 10000, false), 15s);
  if (!link) return link;
  // aiortc puts its candidates inline in the SDP, so they are picked out and passed on one by one,
  // as if they had been trickled.
  for (const std::string& candidate : candidate_jsons(sdp)) {
    auto added = on_runtime(add_remote_candidate(*link, candidate), 10s);
    if (!added) return tl::unexpected(added.error());
  }
  auto answer = sdp_with_candidate(*link);
  if (!answer) return tl::unexpected(answer.error());
  peer.send({{"op", "remote_answer"}, {"sdp", *answer}});
  return link;
}

// Our side offering, aiortc answering.
Result<WebRtcLink> offer_to_aiortc(AiortcPeer& peer) {
  auto link = on_runtime(dial_webrtc_link("webrtc://", 10000, false), 15s);
  if (!link) return link;
  auto offer = sdp_with_candidate(*link);
  if (!offer) return tl::unexpected(offer.error());
  peer.send({{"op", "answer"}, {"sdp", *offer}});
  auto answer = peer.wait_event("answer");
  if (!answer) return fail("aiortc made no answer");
  const std::string sdp = (*answer)["sdp"];
  // apply_remote_answer takes endpoint text and not raw SDP, so the answer is wrapped first. Its
  // candidates follow only once the answer is applied.
  auto endpoint = encode_webrtc_endpoint({SdpType::Answer, sdp}, false);
  if (!endpoint) return tl::unexpected(endpoint.error());
  auto applied = on_runtime(apply_remote_answer(*link, *endpoint), 15s);
  if (!applied) return tl::unexpected(applied.error());
  for (const std::string& candidate : candidate_jsons(sdp)) {
    auto added = on_runtime(add_remote_candidate(*link, candidate), 10s);
    if (!added) return tl::unexpected(added.error());
  }
  return link;
}

// One combination of roles. name becomes the last part of the test's name, as in
// Roles/AiortcTest.EchoesAndCloses/WeOfferWeClose, so it must be unique and a valid gtest name.
struct AiortcCase {
  const char* name;
  bool we_offer;
  bool we_close;
};

class AiortcTest : public GstStackTest, public ::testing::WithParamInterface<AiortcCase> {};

TEST_P(AiortcTest, EchoesAndCloses) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.ok());
  auto link = GetParam().we_offer ? offer_to_aiortc(peer) : answer_aiortc(peer, false, false);
  ASSERT_TRUE(link) << link.error().text();
  auto ready = on_runtime(wait_channel_ready(*link), 20s);
  ASSERT_TRUE(ready) << ready.error().text();
  // One message is under way at a time, so each reply can be matched to the send just before it.
  for (std::size_t size : {1u, 60000u, 60001u, 200000u}) {
    auto echoed = on_runtime(echo(*link, size), 20s);
    EXPECT_TRUE(echoed) << size << ": " << echoed.error().text();
  }
  if (GetParam().we_close) {
    ASSERT_TRUE(on_runtime(link->peer->close(), 15s));
    EXPECT_TRUE(peer.wait_event("channel_closed", 15s)) << "aiortc saw no close";
  } else {
    peer.send({{"op", "close"}});
    std::string error;
    // The first reads may only see the stream end, which leaves error empty; the loop then retries
    // until the close itself is reported. The pauses add up to at most 100 x 50 ms = 5 s.
    for (int attempt = 0; attempt < 100 && error.empty(); ++attempt) {
      auto next = on_runtime(webrtc_link_next(*link), 15s);
      ASSERT_FALSE(next && *next) << "a message arrived after the close";
      if (next) error = next->error().text();
      if (error.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(error, "WebRTC connection closed: closed");
  }
  // The only entry this test makes in the session map is our link's, so an empty map shows that
  // the close removed it.
  EXPECT_TRUE(wait_for_empty_map(15s));
}

INSTANTIATE_TEST_SUITE_P(Roles, AiortcTest,
                         ::testing::Values(AiortcCase{"WeOfferWeClose", true, true},
                                           AiortcCase{"WeOfferTheyClose", true, false},
                                           AiortcCase{"TheyOfferWeClose", false, true},
                                           AiortcCase{"TheyOfferTheyClose", false, false}),
                         [](const auto& p) { return p.param.name; });

TEST_F(GstStackTest, CorruptedAiortcFingerprintFailsWithNothingReceived) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.ok());
  // The forged fingerprint doesn't stop the dial or the answer, so the link is still returned; the
  // failure is expected from wait_channel_ready.
  auto link = answer_aiortc(peer, false, true);
  ASSERT_TRUE(link) << link.error().text();
  auto ready = on_runtime(wait_channel_ready(*link), 20s);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), "WebRTC connection closed: failed");
  EXPECT_EQ(link->bytes_received->load(), 0u);
}

TEST_F(GstStackTest, UnorderedAiortcChannelIsRefusedAndTheGoodOneUsed) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.ok());
  // With unordered_first set, the script is asked to open an unordered channel, labelled "loose",
  // ahead of the usual one.
  auto link = answer_aiortc(peer, true, false);
  ASSERT_TRUE(link) << link.error().text();
  auto ready = on_runtime(wait_channel_ready(*link), 20s);
  ASSERT_TRUE(ready) << ready.error().text();
  auto closed = peer.wait_event("channel_closed", 15s);
  ASSERT_TRUE(closed) << "the unordered channel stayed open";
  EXPECT_EQ((*closed)["label"], "loose");
  // The echo shows that the link is bound to the other channel and that closing "loose" left it
  // working.
  auto echoed = on_runtime(echo(*link, 1000), 20s);
  EXPECT_TRUE(echoed) << echoed.error().text();
  EXPECT_TRUE(on_runtime(link->peer->close(), 15s));
}

TEST_F(GstStackTest, AiortcMessageOverTheWindowIsAReadErrorAndAClose) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.ok());
  auto link = answer_aiortc(peer, false, false);
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(on_runtime(wait_channel_ready(*link), 20s));
  // 65537 is one byte more than 65536, the smallest size over the window.
  peer.send({{"op", "send"}, {"size", 65537}, {"count", 1}});
  auto next = on_runtime(webrtc_link_next(*link), 20s);
  // A filled optional holding an error: the oversized message must neither be delivered nor pass
  // for a plain end of stream.
  ASSERT_TRUE(next && !*next);
  EXPECT_EQ(next->error().text().rfind("data channel read error: ", 0), 0u) << next->error().text();
  EXPECT_TRUE(wait_for_empty_map(15s));
}

TEST_F(GstStackTest, AiortcFloodPastTheQueueIsAReadErrorAndAClose) {
  AiortcPeer peer;
  ASSERT_TRUE(peer.ok());
  auto link = answer_aiortc(peer, false, false);
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(on_runtime(wait_channel_ready(*link), 20s));
  // 34 MiB come while nothing reads: past 32 MiB our side ends the peer, what came stays.
  peer.send({{"op", "send"}, {"size", 65536}, {"count", 34 * 16}});
  // This wait has to come before any read, since reading would drain the queue and it might never
  // reach its limit. 34 x 16 = 544 messages of 64 KiB are sent, and 512 of them make 32 MiB.
  EXPECT_TRUE(wait_for_empty_map(60s)) << "the peer stayed open";
  auto channel = on_runtime(take_data_channel(*link), 10s);
  ASSERT_TRUE(channel) << channel.error().text();
  std::vector<std::uint8_t> window(65536);
  std::size_t total = 0;
  std::string error;
  // Reads out what was queued before the close until the stored error appears; a read of 0 bytes
  // would mean a normal end and fails the test.
  while (error.empty()) {
    auto read = on_runtime((*channel)->read(window), 10s);
    if (!read) {
      error = read.error().text();
    } else {
      ASSERT_GT(*read, 0u) << "the channel ended instead";
      total += *read;
    }
  }
  EXPECT_EQ(error, "WebRTC data channel bootstrap has over 33554432 bytes unread");
  // The bounds equal 511 and 512 full messages: the queue was filled to within one message of the
  // limit and never went past it.
  EXPECT_GE(total, (32u << 20) - 65536);
  EXPECT_LE(total, 32u << 20);
}

}  // namespace
}  // namespace trov_common::webrtc
