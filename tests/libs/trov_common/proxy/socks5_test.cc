#include "libs/trov_common/src/proxy/socks5.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace trov_common::proxy {
namespace {

namespace ip = boost::asio::ip;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Socks5Messages, RequestsOnTheWire) {
  EXPECT_EQ(socks5_greeting(false), (Bytes{5, 1, 0}));
  EXPECT_EQ(socks5_greeting(true), (Bytes{5, 2, 0, 2}));
  EXPECT_EQ(text(*socks5_auth_request({"alice", "s3cret"})), std::string("\x01\x05"
                                                                         "alice\x06"
                                                                         "s3cret"));
  EXPECT_EQ(*socks5_connect_request(DomainTarget{"rs.example", 443}),
            (Bytes{5, 1, 0, 3, 10, 'r', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 1, 0xBB}));
  EXPECT_EQ(*socks5_connect_request(SocketAddress(ip::make_address("10.1.2.3"), 80)),
            (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0, 80}));
  const Bytes v6 = *socks5_connect_request(SocketAddress(ip::make_address("::1"), 1));
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], 4);
  EXPECT_EQ(v6[19], 1);
}

TEST(Socks5Messages, RefusesCredentialsAndNamesItCannotSend) {
  const std::string long_user(300, 'u');
  auto refused = socks5_auth_request({long_user, "s3cret"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos);
  EXPECT_FALSE(socks5_auth_request({"", "s3cret"}));
  EXPECT_FALSE(socks5_auth_request({"alice", ""}));
  EXPECT_TRUE(socks5_auth_request({std::string(255, 'u'), std::string(255, 'p')}));
  EXPECT_FALSE(socks5_connect_request(DomainTarget{std::string(256, 'a'), 1}));
  EXPECT_FALSE(socks5_connect_request(DomainTarget{"", 1}));
}

struct MethodCase {
  std::string reply;
  bool with_password;
  const char* expected;  // the method number, or the error text
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.expected; }

class Socks5MethodTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(Socks5MethodTest, ReadsTheChoice) {
  auto m = socks5_read_method(GetParam().reply, GetParam().with_password);
  EXPECT_EQ(m ? std::to_string(*m) : m.error().message, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5MethodTest,
    ::testing::Values(
        MethodCase{std::string("\x05\x00", 2), false, "0"},
        MethodCase{std::string("\x05\x02", 2), true, "2"},
        MethodCase{std::string("\x05\x02", 2), false,
                   "SOCKS5 server requires a user name and password, and none is configured"},
        MethodCase{std::string("\x05\xFF", 2), true,
                   "SOCKS5 server accepts none of the offered methods"},
        MethodCase{std::string("\x05\x01", 2), true,
                   "SOCKS5 server chose a method that was not offered: 1"},
        MethodCase{std::string("\x04\x00", 2), false, "SOCKS5 server answered version 4"},
        MethodCase{std::string("\x05", 1), false, "SOCKS5 method reply is not 2 bytes"}));

TEST(Socks5Replies, AuthReply) {
  EXPECT_TRUE(socks5_read_auth(std::string("\x01\x00", 2)));
  EXPECT_EQ(socks5_read_auth(std::string("\x01\x01", 2)).error().message,
            "SOCKS5 server refused the user name or password");
  EXPECT_FALSE(socks5_read_auth(std::string("\x05\x00", 2)));
}

struct ReplyCase {
  std::string reply;
  const char* expected;  // the bound address, or the error text
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.expected; }

class Socks5ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Reads the reply the way the handshake does: the size first, then exactly that many bytes.
TEST_P(Socks5ReplyTest, SizedThenParsed) {
  const std::string& r = GetParam().reply;
  std::string result;
  auto size = socks5_reply_size(r.substr(0, 5));
  if (!size) {
    result = size.error().message;
  } else if (*size > r.size()) {
    result = "short";
  } else {
    auto bound = socks5_read_reply(r.substr(0, *size));
    if (!bound) {
      result = bound.error().message;
    } else if (const auto* d = std::get_if<DomainTarget>(&*bound)) {
      result = d->name + ":" + std::to_string(d->port);
    } else {
      result = socket_address_text(std::get<SocketAddress>(*bound));
    }
  }
  EXPECT_EQ(result, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5ReplyTest,
    ::testing::Values(ReplyCase{std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x1F\x90", 10),
                                "127.0.0.1:8080"},
                      ReplyCase{std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') +
                                    std::string("\x01\x00\x50", 3),
                                "[::1]:80"},
                      ReplyCase{std::string("\x05\x00\x00\x03\x02hi\x00\x01", 9), "hi:1"},
                      ReplyCase{std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10),
                                "SOCKS5 server replied: connection refused"},
                      ReplyCase{std::string("\x05\x09\x00\x01\x00\x00\x00\x00\x00\x00", 10),
                                "SOCKS5 server replied: unknown reply code 9"},
                      ReplyCase{std::string("\x05\x01\x00\x00\x00", 5),
                                "SOCKS5 server replied: general SOCKS server failure"},
                      ReplyCase{std::string("\x05\x00\x00\x07\x00", 5),
                                "SOCKS5 reply has an unknown address type 7"},
                      ReplyCase{std::string("\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10),
                                "SOCKS5 server answered version 4"},
                      ReplyCase{std::string("\x05\x00\x01\x01\x00\x00\x00\x00\x00\x00", 10),
                                "SOCKS5 reply has a non-zero reserved byte"},
                      ReplyCase{std::string("\x05\x00\x00\x01\x00", 5), "short"}));

}  // namespace
}  // namespace trov_common::proxy
