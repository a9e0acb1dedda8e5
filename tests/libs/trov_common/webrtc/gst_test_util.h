#pragma once

// What the tests over the real stack share: a stack whose ICE offers only 127.0.0.1, a STUN
// entry on loopback that never answers, pairs of links dialled against each other in this
// process, and waits with a limit.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/webrtc/dial.h"
#include "libs/trov_common/src/webrtc/dtls_certificate.h"
#include "libs/trov_common/src/webrtc/endpoint.h"
#include "libs/trov_common/src/webrtc/gst_stack.h"
#include "libs/trov_common/src/webrtc/io_runtime.h"
#include "libs/trov_common/src/webrtc/lifecycle.h"
#include "libs/trov_common/src/webrtc/session.h"
#include "libs/trov_common/src/webrtc/signalling.h"

namespace trov_common::webrtc::testing {

// Futures need a default-constructible value.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T on_runtime(boost::asio::awaitable<T> task, std::chrono::seconds limit) {
  auto runtime = webrtc_io_runtime();
  if (!runtime) throw std::runtime_error("no webrtc-io runtime");
  auto done =
      boost::asio::co_spawn(*runtime, optional_of(std::move(task)), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error(fmt::format("still waiting after {} s", limit.count()));
  }
  return *done.get();
}

inline bool wait_until(const std::function<bool()>& met, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!met()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::vector<std::vector<std::uint8_t>> loopback_address() { return {{127, 0, 0, 1}}; }

// `endpoint` carrying a fingerprint no certificate of ours has.
inline Result<std::string> replace_fingerprint(const std::string& endpoint) {
  auto json = decode_webrtc_endpoint(endpoint);
  if (!json) return tl::unexpected(json.error());
  auto description = read_endpoint_description(*json);
  if (!description) return tl::unexpected(description.error());
  std::string forged = "sha-256 ";
  for (int i = 0; i < 32; ++i) forged += i ? ":AB" : "AB";
  description->sdp = rewrite_sdp_fingerprint(description->sdp, forged);
  return encode_webrtc_endpoint(*description, false);
}

inline boost::asio::awaitable<void> pump_candidates(WebRtcLink from, WebRtcLink to) {
  while (auto candidate = co_await next_local_candidate(from)) {
    (void)co_await add_remote_candidate(to, *candidate);
  }
}

// Each side's candidates go to the other until its gathering ends or its peer closes.
inline void start_candidate_pumps(const WebRtcLink& a, const WebRtcLink& b) {
  auto runtime = webrtc_io_runtime();
  if (!runtime) return;
  boost::asio::co_spawn(*runtime, pump_candidates(a, b), [](const std::exception_ptr&) {});
  boost::asio::co_spawn(*runtime, pump_candidates(b, a), [](const std::exception_ptr&) {});
}

struct LinkPair {
  WebRtcLink offer;
  WebRtcLink answer;
};

class GstStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stun_socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stun_socket_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(stun_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(stun_socket_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    config::ResetOptionMapsForTesting();
    // A loopback STUN entry keeps the built-in public servers out; this one never answers.
    config::override_options().set("ice-servers",
                                   fmt::format("stun:127.0.0.1:{}", ntohs(address.sin_port)));
    auto stack = make_gst_webrtc_stack({.local_addresses = loopback_address});
    ASSERT_TRUE(stack) << stack.error().text();
    SetWebRtcStackForTesting(*stack);
  }

  void TearDown() override {
    on_runtime(
        []() -> boost::asio::awaitable<bool> {
          auto sessions = co_await webrtc_sessions().lock();
          for (auto& [key, link] : *sessions) spawn_peer_close(link.peer);
          sessions->clear();
          co_return true;
        }(),
        std::chrono::seconds(10));
    // Threads of the stack that end while the process exits can deadlock LeakSanitizer's
    // exit-time check (GCC 12's runtime), so every peer ends and the threads settle here.
    EXPECT_TRUE(wait_until([] { return live_gst_peer_count() == 0; }, std::chrono::seconds(15)))
        << live_gst_peer_count() << " peers live";
    wait_for_settled_threads();
    SetWebRtcStackForTesting(nullptr);
    SetWatchdogDelayForTesting(std::chrono::seconds(0));
    config::ResetOptionMapsForTesting();
    if (stun_socket_ >= 0) close(stun_socket_);
  }

  static std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
      ++count;
    }
    return count;
  }

  // Until the thread count held for half a second, at most 5 s.
  static void wait_for_settled_threads() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t last = thread_count();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::size_t now = thread_count();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(500)) {
        return;
      }
    }
  }

  static bool wait_for_empty_map(std::chrono::milliseconds limit) {
    return wait_until(
        [] {
          return on_runtime(
              []() -> boost::asio::awaitable<bool> {
                auto sessions = co_await webrtc_sessions().lock();
                co_return sessions->empty();
              }(),
              std::chrono::seconds(10));
        },
        limit);
  }

  // An offer dialled here, answered by a second dial of its text, both sides open.
  static Result<LinkPair> connect_pair() {
    auto offer = on_runtime(dial_webrtc_link("webrtc://", 10000, false), std::chrono::seconds(15));
    if (!offer) return tl::unexpected(offer.error());
    auto answer =
        on_runtime(dial_webrtc_link(*offer->shared_text, 10000, false), std::chrono::seconds(15));
    if (!answer) return tl::unexpected(answer.error());
    auto applied =
        on_runtime(apply_remote_answer(*offer, *answer->shared_text), std::chrono::seconds(15));
    if (!applied) return tl::unexpected(applied.error());
    start_candidate_pumps(*offer, *answer);
    for (WebRtcLink* link : {&*offer, &*answer}) {
      auto ready = on_runtime(wait_channel_ready(*link), std::chrono::seconds(20));
      if (!ready) return tl::unexpected(ready.error());
    }
    return LinkPair{*offer, *answer};
  }

 private:
  int stun_socket_ = -1;
};

}  // namespace trov_common::webrtc::testing
