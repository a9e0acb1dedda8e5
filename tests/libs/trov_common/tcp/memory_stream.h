#pragma once

// An in-memory ByteStream for link tests: reads come from chunks the test queues (waiting
// while none is queued), writes land in a vector, and a write can be made to take nothing or
// to stall until cancelled.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/tcp/byte_stream.h"

namespace trov_common::tcp::testing {

enum class WriteMode { Accept, AcceptNothing, Stall };

struct MemoryStreamState {
  std::deque<std::vector<std::uint8_t>> incoming;
  bool end_of_input = false;
  std::optional<Error> read_error;  // reported by the next read
  std::vector<std::uint8_t> written;
  WriteMode write_mode = WriteMode::Accept;
  std::size_t max_write = SIZE_MAX;  // bytes one write takes at most
  std::size_t write_budget = SIZE_MAX;  // bytes taken in all before writes stall
  int flushes = 0;
  int cancelled_ops = 0;
  std::unique_ptr<boost::asio::steady_timer> wake;

  // Queues bytes for the reader and wakes it.
  void feed(std::vector<std::uint8_t> bytes) {
    incoming.push_back(std::move(bytes));
    if (wake) wake->cancel();
  }
  void end() {
    end_of_input = true;
    if (wake) wake->cancel();
  }
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryStreamState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    namespace asio = boost::asio;
    while (state_->incoming.empty() && !state_->end_of_input && !state_->read_error) {
      if (!co_await wait()) co_return fail("Operation canceled");
    }
    if (state_->read_error) co_return tl::unexpected(*state_->read_error);
    if (state_->incoming.empty()) co_return std::size_t{0};
    std::vector<std::uint8_t>& chunk = state_->incoming.front();
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) state_->incoming.pop_front();
    co_return n;
  }

  boost::asio::awaitable<Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override {
    if (state_->write_mode == WriteMode::AcceptNothing) co_return std::size_t{0};
    if (state_->write_mode == WriteMode::Stall || state_->write_budget == 0) {
      while (true) {
        if (!co_await wait()) co_return fail("Operation canceled");
      }
    }
    const std::size_t n = std::min({bytes.size(), state_->max_write, state_->write_budget});
    if (state_->write_budget != SIZE_MAX) state_->write_budget -= n;
    state_->written.insert(state_->written.end(), bytes.begin(), bytes.begin() + n);
    co_return n;
  }

  boost::asio::awaitable<Status> flush() override {
    ++state_->flushes;
    co_return Status{};
  }

 private:
  // Waits for a feed; false when the waiting task was cancelled.
  boost::asio::awaitable<bool> wait() {
    namespace asio = boost::asio;
    state_->wake = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await state_->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      ++state_->cancelled_ops;
      co_return false;
    }
    co_return true;
  }

  std::shared_ptr<MemoryStreamState> state_;
};

}  // namespace trov_common::tcp::testing
