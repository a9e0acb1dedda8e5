/*
 * Builds the messages a SOCKS5 client sends and checks the bytes the server answers, with one
 * function for each handshake step. A connection passes through them in order: greeting, chosen
 * method, the user name and password exchange if the server picked it, then the CONNECT request
 * and its reply. Nothing is kept between calls, so the caller must give the same `with_password`
 * to the greeting and to the reader of its answer. Bad input and refusals come back as error
 * results with a readable text.
 */
#include "libs/trov_common/src/proxy/socks5.h"

#include <fmt/format.h>

namespace trov_common::proxy {
namespace {

constexpr std::uint8_t kVersion = 0x05;
// The user name and password exchange has a version number of its own, so its messages must not be
// checked against kVersion.
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

// Returns an unsigned value because char may be signed: a raw 0xFF would be -1 and would not equal
// kNoAcceptable.
std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::string reply_code_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return fmt::format("unknown reply code {}", code);
  }
}

// High byte first, as the protocol wants: port 1080 is 0x0438 and goes out as 04 38.
void append_port(Bytes& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

}  // namespace

Bytes socks5_greeting(bool with_password) {
  // The second byte counts the methods after it, so it must change together with the list.
  if (with_password) return {kVersion, 2, kSocksNoAuth, kSocksUserPass};
  return {kVersion, 1, kSocksNoAuth};
}

Result<std::uint8_t> socks5_read_method(std::string_view reply, bool with_password) {
  if (reply.size() != 2) return fail("SOCKS5 method reply is not 2 bytes");
  if (byte_at(reply, 0) != kVersion) {
    return fail(fmt::format("SOCKS5 server answered version {}", byte_at(reply, 0)));
  }
  const std::uint8_t method = byte_at(reply, 1);
  if (method == kSocksNoAuth) return method;
  // Accepted only if the greeting offered it; the authentication exchange must then come before
  // CONNECT.
  if (method == kSocksUserPass && with_password) return method;
  if (method == kSocksUserPass) {
    return fail("SOCKS5 server requires a user name and password, and none is configured");
  }
  if (method == kNoAcceptable) return fail("SOCKS5 server accepts none of the offered methods");
  return fail(fmt::format("SOCKS5 server chose a method that was not offered: {}", method));
}

Result<Bytes> socks5_auth_request(const Credentials& credentials) {
  // Each length travels in one byte, so without this limit a 256-byte name would be announced as 0
  // bytes long.
  if (credentials.username.empty() || credentials.username.size() > 255) {
    return fail("SOCKS5 user name must be 1 to 255 bytes long");
  }
  if (credentials.password.empty() || credentials.password.size() > 255) {
    return fail("SOCKS5 password must be 1 to 255 bytes long");
  }
  // Name "ab" with password "xyz" becomes 01 02 'a' 'b' 03 'x' 'y' 'z'.
  Bytes out{kAuthVersion, static_cast<std::uint8_t>(credentials.username.size())};
  out.insert(out.end(), credentials.username.begin(), credentials.username.end());
  out.push_back(static_cast<std::uint8_t>(credentials.password.size()));
  out.insert(out.end(), credentials.password.begin(), credentials.password.end());
  return out;
}

Status socks5_read_auth(std::string_view reply) {
  if (reply.size() != 2) return fail("SOCKS5 authentication reply is not 2 bytes");
  if (byte_at(reply, 0) != kAuthVersion) {
    return fail(fmt::format("SOCKS5 authentication reply has version {}", byte_at(reply, 0)));
  }
  if (byte_at(reply, 1) != 0) return fail("SOCKS5 server refused the user name or password");
  return {};
}

Result<Bytes> socks5_connect_request(const ProxyTarget& target) {
  Bytes out{kVersion, kConnect, 0x00};
  if (const auto* domain = std::get_if<DomainTarget>(&target)) {
    if (domain->name.empty() || domain->name.size() > 255) {
      return fail("SOCKS5 target domain must be 1 to 255 bytes long");
    }
    // The name is sent unresolved, so the lookup is left to the proxy. "a.io" with port 443 gives
    // 05 01 00 03 04 'a' '.' 'i' 'o' 01 BB.
    out.push_back(kAtypDomain);
    out.push_back(static_cast<std::uint8_t>(domain->name.size()));
    out.insert(out.end(), domain->name.begin(), domain->name.end());
    append_port(out, domain->port);
    return out;
  }
  // Any alternative other than a domain must be a SocketAddress; std::get throws if ProxyTarget
  // holds a further type that has no branch here.
  const auto& address = std::get<SocketAddress>(target);
  if (address.address().is_v4()) {
    out.push_back(kAtypIpv4);
    const auto bytes = address.address().to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(kAtypIpv6);
    const auto bytes = address.address().to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  append_port(out, address.port());
  return out;
}

Result<std::size_t> socks5_reply_size(std::string_view prefix) {
  // Five bytes reach the address type and, for a domain, its length. They can't run past the
  // reply, since the shortest one counted below has 7 bytes.
  if (prefix.size() < 5) return std::size_t{5};
  switch (byte_at(prefix, 3)) {
    case kAtypIpv4:
      return std::size_t{4 + 4 + 2};
    case kAtypIpv6:
      return std::size_t{4 + 16 + 2};
    case kAtypDomain:
      // The sum is done in size_t, so a length of 255 gives 262, which is kSocks5MaxReply, and
      // does not wrap.
      return std::size_t{4 + 1} + byte_at(prefix, 4) + 2;
    default:
      // A refusal may come with a bad address type; its code says more than the type.
      if (prefix.size() >= 2 && byte_at(prefix, 0) == kVersion && byte_at(prefix, 1) != 0) {
        return fail("SOCKS5 server replied: " + reply_code_text(byte_at(prefix, 1)));
      }
      return fail(fmt::format("SOCKS5 reply has an unknown address type {}", byte_at(prefix, 3)));
  }
}

Result<ProxyTarget> socks5_read_reply(std::string_view reply) {
  auto size = socks5_reply_size(reply);
  if (!size) return tl::unexpected(size.error());
  // Every index below relies on this exact match. Input under 5 bytes fails here too, because it
  // is given a size of 5.
  if (reply.size() != *size) return fail("SOCKS5 reply is incomplete");
  if (byte_at(reply, 0) != kVersion) {
    return fail(fmt::format("SOCKS5 server answered version {}", byte_at(reply, 0)));
  }
  if (byte_at(reply, 1) != 0) {
    return fail("SOCKS5 server replied: " + reply_code_text(byte_at(reply, 1)));
  }
  if (byte_at(reply, 2) != 0) return fail("SOCKS5 reply has a non-zero reserved byte");
  const auto port = static_cast<std::uint16_t>((byte_at(reply, reply.size() - 2) << 8) |
                                               byte_at(reply, reply.size() - 1));
  switch (byte_at(reply, 3)) {
    case kAtypIpv4: {
      boost::asio::ip::address_v4::bytes_type b{};
      for (std::size_t i = 0; i < 4; ++i) b[i] = byte_at(reply, 4 + i);
      return ProxyTarget(SocketAddress(boost::asio::ip::address_v4(b), port));
    }
    case kAtypIpv6: {
      boost::asio::ip::address_v6::bytes_type b{};
      for (std::size_t i = 0; i < 16; ++i) b[i] = byte_at(reply, 4 + i);
      return ProxyTarget(SocketAddress(boost::asio::ip::address_v6(b), port));
    }
    default:
      // Only a domain is left, as socks5_reply_size has already refused unknown types.
      return ProxyTarget(DomainTarget{std::string(reply.substr(5, byte_at(reply, 4))), port});
  }
}

}  // namespace trov_common::proxy
