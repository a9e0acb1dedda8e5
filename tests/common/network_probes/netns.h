#pragma once

// The network-probe tests run in a network namespace of their own (only loopback, brought up
// by the test main before any thread starts) and a mount namespace with a private /tmp, so no
// probe can reach the built-in public hosts and the IPC sockets are the test's alone.

#include <gtest/gtest.h>

#include <string>

namespace corvend_remote::common::testing {

// Whether the test main made the namespaces (it needs root).
bool in_private_namespaces();

// Runs /usr/sbin/ip with `args`; true on exit status 0.
bool ip(const std::string& args);

}  // namespace corvend_remote::common::testing

#define REQUIRE_PRIVATE_NAMESPACES()                                                 \
  do {                                                                               \
    if (!::corvend_remote::common::testing::in_private_namespaces())                 \
      GTEST_SKIP() << "needs root: runs in network and mount namespaces of its own"; \
  } while (0)
