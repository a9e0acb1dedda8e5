#pragma once

// Shared pieces of the HTTP client tests: a private HOME with clean option maps and TLS
// caches, a system trust bundle holding only the test CA, proxy and option settings through
// the override map, and a way to run a coroutine to its end on a fresh io_context.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "libs/trov_common/src/verifier/builtin_anchors.h"
#include "libs/trov_common/src/verifier/system_roots.h"
#include "src/trovs_http/http_client/http_request.h"
#include "tests/peers/net_peers/net_peers.h"

namespace corvend_remote::trovs_http::http_client::testing {

template <class T>
T run_on_loop(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

class HttpTestEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    trov_common::config::ResetConfig2ForTesting();
    trov_common::config::ResetOptionMapsForTesting();
    trov_common::tls::clear_tls_caches();
    // The platform's roots are the test CA alone.
    const auto& certs = trov_test::test_certs();
    std::filesystem::copy_file(certs.pem("ca"), home_.file("bundle.pem"),
                               std::filesystem::copy_options::overwrite_existing);
    trov_common::verifier::SetSystemTrustStoreForTesting(home_.file("bundle.pem"));
  }

  void TearDown() override {
    SetConnectToForTesting({});
    trov_common::verifier::SetSystemTrustStoreForTesting("");
    trov_common::verifier::SetExtraBuiltinAnchorsForTesting("");
    trov_common::tls::clear_tls_caches();
    trov_common::config::ResetOptionMapsForTesting();
    trov_common::config::ResetConfig2ForTesting();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  static void set_option(const std::string& key, const std::string& value) {
    trov_common::config::override_options().set(key, value);
  }
  static void set_proxy(const std::string& url, const std::string& username = "",
                        const std::string& password = "") {
    set_option("proxy-url", url);
    if (!username.empty()) set_option("proxy-username", username);
    if (!password.empty()) set_option("proxy-password", password);
  }

  trov_test::TempDir home_;
  std::optional<std::string> saved_home_;
  trov_common::log::CaptureForTesting log_;
};

}  // namespace corvend_remote::trovs_http::http_client::testing
