/*
 * Drives coturn through the Coturn wrapper and raw STUN datagrams sent over loopback. The first
 * test starts two STUN-only servers, checks which addresses answer on which port, then destroys
 * one and checks that its process and port are gone. The second sends a TURN server an Allocate
 * without credentials and walks the attributes of the reply to find the error code. Both are
 * skipped where turnserver is not installed.
 */
#include "tests/peers/coturn/coturn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace trov_test {
namespace {

using std::chrono::milliseconds;

bool answers_binding(const std::string& ip, std::uint16_t port,
                     milliseconds timeout = milliseconds(1000)) {
  // is_binding_success takes the id by reference, so it reads the bytes the exchange stored,
  // whatever order the arguments are evaluated in.
  std::vector<std::uint8_t> id;
  return is_binding_success(stun_binding_exchange(ip, port, timeout, &id), id);
}

// Signal 0 delivers nothing and only tests the pid. A zombie still counts as existing, so ESRCH
// means the child was also reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(CoturnTest, StunOnlyAnswersOnEveryAddressOnItsOwnPortAndEndsByPid) {
  if (!have_program("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
  auto first = Coturn::stun_only();
  auto second = Coturn::stun_only({"127.0.0.1"});
  ASSERT_TRUE(first->ok()) << first->log();
  ASSERT_TRUE(second->ok()) << second->log();
  EXPECT_NE(first->port(), second->port());
  EXPECT_TRUE(answers_binding("127.0.0.1", first->port()));
  EXPECT_TRUE(answers_binding("::1", first->port()));
  // The second server listens on IPv4 only. The timeout is short because silence is the expected
  // result and uses up the whole wait.
  EXPECT_FALSE(answers_binding("::1", second->port(), milliseconds(300)));
  // The default listen list starts with ::1, and an IPv6 literal needs brackets to keep its colons
  // apart from the port.
  EXPECT_EQ(first->url("stun"), "stun:[::1]:" + std::to_string(first->port()));

  // Copied out first, since first is null after the reset.
  const pid_t pid = first->pid();
  const std::uint16_t port = first->port();
  first.reset();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(answers_binding("127.0.0.1", port, milliseconds(300)));
}

TEST(CoturnTest, TurnModeAsksForTheLongTermCredentialOfItsRealm) {
  if (!have_program("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
  auto server = Coturn::turn();
  ASSERT_TRUE(server->ok()) << server->log();
  EXPECT_TRUE(answers_binding("127.0.0.1", server->port()));
  EXPECT_LT(server->min_relay_port(), server->max_relay_port());

  // An Allocate without credentials: 401 with the realm.
  std::vector<std::uint8_t> id;
  // Type 0x0003 is Allocate; its one attribute is REQUESTED-TRANSPORT (0x0019), 4 bytes long, with
  // protocol 17 (UDP) and three reserved bytes.
  const auto request = stun_request(0x0003, {0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0}, &id);
  const auto answer = udp_exchange("127.0.0.1", server->port(), request, milliseconds(1000));
  // 20 bytes is the fixed STUN header; the attributes start right after it.
  ASSERT_GE(answer.size(), 20u);
  EXPECT_EQ(answer[0], 0x01);
  EXPECT_EQ(answer[1], 0x13);  // Allocate error response
  const std::string body(answer.begin() + 20, answer.end());
  EXPECT_NE(body.find("test"), std::string::npos);
  bool unauthorized = false;
  // Each round needs the 4-byte attribute header and 4 bytes of value inside the datagram.
  for (std::size_t i = 20; i + 8 <= answer.size();) {
    const unsigned type = answer[i] << 8 | answer[i + 1];
    const unsigned length = answer[i + 2] << 8 | answer[i + 3];
    if (type == 0x0009 && length >= 4 && i + 8 <= answer.size()) {
      // ERROR-CODE keeps the hundreds digit in the third value byte and the rest in the fourth: 4
      // and 1 make 401.
      unauthorized = answer[i + 6] == 4 && answer[i + 7] == 1;
    }
    // Values are padded to a multiple of 4 that the length leaves out: length 5 takes 8 bytes, so
    // i moves on by 12.
    i += 4 + ((length + 3) & ~3u);
  }
  EXPECT_TRUE(unauthorized);
}

}  // namespace
}  // namespace trov_test
