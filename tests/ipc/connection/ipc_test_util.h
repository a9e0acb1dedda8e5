#pragma once

// Running coroutines to completion in tests, and raw frames for servers that write bytes.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "src/ipc/data/data_json.h"

namespace corvend_remote::ipc::testing {

inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Runs `awaitable` (and whatever else is queued on `io`) until `io` has no work left. A fault
// that leaves it waiting fails the test after 5 seconds instead of hanging it.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> awaitable) {
  std::optional<T> out;
  boost::asio::steady_timer watchdog(io, std::chrono::seconds(5));
  watchdog.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) io.stop();
  });
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(awaitable));
        watchdog.cancel();
      },
      rethrow);
  io.restart();
  io.run();
  if (!out) throw std::runtime_error("still waiting after 5 seconds");
  return std::move(*out);
}

// The error text of a result, or "(no error)", so a check never reads an error that is absent.
template <class R>
std::string error_text(const R& result) {
  return result ? std::string("(no error)") : result.error().text();
}

// `payload` behind its length-prefix header.
inline std::string frame(std::string_view payload) {
  auto header = trov_common::bytes_codec::frame_header_for(payload.size());
  std::string out(reinterpret_cast<const char*>(header->bytes.data()), header->size);
  out.append(payload);
  return out;
}
inline std::string frame(const Data& message) { return frame(data_to_json(message)); }

}  // namespace corvend_remote::ipc::testing
