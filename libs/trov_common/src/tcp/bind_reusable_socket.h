#pragma once

// Socket preparation for every outgoing TCP connection. Any thread; the socket belongs to
// `executor`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::tcp {

// A new TCP socket of `local`'s family, close-on-exec and non-blocking, with SO_REUSEPORT and
// then SO_REUSEADDR set (failures ignored) so a second connection can share a local address
// and port, bound to `local`. On failure the socket is closed and the OS error returned.
Result<boost::asio::ip::tcp::socket> bind_reusable_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& local);

}  // namespace trov_common::tcp
