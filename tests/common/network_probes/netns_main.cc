// Test main: enters new network and mount namespaces before gtest (or anything else) starts a
// thread, brings loopback up and mounts a private /tmp.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/network_probes/netns.h"
#include "tests/e2e/harness/loopback.h"

namespace corvend_remote::common::testing {

bool g_private = false;

namespace {


bool enter_namespaces() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare");
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    std::perror("mount");
    return false;
  }
  return trov_e2e::bring_loopback_up();
}

}  // namespace

bool in_private_namespaces() { return g_private; }

bool ip(const std::string& args) {
  return std::system(("/usr/sbin/ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace corvend_remote::common::testing

int main(int argc, char** argv) {
  corvend_remote::common::testing::g_private = corvend_remote::common::testing::enter_namespaces();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
