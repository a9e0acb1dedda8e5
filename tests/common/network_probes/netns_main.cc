// Test main: enters new network and mount namespaces before gtest (or anything else) starts a
// thread, brings loopback up and mounts a private /tmp.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/network_probes/netns.h"

namespace corvend_remote::common::testing {

bool g_private = false;

namespace {

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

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
  return bring_loopback_up();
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
