/*
 * Runs the client side of the key agreement on an open stream, in a fixed order: read the server's
 * first frame, check it, send the reply, install the session key. key_offer does the checking and
 * the cryptography, while this code adds the I/O, the time limits and the binding of both sides'
 * values into a transcript. A caller normally gets the key text from rendezvous_server_key and
 * passes it in.
 */
#include "src/common/secure_connection/secure_connection.h"

#include <utility>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/log/log.h"
#include "src/common/secure_connection/key_offer.h"
#include "src/ipc/connection/client_queries.h"

namespace corvend_remote::common {
namespace {

constexpr char kTarget[] = "corvend_remote::common";
// Applies to the read and to the send separately, so the exchange may wait up to 36 seconds in
// total.
constexpr std::uint64_t kExchangeStepMs = 18000;

namespace rendezvous = trov_common::rendezvous;
namespace stream = trov_common::stream;
using trov_common::Error;
using trov_common::Result;

}  // namespace

boost::asio::awaitable<std::string> rendezvous_server_key(bool local) {
  std::string key;
  if (local) {
    key = trov_common::config::option_value("key");
  } else {
    const trov_common::config::OptionMap options = co_await ipc::ipc_query_options();
    if (const auto it = options.find("key"); it != options.end()) key = it->second;
  }
  // Covers a missing entry and an empty one alike, for both sources.
  if (key.empty()) key = std::string(trov_common::config::builtin_server_key());
  co_return key;
}

boost::asio::awaitable<Result<SecureOutcome>> secure_rendezvous_connection(
    stream::NetStream& net, std::string server_key_text, std::uint32_t min_version, bool log) {
  // Decoded before any I/O, so a malformed key fails without touching the stream.
  const std::optional<PublicKey> server_key = decode_server_key(server_key_text);
  if (!server_key) co_return tl::unexpected(Error(std::string(kInvalidServerKey)));

  const trov_common::lib::Timed<trov_common::tcp::NextFrame> first =
      co_await trov_common::lib::with_timeout(kExchangeStepMs, stream::next_packet(net));
  // Only a timeout ends here. Whatever the frame holds, even nothing, is judged by
  // check_key_offer.
  if (!first) co_return tl::unexpected(first.error().error());

  Result<std::optional<AcceptedOffer>> checked = check_key_offer(*first, *server_key, min_version);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));
  if (!*checked) co_return SecureOutcome::kNotSecured;
  // Refers into checked, which must stay alive and unchanged until the transcript is built.
  const AcceptedOffer& offer = **checked;

  Result<SessionKeyOffer> session = make_session_key_offer(offer.server_box_key);
  if (!session) co_return tl::unexpected(std::move(session.error()));

  rendezvous::KeyAgreement reply;
  // The order is fixed: the client's public key first, then the sealed session key.
  reply.keys.push_back(trov_common::bytes_codec::Bytes::copy_of(session->client_box_key));
  reply.keys.push_back(trov_common::bytes_codec::Bytes::copy_of(session->sealed_key));
  reply.version = offer.version;
  const rendezvous::RendezvousPacket reply_packet = rendezvous::RendezvousPacket::of(std::move(reply));
  const trov_common::lib::Timed<trov_common::Status> sent = co_await trov_common::lib::with_timeout(
      kExchangeStepMs, stream::send_packet(net, reply_packet));
  // Two layers: the outer one fails on a timeout, the inner Status on a send error.
  if (!sent) co_return tl::unexpected(sent.error().error());
  if (!*sent) co_return tl::unexpected(sent->error());

  // Holds the server's version value as received as well as the settled one, so an offer of 3
  // enters as 3 and 1.
  const trov_common::tcp::KeyExchangeTranscript transcript{
      {session->client_box_key.begin(), session->client_box_key.end()},
      {offer.server_box_key.begin(), offer.server_box_key.end()},
      offer.server_kex_value,
      offer.version};
  // Must follow the send: the reply travels unencrypted because the server needs the sealed key in
  // it before it can read encrypted frames.
  const trov_common::Status installed =
      stream::install_session_key(net, std::move(session->session_key), true, transcript);
  if (!installed) co_return tl::unexpected(installed.error());
  if (log) LOG_INFO(kTarget, "Connection secured");
  co_return SecureOutcome::kSecured;
}

}  // namespace corvend_remote::common
