"""The server's half of the key agreement and of the HTTP relay, for rendezvous_peer.py.

Written from the wire format alone. Options of "serve" read here:
  --sign-seed HEX   the server's long-term Ed25519 seed; the server then opens every
                    connection with a signed key offer and waits for the client's reply
  --kex N           field 2 of the offer (default 0)
  --signed-params   add the signed parameters to the offer
  --offer MODE      a faulty offer instead (see OFFER_MODES; "silent" sends nothing)
  --kdf-label HEX   the 8-byte label of the per-direction key derivation (version 1)
  --api-port N      relay HttpRelayRequest packets to the HTTP server on 127.0.0.1:N
  --api-handler SCRIPT LOG
                    answer them in this process by the test API server's handler
                    (api_server.answer_request, beside this folder) over its script and
                    request log instead; a route's list of answers counts apart from the
                    server's own
  --relay MODE      answer relay requests by "forward" (default), "close", "other-packet"
                    or "error:TEXT" instead
Lines printed: "offer-sent", "reply-version V" and "secured" (or "reply-bad"), and
"relay METHOD PATH HEADERS-JSON BODY-HEX" for every relay request.
"""

import http.client
import json

import nacl.encoding
import nacl.hash
import nacl.public
import nacl.signing

# Pinned here on its own: the service's label must equal these bytes.
SIGNED_PARAMS_LABEL = b"trov-kex-v1"

OFFER_MODES = (
    "good", "silent", "top-bit", "other-packet", "undecodable", "close", "no-keys", "two-keys",
    "bad-signature", "short-key", "params-bad-signature", "params-wrong-key",
    "params-wrong-version", "params-label-only", "params-bad-label", "top-bit-no-params",
)


def option(args, name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


class KexSettings:
    def __init__(self, args):
        seed = option(args, "--sign-seed")
        self.signing = nacl.signing.SigningKey(bytes.fromhex(seed)) if seed else None
        self.kex = int(option(args, "--kex", "0"))
        self.signed_params = "--signed-params" in args
        self.offer = option(args, "--offer", "good")
        if self.offer not in OFFER_MODES:
            raise ValueError("unknown offer mode " + self.offer)
        label = option(args, "--kdf-label")
        self.kdf_label = bytes.fromhex(label) if label else None
        port = option(args, "--api-port")
        self.api_port = int(port) if port else None
        self.api_handler = None
        if "--api-handler" in args:
            at = args.index("--api-handler")
            self.api_handler = (args[at + 1], args[at + 2])
        self.relay = option(args, "--relay", "forward")

    def enabled(self):
        return self.signing is not None


def signed(key, message):
    return bytes(key.sign(message))


def params_bytes(key, version):
    import rendezvous_pb2
    params = rendezvous_pb2.SignedKeyParams()
    params.key = key
    params.version = version
    return params.SerializeToString()


def build_offer(settings, box_public):
    """The first packet's bytes for the offer mode, and the box key as the client sees it."""
    import rendezvous_pb2
    mode = settings.offer
    packet = rendezvous_pb2.RendezvousPacket()
    if mode == "other-packet":
        packet.nat_probe_reply.port = 1
        return packet.SerializeToString(), box_public
    if mode == "undecodable":
        return b"\xff\xff\xff", box_public
    sent_key = box_public
    if mode in ("top-bit", "top-bit-no-params"):
        sent_key = box_public[:31] + bytes([box_public[31] | 0x80])
    long_term = settings.signing
    other = nacl.signing.SigningKey(bytes(range(1, 33)))
    agreement = packet.key_agreement
    agreement.version = settings.kex
    if mode == "no-keys":
        agreement.SetInParent()
        return packet.SerializeToString(), sent_key
    key_signer = other if mode == "bad-signature" else long_term
    signed_key = signed(key_signer, sent_key[:31] if mode == "short-key" else sent_key)
    agreement.keys.append(signed_key)
    if mode == "two-keys":
        agreement.keys.append(signed_key)
    with_params = (settings.signed_params or mode.startswith("params-")) and (
        mode != "top-bit-no-params")
    if with_params:
        content = SIGNED_PARAMS_LABEL + params_bytes(sent_key, settings.kex)
        signer = long_term
        if mode == "params-bad-signature":
            signer = other
        elif mode == "params-wrong-key":
            content = SIGNED_PARAMS_LABEL + params_bytes(bytes(32), settings.kex)
        elif mode == "params-wrong-version":
            content = SIGNED_PARAMS_LABEL + params_bytes(sent_key, settings.kex + 1)
        elif mode == "params-label-only":
            content = SIGNED_PARAMS_LABEL
        elif mode == "params-bad-label":
            content = b"trov-kex-v2" + params_bytes(sent_key, settings.kex)
        agreement.signed_params = signed(signer, content)
    return packet.SerializeToString(), sent_key


def derive(key, label, direction, kex, version, initiator_pk, responder_pk):
    import struct
    feed = label + bytes([direction]) + struct.pack("<II", kex, version) + initiator_pk + responder_pk
    return nacl.hash.blake2b(feed, digest_size=32, key=key, encoder=nacl.encoding.RawEncoder)


def read_frame(conn):
    """One plain frame as (header, payload), or None at the end; leftovers stay pending."""
    buffered = conn.pending
    first, buffered = conn.read_exact(1, buffered)
    if first is None:
        return None
    rest, buffered = conn.read_exact(first[0] & 3, buffered)
    if rest is None:
        return None
    header = first + rest
    payload, buffered = conn.read_exact(int.from_bytes(header, "little") >> 2, buffered)
    if payload is None:
        return None
    conn.pending = buffered
    return header, payload


def handshake(conn, settings, emit):
    """Opens `conn` with the offer and installs the keys of the client's reply. Returns False
    when the connection is to be closed."""
    import rendezvous_pb2
    box = nacl.public.PrivateKey.generate()
    box_public = bytes(box.public_key)
    if settings.offer == "close":
        return False
    if settings.offer == "silent":
        read_frame(conn)  # until the client gives up
        return False
    first, sent_key = build_offer(settings, box_public)
    conn.send_packet(first)
    emit("offer-sent")
    if settings.offer == "other-packet" or settings.offer == "undecodable":
        return True
    frame = read_frame(conn)
    if frame is None:
        return False
    header, payload = frame
    emit("wire " + (header + payload).hex())
    emit("frame " + payload.hex())
    reply = rendezvous_pb2.RendezvousPacket()
    try:
        reply.ParseFromString(payload)
        agreement = reply.key_agreement
        client_pk, sealed = agreement.keys[0], agreement.keys[1]
        session = nacl.public.Box(box, nacl.public.PublicKey(client_pk)).decrypt(
            sealed, bytes(24))
    except Exception:  # pylint: disable=broad-except
        emit("reply-bad")
        return True
    version = agreement.version
    emit("reply-version %d" % version)
    if version == 0:
        conn.send_key = conn.recv_key = session
    else:
        conn.recv_key = derive(session, settings.kdf_label, 1, settings.kex, version, client_pk,
                               sent_key)
        conn.send_key = derive(session, settings.kdf_label, 2, settings.kex, version, client_pk,
                               sent_key)
    conn.send_seq = conn.recv_seq = 0
    emit("secured")
    return True


def relay_in_process(settings, request):
    """The test API server's handler's answer, called here, as an HttpRelayResponse."""
    import os
    import sys
    import rendezvous_pb2
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "api_server"))
    import api_server
    script, log = settings.api_handler
    status, headers, body = api_server.answer_request(
        script, log, request.method, request.path, [(h.name, h.value) for h in request.headers],
        request.body)
    response = rendezvous_pb2.RendezvousPacket()
    response.http_relay_response.status = status
    for name, value in headers:
        header = response.http_relay_response.headers.add()
        header.name, header.value = name, value
    response.http_relay_response.body = body
    return response.SerializeToString()


def relay_forward(settings, request):
    """The HTTP server's answer to the relayed request, as an HttpRelayResponse."""
    import rendezvous_pb2
    if settings.api_handler is not None:
        return relay_in_process(settings, request)
    response = rendezvous_pb2.RendezvousPacket()
    answer = response.http_relay_response
    try:
        client = http.client.HTTPConnection("127.0.0.1", settings.api_port, timeout=20)
        headers = {}
        for h in request.headers:
            headers[h.name] = h.value
        client.request(request.method, request.path, body=request.body, headers=headers)
        got = client.getresponse()
        answer.status = got.status
        for name, value in got.getheaders():
            header = answer.headers.add()
            header.name, header.value = name, value
        answer.body = got.read()
        client.close()
    except Exception as e:  # pylint: disable=broad-except
        answer.error = "relay failed: %s" % e
    return response.SerializeToString()


def answer_relay(conn, settings, packet, emit):
    """Answers one HttpRelayRequest packet by the relay mode; returns False to close."""
    import rendezvous_pb2
    request = packet.http_relay_request
    emit("relay %s %s %s %s" % (request.method, request.path,
                                json.dumps([[h.name, h.value] for h in request.headers],
                                           separators=(",", ":")),
                                request.body.hex()))
    mode = settings.relay
    if mode == "close":
        return False
    if mode == "other-packet":
        other = rendezvous_pb2.RendezvousPacket()
        other.nat_probe_reply.port = 2
        conn.send_packet(other.SerializeToString())
        return True
    if mode.startswith("error:"):
        reply = rendezvous_pb2.RendezvousPacket()
        reply.http_relay_response.error = mode[len("error:"):]
        conn.send_packet(reply.SerializeToString())
        return True
    conn.send_packet(relay_forward(settings, request))
    return True


def main():
    """key_agreement.py offer SEEDHEX MODE KEX [--signed-params]: prints one offer's hex."""
    import sys
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "offer":
        sys.exit(main.__doc__)
    settings = KexSettings(["--sign-seed", args[1], "--offer", args[2], "--kex", args[3]] +
                           args[4:])
    first, _ = build_offer(settings, bytes(nacl.public.PrivateKey.generate().public_key))
    print(first.hex())


if __name__ == "__main__":
    main()
