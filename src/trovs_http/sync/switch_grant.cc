#include "src/trovs_http/sync/switch_grant.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace corvend_remote::trovs_http::sync {
namespace {

struct SyncFlag {
  std::shared_mutex lock;
  bool value = false;
};

SyncFlag& sync_flag() {
  static SyncFlag* const flag = new SyncFlag();
  return *flag;
}

}  // namespace

bool server_sync_flag() {
  SyncFlag& flag = sync_flag();
  std::shared_lock lock(flag.lock);
  return flag.value;
}

void SetWallClockForTesting(std::function<std::int64_t()> /*now_ms*/) {}

boost::asio::awaitable<void> register_switch_grant(std::string /*code*/) { co_return; }

void spawn_switch_grant_registration(const boost::asio::any_io_executor& executor,
                                     std::string code) {
  try {
    boost::asio::co_spawn(executor, register_switch_grant(std::move(code)),
                          [](const std::exception_ptr&) {});
  } catch (...) {
    // Out of memory for the task: the grant is not registered, the dispatcher goes on.
  }
}

}  // namespace corvend_remote::trovs_http::sync
