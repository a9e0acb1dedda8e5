#pragma once

// The pure parts of our SOCKS5 client (RFC 1928, with RFC 1929 user name and password):
// the messages it sends and readers of what the server answers. The reply reader says how
// many bytes a reply needs before it is parsed, so the handshake never reads into the
// tunnel. No I/O; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/proxy/proxy_kind.h"

namespace trov_common::proxy {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSocksNoAuth = 0x00;
inline constexpr std::uint8_t kSocksUserPass = 0x02;
// Longest SOCKS5 reply: header, a 255-byte domain with its length byte, and the port.
inline constexpr std::size_t kSocks5MaxReply = 4 + 1 + 255 + 2;

// The method offer: no authentication, plus user name and password when `with_password`.
Bytes socks5_greeting(bool with_password);
// The method the server chose, or why it is unusable.
Result<std::uint8_t> socks5_read_method(std::string_view reply, bool with_password);
// The RFC 1929 request; refused (nothing to send) when either text is empty or longer than
// 255 bytes. The error text never holds the credentials.
Result<Bytes> socks5_auth_request(const Credentials& credentials);
// Success when the server accepted the credentials.
Status socks5_read_auth(std::string_view reply);
// The CONNECT request for the target; a domain must be 1 to 255 bytes.
Result<Bytes> socks5_connect_request(const ProxyTarget& target);

// The full size of the reply that begins with `prefix` (at least 5 bytes are needed to
// know it; fewer give 5).
Result<std::size_t> socks5_reply_size(std::string_view prefix);
// Parses one whole reply: the bound address on success, else the server's refusal.
Result<ProxyTarget> socks5_read_reply(std::string_view reply);

}  // namespace trov_common::proxy
