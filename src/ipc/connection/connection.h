#pragma once

// One framed, bidirectional IPC connection over a Unix-domain stream socket: every message is
// one length-prefixed frame holding the compact JSON of one `Data`. The same type serves the
// listener's accepted streams and the client side. A connection is owned by one coroutine and
// used only on its socket's executor; it is moved, never shared. Dropping it closes the socket.
// One ipc_next and one ipc_send may be outstanding at once (reads and writes keep separate
// buffers), as a chat relay needs; a send cut short keeps the rest of its frame buffered, and
// the next send writes that rest first, so frames stay whole.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "src/ipc/data/data.h"
#include "src/platform/process/peer_credentials.h"

namespace corvend_remote::ipc {

using LocalSocket = boost::asio::local::stream_protocol::socket;

// Initial size of both buffers, and the fill at which a send writes out what is pending.
inline constexpr std::size_t kIpcBufferSize = 8192;

inline constexpr char kDeadlineElapsed[] = "deadline has elapsed";
inline constexpr char kBytesRemaining[] = "bytes remaining on stream";
inline constexpr char kResetByPeer[] = "reset by the peer";
inline constexpr char kWriteZero[] = "failed to write frame to transport";

class IpcConnection {
 public:
  // Wraps a connected stream, e.g. one the listener accepted. A frame announcing a payload
  // longer than `max_payload` fails the read with "Too big packet" before it is buffered.
  explicit IpcConnection(LocalSocket socket,
                         std::size_t max_payload = trov_common::bytes_codec::kNoMaximum);
  IpcConnection(IpcConnection&&) noexcept = default;
  IpcConnection& operator=(IpcConnection&&) noexcept = default;

  // The pid and effective uid of the process on the other end, as the kernel saw it connect.
  platform::PeerCredentials peer_credentials() const;
  // The other end's effective uid; none when it cannot be read.
  std::optional<uid_t> peer_uid() const { return peer_credentials().uid; }
  // The socket's descriptor, for checks on the peer.
  int native_handle() const;

 private:
  friend struct IpcConnectionAccess;

  LocalSocket socket_;
  trov_common::bytes_codec::LengthPrefixCodec codec_;
  trov_common::bytes_codec::ByteBuffer read_buffer_;
  trov_common::bytes_codec::ByteBuffer write_buffer_;
  bool end_of_stream_ = false;
};

// What ipc_next yields: a message, none (a frame that is not a valid message), or an error.
using IpcNextResult = trov_common::Result<std::optional<Data>>;

// Starts connecting an open, non-blocking socket to `path` and completes with the outcome.
using IpcConnector = std::function<boost::asio::awaitable<boost::system::error_code>(
    LocalSocket&, const std::string&)>;

// The connector ipc_connect uses: a failure the connect reports at once (EAGAIN included)
// is final; a pending connect completes when the socket becomes writable.
boost::asio::awaitable<boost::system::error_code> connect_unix_stream(LocalSocket& socket,
                                                                      const std::string& path);

// Connects to the socket at `path` within `timeout` ("deadline has elapsed" past it), through
// `connector` when one is given.
boost::asio::awaitable<trov_common::Result<IpcConnection>> ipc_connect(
    std::string path, std::chrono::milliseconds timeout, IpcConnector connector = {});

// ipc_connect to the channel's socket path for this process's effective uid.
boost::asio::awaitable<trov_common::Result<IpcConnection>> ipc_connect_channel(
    std::chrono::milliseconds timeout, std::string_view postfix);

// Writes `message` as one frame and waits until every buffered byte is written.
boost::asio::awaitable<trov_common::Status> ipc_send(IpcConnection& connection,
                                                     const Data& message);

// The next frame as a message; "bytes remaining on stream" or "reset by the peer" at the end.
boost::asio::awaitable<IpcNextResult> ipc_next(IpcConnection& connection);

// ipc_next bounded by `timeout`; bytes received by then stay buffered for the next call.
boost::asio::awaitable<IpcNextResult> ipc_next_timeout(IpcConnection& connection,
                                                       std::chrono::milliseconds timeout);

}  // namespace corvend_remote::ipc
