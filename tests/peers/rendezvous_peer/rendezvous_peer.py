#!/usr/bin/python3
"""A rendezvous server stand-in for link tests, written from the wire format alone.

serve [--key HEX] [--version 0|1] [--label HEX --initiator-pk HEX --responder-pk HEX --kex N]
      [--websocket]
    Listens on 127.0.0.1 port 0, prints "port N", serves one connection. With --websocket
    the connection is a WebSocket (python3-websockets): one binary message per frame, without
    the length header, which "wire" then leaves out too. Without --key frames
    are plain; version 0 uses the key both ways; version 1 makes this end the responder and
    derives its own keys. Prints "wire HEX" for each frame as received (header included),
    then "frame HEX" with the opened payload or "bad-frame"; a NatProbe is answered with a
    NatProbeReply whose port is the probe's serial. "eof" when the peer has closed.
    Commands on standard input, each answered with "ok": "raw HEX" sends the bytes as they
    are, "packet HEX" frames (and seals) them, "close" shuts the sending side down.
    --ipv6 listens on [::1] instead; --multi serves every connection that comes, each on a
    thread of its own (commands go to the newest); --quiet prints only "port" and "ok". The
    key agreement and relay options are
    key_agreement.py's.
seal KEYHEX SEQ HEX
    Prints the secret box of HEX under KEYHEX with frame number SEQ.
derive KEYHEX LABELHEX DIRECTION KEX VERSION INITIATOR_PK RESPONDER_PK
    Prints one direction's frame key.
"""

import socket
import struct
import sys
import threading

import nacl.encoding
import nacl.exceptions
import nacl.hash
import nacl.secret

import key_agreement

out_lock = threading.Lock()


# "--quiet": only the port and the command answers are printed, for long runs whose output
# nobody reads (a full pipe would stall the server).
QUIET = "--quiet" in sys.argv


def emit(line):
    if QUIET and not (line.startswith("port ") or line == "ok"):
        return
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def nonce(seq):
    return struct.pack("<Q", seq) + bytes(16)


def seal(key, seq, plain):
    return nacl.secret.SecretBox(key).encrypt(plain, nonce(seq)).ciphertext


def derive(key, label, direction, kex, version, initiator_pk, responder_pk):
    feed = label + bytes([direction]) + struct.pack("<II", kex, version) + initiator_pk + responder_pk
    return nacl.hash.blake2b(feed, digest_size=32, key=key, encoder=nacl.encoding.RawEncoder)


def frame_header(length):
    for size, limit in ((1, 0x40), (2, 0x4000), (3, 0x400000), (4, 0x40000000)):
        if length < limit:
            return ((length << 2) | (size - 1)).to_bytes(size, "little")
    raise ValueError("frame too long")


class Connection:
    def __init__(self, sock, send_key, recv_key):
        self.sock = sock
        self.send_key = send_key
        self.recv_key = recv_key
        self.send_seq = 0
        self.recv_seq = 0
        self.send_lock = threading.Lock()
        self.pending = b""  # bytes read ahead of serve(), e.g. by the key agreement
        self.kex_settings = None

    def send_raw(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def send_packet(self, plain):
        with self.send_lock:
            payload = plain
            if self.send_key is not None:
                self.send_seq += 1
                payload = seal(self.send_key, self.send_seq, plain)
            self.sock.sendall(frame_header(len(payload)) + payload)

    def open(self, payload):
        if self.recv_key is None or len(payload) < 2:
            return payload
        self.recv_seq += 1
        if len(payload) < 16:
            return None
        try:
            return nacl.secret.SecretBox(self.recv_key).decrypt(payload, nonce(self.recv_seq))
        except nacl.exceptions.CryptoError:
            return None

    def read_exact(self, n, buffered):
        while len(buffered) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None, buffered
            buffered += chunk
        return buffered[:n], buffered[n:]

    def serve(self):
        buffered = self.pending
        while True:
            first, buffered = self.read_exact(1, buffered)
            if first is None:
                break
            size = (first[0] & 3) + 1
            rest, buffered = self.read_exact(size - 1, buffered)
            if rest is None:
                break
            header = first + rest
            length = int.from_bytes(header, "little") >> 2
            payload, buffered = self.read_exact(length, buffered)
            if payload is None:
                break
            emit("wire " + (header + payload).hex())
            plain = self.open(payload)
            if plain is None:
                emit("bad-frame")
                continue
            emit("frame " + plain.hex())
            if self.answer(plain) is False:
                break
        emit("eof")
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, plain):
        import rendezvous_pb2

        packet = rendezvous_pb2.RendezvousPacket()
        try:
            packet.ParseFromString(plain)
        except Exception:
            return
        if packet.WhichOneof("union") == "nat_probe":
            reply = rendezvous_pb2.RendezvousPacket()
            reply.nat_probe_reply.port = packet.nat_probe.serial
            self.send_packet(reply.SerializeToString())
        if packet.WhichOneof("union") == "http_relay_request" and self.kex_settings is not None:
            return key_agreement.answer_relay(self, self.kex_settings, packet, emit)
        return True


class WsConnection(Connection):
    """The same server over WebSocket, on an asyncio loop of its own thread."""

    def __init__(self, send_key, recv_key):
        super().__init__(None, send_key, recv_key)
        import asyncio
        self.asyncio = asyncio
        self.loop = asyncio.new_event_loop()
        self.ws = None
        self.loop_thread = None

    def run_on_loop(self, coroutine):
        if threading.current_thread() is self.loop_thread:
            # Sends start in order; a frame is written before its task first waits.
            self.asyncio.ensure_future(coroutine)
        else:
            self.asyncio.run_coroutine_threadsafe(coroutine, self.loop).result()

    def send_raw(self, data):
        self.run_on_loop(self.ws.send(data))

    def send_packet(self, plain):
        with self.send_lock:
            payload = plain
            if self.send_key is not None:
                self.send_seq += 1
                payload = seal(self.send_key, self.send_seq, plain)
            self.send_raw(payload)

    def shutdown(self):
        self.run_on_loop(self.ws.close())

    def serve(self):
        import websockets
        self.loop_thread = threading.current_thread()
        self.asyncio.set_event_loop(self.loop)

        async def handler(ws, _path=None):
            self.ws = ws
            try:
                async for message in ws:
                    if isinstance(message, str):
                        message = message.encode()
                    emit("wire " + message.hex())
                    plain = self.open(message)
                    if plain is None:
                        emit("bad-frame")
                        continue
                    emit("frame " + plain.hex())
                    self.answer(plain)
            except websockets.ConnectionClosed:
                pass
            emit("eof")

        async def main():
            server = await websockets.serve(handler, "127.0.0.1", 0, max_size=None,
                                            ping_interval=None, compression=None)
            emit("port %d" % server.sockets[0].getsockname()[1])
            await self.asyncio.Future()

        self.loop.run_until_complete(main())


def serve_with_kex(conn, kex):
    """Runs the key agreement first when the server has a long-term key, then serves."""
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if kex.enabled():
        conn.kex_settings = kex
        if not key_agreement.handshake(conn, kex, emit):
            conn.sock.close()
            emit("eof")
            return
    elif kex.api_port is not None or kex.api_handler is not None or kex.relay != "forward":
        conn.kex_settings = kex
    conn.serve()


def accept_each(listener, kex, latest):
    while True:
        sock, _ = listener.accept()
        conn = Connection(sock, None, None)
        latest.append(conn)
        threading.Thread(target=serve_with_kex, args=(conn, kex), daemon=True).start()


def run_command(conn, words):
    if words[0] == "raw":
        conn.send_raw(bytes.fromhex(words[1] if len(words) > 1 else ""))
    elif words[0] == "packet":
        conn.send_packet(bytes.fromhex(words[1] if len(words) > 1 else ""))
    elif words[0] == "close":
        conn.sock.shutdown(socket.SHUT_WR)


def option(args, name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


def serve(args):
    key = option(args, "--key")
    version = int(option(args, "--version", "0"))
    send_key = recv_key = None
    if key is not None:
        key = bytes.fromhex(key)
        if version == 0:
            send_key = recv_key = key
        else:
            label = bytes.fromhex(option(args, "--label"))
            ipk = bytes.fromhex(option(args, "--initiator-pk"))
            rpk = bytes.fromhex(option(args, "--responder-pk"))
            kex = int(option(args, "--kex"))
            recv_key = derive(key, label, 1, kex, version, ipk, rpk)
            send_key = derive(key, label, 2, kex, version, ipk, rpk)
    if "--websocket" in args:
        conn = WsConnection(send_key, recv_key)
        threading.Thread(target=conn.serve, daemon=True).start()
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "raw":
                conn.send_raw(bytes.fromhex(words[1] if len(words) > 1 else ""))
            elif words[0] == "packet":
                conn.send_packet(bytes.fromhex(words[1] if len(words) > 1 else ""))
            elif words[0] == "close":
                conn.shutdown()
            emit("ok")
        return
    kex = key_agreement.KexSettings(args)
    family, host = (socket.AF_INET6, "::1") if "--ipv6" in args else (socket.AF_INET, "127.0.0.1")
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(16)
    emit("port %d" % listener.getsockname()[1])
    if "--multi" in args:
        # Every connection served on its own thread; commands go to the newest one.
        latest = []
        threading.Thread(target=accept_each, args=(listener, kex, latest), daemon=True).start()
        for line in sys.stdin:
            if line.split() and latest:
                run_command(latest[-1], line.split())
            emit("ok")
        return
    sock, _ = listener.accept()
    listener.close()
    conn = Connection(sock, send_key, recv_key)
    threading.Thread(target=serve_with_kex, args=(conn, kex), daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "raw":
            conn.send_raw(bytes.fromhex(words[1] if len(words) > 1 else ""))
        elif words[0] == "packet":
            conn.send_packet(bytes.fromhex(words[1] if len(words) > 1 else ""))
        elif words[0] == "close":
            sock.shutdown(socket.SHUT_WR)
        emit("ok")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "serve":
        serve(args)
    elif command == "seal":
        print(seal(bytes.fromhex(args[0]), int(args[1]), bytes.fromhex(args[2])).hex())
    elif command == "derive":
        key, label = bytes.fromhex(args[0]), bytes.fromhex(args[1])
        direction, kex, version = int(args[2]), int(args[3]), int(args[4])
        print(derive(key, label, direction, kex, version, bytes.fromhex(args[5]),
                     bytes.fromhex(args[6])).hex())


if __name__ == "__main__":
    main()
