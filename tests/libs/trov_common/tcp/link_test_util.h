#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "libs/trov_common/src/tcp/frame_reader.h"

namespace trov_common::tcp::testing {

// Runs `task` on `io` until nothing is left to do and returns what it yielded.
template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Which outcome a receive yields: a frame's bytes, an error's text, or the end ("absent").
inline std::string outcome(const NextFrame& next) {
  if (!next) return "absent";
  if (!*next) return "error: " + next->error().text();
  return "frame: " + std::string((*next)->as_string_view());
}

// Bytes the peer sends before closing, and what each receive then yields.
struct EndCase {
  std::string name;
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<std::string> outcomes;
};

inline std::vector<EndCase> end_of_input_cases() {
  return {
      EndCase{"Nothing", {}, {"absent", "absent"}},
      EndCase{"Boundary", {{0x0C, 'a', 'b', 'c'}}, {"frame: abc", "absent", "absent"}},
      EndCase{"MidHeader", {{0x01}}, {"error: bytes remaining on stream", "absent"}},
      EndCase{"AfterHeader", {{0x0C}}, {"error: bytes remaining on stream", "absent"}},
      EndCase{"MidPayload", {{0x0C, 'a'}}, {"error: bytes remaining on stream", "absent"}},
      EndCase{"FrameAndHalf",
              {{0x0C, 'a', 'b'}, {'c', 0x0C, 'd'}},
              {"frame: abc", "error: bytes remaining on stream", "absent"}},
      EndCase{"EmptyFrame", {{0x00}}, {"frame: ", "absent"}},
  };
}

inline std::string end_case_name(const ::testing::TestParamInfo<EndCase>& info) {
  return info.param.name;
}

}  // namespace trov_common::tcp::testing
