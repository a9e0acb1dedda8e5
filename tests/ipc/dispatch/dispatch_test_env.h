#pragma once

// An ordinary channel served by ipc_connection_loop over a socket pair, with a clean
// configuration store; the test drives the other end as a client.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/local_prefs.h"
#include "libs/trov_common/src/config/trusted_devices.h"
#include "src/ipc/connection/connection.h"
#include "src/ipc/dispatch/connection_loop.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::ipc::testing {

class DispatchTest : public trov_common::config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    trov_common::config::ResetConfigForTesting();
    trov_common::config::ResetLocalPrefsForTesting();
    trov_common::config::ResetTrustedDevicesCacheForTesting();
    rendezvous_mediator::ResetRendezvousRestartForTesting();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    LocalSocket socket(*io_, boost::asio::local::stream_protocol(), fds[0]);
    boost::asio::co_spawn(*io_, ipc_connection_loop(IpcConnection(std::move(socket)), ""),
                          [this](std::exception_ptr e) {
                            ended_ = true;
                            if (e) std::rethrow_exception(e);
                          });
    client_fd_ = fds[1];
    client_ = std::make_unique<IpcConnection>(
        LocalSocket(*io_, boost::asio::local::stream_protocol(), fds[1]));
  }
  void TearDown() override {
    client_.reset();
    io_.reset();
    trov_common::config::ResetConfigForTesting();
    trov_common::config::ResetLocalPrefsForTesting();
    trov_common::config::ResetTrustedDevicesCacheForTesting();
    rendezvous_mediator::ResetRendezvousRestartForTesting();
    ConfigStoreTest::TearDown();
  }

  // Runs `body` as the client on the loop until it is done.
  void client(std::function<boost::asio::awaitable<void>(IpcConnection&)> body) {
    bool done = false;
    boost::asio::co_spawn(
        *io_,
        [&]() -> boost::asio::awaitable<void> {
          co_await body(*client_);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    while (!done && io_->run_one_for(std::chrono::seconds(10)) > 0) {
    }
    ASSERT_TRUE(done);
  }

  // Sends `request` and returns the next message the server sends, none within `wait`.
  std::optional<Data> ask(Data request,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    std::optional<Data> got;
    client([&](IpcConnection& c) -> boost::asio::awaitable<void> {
      EXPECT_TRUE(co_await ipc_send(c, std::move(request)));
      auto next = co_await ipc_next_timeout(c, wait);
      if (next && *next) got = std::move(**next);
    });
    return got;
  }

  std::optional<boost::asio::io_context> io_{std::in_place};
  std::unique_ptr<IpcConnection> client_;  // lives on io_, so dropped before it
  int client_fd_ = -1;                     // owned by client_
  bool ended_ = false;
};

}  // namespace corvend_remote::ipc::testing
