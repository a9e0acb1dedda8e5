/*
 * Binds sockets with bind_reusable_socket and checks, partly through raw system calls, the options
 * they carry and the address they hold. Two connections from one local port are made to separate
 * loopback listeners, and both listeners must see the same remote end. Other cases cover an IPv6
 * local address and a bind that fails, where the count of open descriptors has to return to its
 * starting value.
 */
#include "libs/trov_common/src/tcp/bind_reusable_socket.h"

#include <fcntl.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace trov_common::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The directory iterator holds a descriptor of its own, which is counted too. It appears in each
// count alike, so comparing two counts cancels it.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// This acceptor constructor opens, binds and listens in one step, with the port chosen by the
// system. It throws when a step fails.
tcp::acceptor listener(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

TEST(BindReusableSocket, TwoConnectionsShareOneLocalPort) {
  asio::io_context io;
  tcp::acceptor first_listener = listener(io);
  tcp::acceptor second_listener = listener(io);
  Result<tcp::socket> first = bind_reusable_socket(
      io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(first) << first.error().text();
  first->connect(first_listener.local_endpoint());
  const tcp::endpoint shared = first->local_endpoint();

  // The second probe of the NAT test binds to the first connection's address and port.
  Result<tcp::socket> second = bind_reusable_socket(io.get_executor(), shared);
  ASSERT_TRUE(second) << second.error().text();
  second->connect(second_listener.local_endpoint());
  EXPECT_EQ(second->local_endpoint(), shared);
  // The handshake was completed by the kernel during connect, so the blocking accept has a
  // connection ready.
  EXPECT_EQ(first_listener.accept().remote_endpoint(), shared);
  EXPECT_EQ(second_listener.accept().remote_endpoint(), shared);

  const int fd = first->native_handle();
  // Close-on-exec is a descriptor flag and needs F_GETFD, while non-blocking mode is a status flag
  // and needs F_GETFL.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(second->native_handle(), F_GETFL) & O_NONBLOCK);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

TEST(BindReusableSocket, TakesTheFamilyOfTheLocalAddress) {
  asio::io_context io;
  tcp::acceptor v6_listener(io);
  boost::system::error_code ec;
  v6_listener.open(tcp::v6(), ec);
  if (!ec) v6_listener.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  // ec holds the first failure, since the bind is tried only after a good open. Machines without
  // IPv6 skip the test instead of failing it.
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  v6_listener.listen();
  Result<tcp::socket> socket = bind_reusable_socket(
      io.get_executor(), tcp::endpoint(asio::ip::address_v6::loopback(), 0));
  ASSERT_TRUE(socket) << socket.error().text();
  EXPECT_TRUE(socket->local_endpoint().address().is_v6());
  EXPECT_NE(socket->local_endpoint().port(), 0);
  socket->connect(v6_listener.local_endpoint());
  EXPECT_EQ(v6_listener.accept().remote_endpoint(), socket->local_endpoint());
}

TEST(BindReusableSocket, FailedBindClosesTheSocket) {
  asio::io_context io;
  const std::size_t before = open_descriptors();
  // A documentation address that no interface here holds.
  Result<tcp::socket> socket = bind_reusable_socket(
      io.get_executor(), tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().os_code, EADDRNOTAVAIL);
  EXPECT_EQ(socket.error().text(), "Cannot assign requested address");
  // A socket left open after the failed bind would make this count one higher than before.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace trov_common::tcp
