/*
 * Tests the connection layer over real Unix sockets in a scratch directory: connecting, sending
 * frames, and receiving them under timeouts, in pieces and at the end of the stream. Most tests
 * take a client connection and a raw server socket from connected_pair, write exact bytes on the
 * raw end and read messages on the other. Coroutines go through run, which returns when the
 * io_context has no work left, so operations queued beforehand have finished too. Plain blocking
 * writes on the raw socket happen between those runs.
 */
#include "src/ipc/connection/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/ipc/connection/ipc_test_util.h"
#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::error_text;
using testing::frame;
using Clock = std::chrono::steady_clock;
using stream_protocol = asio::local::stream_protocol;

const Data kPull = msg::SyncConfig{};
// The quote inside the value has to be escaped in JSON, so a comparison of frames covers escaping
// as well.
const Data kOptions = msg::Options{StringMap{{"allow-websocket", "Y"}, {"key", "va\"lue"}}};
const Data kIdle = msg::HasNoActiveConns{true};

class ConnectionTest : public ::testing::Test {
 protected:
  // Separate from construction, so the connect tests can leave the path missing, occupied by
  // something else, or set up with another backlog.
  void listen() {
    acceptor_.open();
    acceptor_.bind(stream_protocol::endpoint(path_));
    acceptor_.listen();
  }

  template <class T>
  T run(asio::awaitable<T> awaitable) {
    return testing::run_until_done(io_, std::move(awaitable));
  }

  // A client connection and the raw server end of it.
  std::pair<IpcConnection, LocalSocket> connected_pair() {
    listen();
    // Filled by the accept coroutine. It is set by the time run returns, because the pending
    // accept counts as work; that also makes the capture by reference valid.
    std::optional<LocalSocket> server;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          server.emplace(co_await acceptor_.async_accept(asio::use_awaitable));
        },
        testing::rethrow);
    auto client = run(ipc_connect(path_, 1000ms));
    // GoogleTest's fatal assertions work only in functions returning void, so a failed connect is
    // thrown instead.
    if (!client) throw std::runtime_error(client.error().text());
    return {std::move(*client), std::move(*server)};
  }

  // Blocks until everything is written while nobody is reading, so the bytes must fit in the
  // socket buffer.
  void write_raw(LocalSocket& socket, std::string_view bytes) {
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
  }

  asio::io_context io_;
  platform::testing::ScratchDir dir_;
  // Initialised from dir_, so it has to stay below it.
  std::string path_ = dir_ / "ipc";
  stream_protocol::acceptor acceptor_{io_};
};

// ---- connect ----

enum class Target { Missing, BoundNotListening, RegularFile, TooLong };
struct ConnectFailureCase {
  const char* label;
  Target target;
  std::string error;
};
void PrintTo(const ConnectFailureCase& c, std::ostream* os) { *os << c.label; }

class ConnectFailureTest : public ConnectionTest,
                           public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailureTest, FailsAtOnceWithTheSystemError) {
  std::string target = path_;
  int bound = -1;
  switch (GetParam().target) {
    case Target::Missing:
      break;
    case Target::BoundNotListening: {
      // Binding creates the socket file, but without listen the kernel refuses connections to it.
      bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      break;
    }
    case Target::RegularFile:
      ::close(::open(path_.c_str(), O_CREAT | O_WRONLY, 0600));
      break;
    case Target::TooLong:
      // On Linux a socket address holds 108 bytes of path, so the 120 letters alone are too many.
      target = dir_.path() + "/" + std::string(120, 'x');
      break;
  }
  const auto start = Clock::now();
  auto connection = run(ipc_connect(target, 5000ms));
  // The deadline is 5 seconds, so ending within 500 ms shows that the failure came from the
  // connect and not from the timeout.
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().text(), GetParam().error);
  if (bound >= 0) ::close(bound);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ConnectFailureTest,
    ::testing::Values(
        ConnectFailureCase{"NoSocketFile", Target::Missing, "No such file or directory"},
        ConnectFailureCase{"NobodyListening", Target::BoundNotListening, "Connection refused"},
        ConnectFailureCase{"NotASocket", Target::RegularFile, "Connection refused"},
        ConnectFailureCase{"PathTooLong", Target::TooLong, "File name too long"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ConnectionTest, ConnectThatNeverCompletesHitsTheDeadline) {
  int started = 0;
  // Stands in for the real connect with a one-hour timer. The tuple form hands a cancelled wait
  // back as an error code instead of throwing.
  IpcConnector never = [&](LocalSocket& socket,
                           const std::string&) -> asio::awaitable<boost::system::error_code> {
    ++started;
    asio::steady_timer forever(socket.get_executor(), 1h);
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  const auto start = Clock::now();
  auto connection = run(ipc_connect(path_, 100ms, never));
  const auto elapsed = Clock::now() - start;
  // One start means the connect was not retried within the deadline.
  EXPECT_EQ(started, 1);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().text(), "deadline has elapsed");
  EXPECT_GE(elapsed, 100ms);
  // run also waits for abandoned work, so this bound shows that the deadline cancelled the
  // one-hour timer and did not just stop waiting for it.
  EXPECT_LT(elapsed, 1000ms);
}

// A full backlog makes a Unix-socket connect fail with EAGAIN; that is final, not a wait.
TEST_F(ConnectionTest, FullBacklogFailsAtOnce) {
  acceptor_.open();
  acceptor_.bind(stream_protocol::endpoint(path_));
  // Nobody accepts, so each successful connect takes a place in the smallest backlog that can be
  // asked for.
  acceptor_.listen(0);
  std::vector<IpcConnection> queued;
  // How many connections the kernel admits is not assumed; the first refusal ends the test, and 64
  // is just an upper limit.
  for (int i = 0; i < 64; ++i) {
    // Restarted for each attempt, so the time of earlier successful connects does not count
    // against the one that fails.
    const auto start = Clock::now();
    auto connection = run(ipc_connect(path_, 5000ms));
    if (!connection) {
      EXPECT_LT(Clock::now() - start, 500ms);
      EXPECT_EQ(connection.error().text(), "Resource temporarily unavailable");
      return;
    }
    // Keeps the accepted-by-nobody connections open while the queue fills.
    queued.push_back(std::move(*connection));
  }
  FAIL() << "the backlog never filled";
}

TEST_F(ConnectionTest, ConnectsAndBothEndsSeeEachOther) {
  auto [client, server_socket] = connected_pair();
  IpcConnection server(std::move(server_socket));
  // Both ends live in this process, so each must report this process as its peer.
  EXPECT_EQ(client.peer_credentials().pid, ::getpid());
  EXPECT_EQ(client.peer_uid(), ::geteuid());
  EXPECT_EQ(server.peer_credentials().pid, ::getpid());

  // The request is sent before anyone reads it, which works because a small frame fits in the
  // socket buffer.
  ASSERT_TRUE(run(ipc_send(client, kPull)).has_value());
  IpcNextResult request = run(ipc_next(server));
  ASSERT_TRUE(request.has_value()) << request.error().text();
  // A received message has two layers: the result says whether reading worked, and the optional
  // inside it whether the frame held a valid message.
  EXPECT_EQ(*request, std::optional<Data>(kPull));
  ASSERT_TRUE(run(ipc_send(server, kOptions)).has_value());
  EXPECT_EQ(run(ipc_next_timeout(client, 1000ms)), IpcNextResult(kOptions));
}

// ---- send ----

TEST_F(ConnectionTest, SendWritesOneFrameOfTheMessagesJson) {
  auto [client, server] = connected_pair();
  ASSERT_TRUE(run(ipc_send(client, kOptions)).has_value());
  ASSERT_TRUE(run(ipc_send(client, kIdle)).has_value());
  // The frames must follow each other directly, with no separator between them.
  const std::string expected = frame(kOptions) + frame(kIdle);
  std::string got(expected.size(), '\0');
  asio::read(server, asio::buffer(got.data(), got.size()));
  EXPECT_EQ(got, expected);
}

// Far more than the socket buffer: the send waits for the reader and writes everything.
TEST_F(ConnectionTest, LargeMessageIsWrittenWhole) {
  auto [client, server] = connected_pair();
  // The value is 3 << 20, or 3,145,728 bytes, before the JSON around it.
  const Data big = msg::Options{StringMap{{"big", std::string(3 << 20, 'b')}}};
  const std::string expected = frame(big);
  std::string got(expected.size(), '\0');
  // The reader must be queued before the send starts. Without it the send would fill the buffer
  // and wait until the watchdog in run gave up.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_read(server, asio::buffer(got.data(), got.size()),
                                  asio::use_awaitable);
      },
      testing::rethrow);
  ASSERT_TRUE(run(ipc_send(client, big)).has_value());
  EXPECT_EQ(got, expected);
}

TEST_F(ConnectionTest, SendToAClosedPeerFails) {
  auto [client, server] = connected_pair();
  server.close();
  trov_common::Status sent;
  // Stops at the first failure. The closed peer must show up as an error value; a SIGPIPE would
  // end the whole test process.
  for (int i = 0; i < 8 && sent; ++i) sent = run(ipc_send(client, kOptions));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "Broken pipe");
}

// ---- receive ----

TEST_F(ConnectionTest, TwoFramesInOneWriteGiveTwoMessages) {
  auto [client, server] = connected_pair();
  write_raw(server, frame(kOptions) + frame(kIdle));
  // The first read may take both frames off the socket, so the second must be kept for the next
  // call.
  EXPECT_EQ(run(ipc_next(client)), IpcNextResult(kOptions));
  EXPECT_EQ(run(ipc_next(client)), IpcNextResult(kIdle));
}

TEST_F(ConnectionTest, FramesThatAreNoMessageYieldNoneAndReadingGoesOn) {
  auto [client, server] = connected_pair();
  // In order: JSON without a kind, bytes that are not UTF-8, text that is not JSON, an empty
  // payload, and an unknown kind.
  for (std::string_view payload : {"{}", "\xff\xfe", "hello", "", "{\"t\":\"NoSuchKind\"}"}) {
    // The good frame behind each bad one shows that exactly the bad frame was consumed.
    write_raw(server, frame(payload) + frame(kIdle));
    // This is a successful result holding no message, not an error, so the caller can keep
    // reading.
    EXPECT_EQ(run(ipc_next(client)), IpcNextResult(std::nullopt)) << payload;
    EXPECT_EQ(run(ipc_next(client)), IpcNextResult(kIdle)) << payload;
  }
}

TEST_F(ConnectionTest, FrameArrivingInPiecesIsAssembled) {
  auto [client, server] = connected_pair();
  const Data big = msg::Options{StringMap{{"k", std::string(20000, 'v')}}};  // 3-byte header
  const std::string bytes = frame(big);
  // The header byte by byte, then the payload in pieces; nothing is complete before the end.
  std::vector<std::size_t> pieces = {1, 1, 1, 1, 4096, 4096, 4096, 4096};
  std::size_t offset = 0;
  // The first three bytes are the header and the fourth starts the payload. The pieces add up to 4
  // + 4 * 4096 = 16388 bytes, short of the 20000-letter value, so each read must time out without
  // losing what has arrived.
  for (std::size_t n : pieces) {
    write_raw(server, std::string_view(bytes).substr(offset, n));
    offset += n;
    EXPECT_EQ(error_text(run(ipc_next_timeout(client, 20ms))), "deadline has elapsed") << offset;
  }
  // Makes sure there is still a last piece to write, or the final read would prove nothing.
  ASSERT_LT(offset, bytes.size());
  write_raw(server, std::string_view(bytes).substr(offset));
  EXPECT_EQ(run(ipc_next(client)), IpcNextResult(big));
}

struct EndCase {
  const char* label;
  // Raw bytes the server writes before it closes; they may stop in the middle of a frame.
  std::string before_close;
  std::vector<std::optional<Data>> messages;  // returned before the error
  std::string error;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class EndOfStreamTest : public ConnectionTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOfStreamTest, EndsWithTheRightError) {
  auto [client, server] = connected_pair();
  write_raw(server, GetParam().before_close);
  // Bytes already written stay readable after the close, so the client gets the whole frames first
  // and the end of the stream after them.
  server.close();
  for (const auto& message : GetParam().messages) {
    EXPECT_EQ(run(ipc_next(client)), IpcNextResult(message));
  }
  IpcNextResult end = run(ipc_next(client));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().text(), GetParam().error);
  // The end is lasting: a second read reports the same error, not a timeout, even through the call
  // with a deadline.
  end = run(ipc_next_timeout(client, 1000ms));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().text(), GetParam().error);
}

const std::string kOptionsFrame = frame(kOptions);
// The header is only a few bytes, so half of the frame ends inside the payload.
const std::string kHalfFrame = kOptionsFrame.substr(0, kOptionsFrame.size() / 2);
// A length of 10 fits in a one-byte header, while 100 needs two. One byte is thus a finished
// header with its payload missing here, and half a header in the next constant.
const std::string kShortHeader = frame(std::string(10, 'x')).substr(0, 1);  // whole 1-byte header
const std::string kLongHeaderStart = frame(std::string(100, 'x')).substr(0, 1);  // of 2 bytes

// The error depends on what is left over: a close at a frame boundary is a reset by the peer, and
// a close with part of a frame pending reports the remaining bytes. The table uses the constants
// above, which are initialised first because they come first in the same source file.
const EndCase kEndCases[] = {
    {"BetweenFrames", "", {}, "reset by the peer"},
    {"AfterCompleteFrames",
     kOptionsFrame + frame("x"),
     {kOptions, std::nullopt},
     "reset by the peer"},
    {"MidPayload", kHalfFrame, {}, "bytes remaining on stream"},
    {"AfterHeaderOnly", kShortHeader, {}, "bytes remaining on stream"},
    {"MidHeader", kLongHeaderStart, {}, "bytes remaining on stream"},
    {"FrameThenHalfFrame", kOptionsFrame + kHalfFrame, {kOptions}, "bytes remaining on stream"},
};

INSTANTIATE_TEST_SUITE_P(Ends, EndOfStreamTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(ConnectionTest, SilentServerTimesOutAfterAboutOneSecond) {
  auto [client, server] = connected_pair();
  const auto start = Clock::now();
  IpcNextResult result = run(ipc_next_timeout(client, 1000ms));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "deadline has elapsed");
  EXPECT_GE(elapsed, 1000ms);
  // The upper limit leaves 500 ms for a slow machine while still catching a deadline that is
  // applied twice.
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(ConnectionTest, TimedOutReadKeepsThePartialFrame) {
  auto [client, server] = connected_pair();
  const std::string bytes = frame(kOptions);
  // Seven bytes are the header and the start of the payload, so the first read times out in the
  // middle of the frame.
  write_raw(server, bytes.substr(0, 7));
  EXPECT_EQ(error_text(run(ipc_next_timeout(client, 50ms))), "deadline has elapsed");
  write_raw(server, bytes.substr(7));
  // Had the timeout thrown the first part away, these bytes would be read as a header from the
  // middle of the payload.
  EXPECT_EQ(run(ipc_next_timeout(client, 1000ms)), IpcNextResult(kOptions));
}

TEST_F(ConnectionTest, BufferedFrameIsReturnedEvenWithNoTimeLeft) {
  auto [client, server] = connected_pair();
  // Both frames arrive in one write, so the first read can already buffer the second.
  write_raw(server, frame(kOptions) + frame(kIdle));
  EXPECT_EQ(run(ipc_next(client)), IpcNextResult(kOptions));
  // A frame that is already there must win over an expired deadline; checking the time first would
  // report a timeout here.
  EXPECT_EQ(run(ipc_next_timeout(client, 0ms)), IpcNextResult(kIdle));
}

}  // namespace
}  // namespace corvend_remote::ipc
