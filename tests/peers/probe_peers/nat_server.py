#!/usr/bin/python3
"""The rendezvous server's side of the NAT-type probe, written from the wire format alone.

nat_server.py --host ADDRESS [--port P] [--a MODE] [--b MODE] [--servers-a SERIAL,NAME,...]
              [--servers-b ...]
    Binds two TCP ports P and P-1 on ADDRESS itself (a free pair unless --port names P), prints
    "ports P P-1", and serves any number
    of connections on each. Frames carry a 1-4 byte little-endian length header (low 2 bits:
    header length - 1). Prints "conn PORT SOURCE_PORT" per connection and "probe PORT SERIAL"
    per NatProbe, which it answers by the port's MODE (default "observed"):
      observed     NatProbeReply with the source port it saw
      port:N       NatProbeReply with port N
      ka-first     a KeyAgreement, then the observed-port reply
      ka-twice     two KeyAgreements, then the observed-port reply
      close        closes the connection without an answer
      closed       does not listen at all (connections are refused)
    --servers-X adds a ServerListUpdate to that port's replies.
"""

import socket
import sys
import threading

import rendezvous_pb2

out_lock = threading.Lock()


def emit(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def frame(payload):
    n = len(payload)
    for size, limit in ((1, 0x40), (2, 0x4000), (3, 0x400000), (4, 0x40000000)):
        if n < limit:
            return ((n << 2) | (size - 1)).to_bytes(size, "little") + payload
    raise ValueError("frame too long")


def read_exact(sock, n, buffered):
    while len(buffered) < n:
        chunk = sock.recv(65536)
        if not chunk:
            return None, buffered
        buffered += chunk
    return buffered[:n], buffered[n:]


def key_agreement():
    packet = rendezvous_pb2.RendezvousPacket()
    packet.key_agreement.keys.append(b"\1" * 32)
    packet.key_agreement.version = 1
    return frame(packet.SerializeToString())


def reply(port, servers):
    packet = rendezvous_pb2.RendezvousPacket()
    packet.nat_probe_reply.port = port
    if servers:
        parts = servers.split(",")
        packet.nat_probe_reply.server_list.serial = int(parts[0])
        packet.nat_probe_reply.server_list.servers.extend(parts[1:])
    return frame(packet.SerializeToString())


def serve(sock, local_port, mode, servers):
    source_port = sock.getpeername()[1]
    emit("conn %d %d" % (local_port, source_port))
    buffered = b""
    try:
        while True:
            first, buffered = read_exact(sock, 1, buffered)
            if first is None:
                break
            rest, buffered = read_exact(sock, first[0] & 3, buffered)
            if rest is None:
                break
            length = int.from_bytes(first + rest, "little") >> 2
            payload, buffered = read_exact(sock, length, buffered)
            if payload is None:
                break
            packet = rendezvous_pb2.RendezvousPacket()
            packet.ParseFromString(payload)
            if packet.WhichOneof("union") != "nat_probe":
                continue
            emit("probe %d %d" % (local_port, packet.nat_probe.serial))
            if mode == "close":
                break
            out = b""
            if mode == "ka-first":
                out += key_agreement()
            elif mode == "ka-twice":
                out += key_agreement() + key_agreement()
            port = int(mode[5:]) if mode.startswith("port:") else source_port
            sock.sendall(out + reply(port, servers))
    except OSError:
        pass
    sock.close()


def listen(listener, port, mode, servers):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock, port, mode, servers), daemon=True).start()


def bind_pair(host, fixed):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    if fixed:
        upper = socket.socket(family, socket.SOCK_STREAM)
        upper.bind((host, fixed))
        lower = socket.socket(family, socket.SOCK_STREAM)
        lower.bind((host, fixed - 1))
        return fixed, upper, lower
    for _ in range(50):
        upper = socket.socket(family, socket.SOCK_STREAM)
        upper.bind((host, 0))
        port = upper.getsockname()[1]
        lower = socket.socket(family, socket.SOCK_STREAM)
        try:
            lower.bind((host, port - 1))
            return port, upper, lower
        except OSError:
            upper.close()
            lower.close()
    raise SystemExit("no two adjacent free ports")


def option(args, name, default=None):
    return args[args.index(name) + 1] if name in args else default


def main():
    args = sys.argv[1:]
    host = option(args, "--host", "127.0.0.1")
    port, upper, lower = bind_pair(host, int(option(args, "--port", "0")))
    plan = [(upper, port, option(args, "--a", "observed"), option(args, "--servers-a")),
            (lower, port - 1, option(args, "--b", "observed"), option(args, "--servers-b"))]
    threads = []
    for listener, number, mode, servers in plan:
        if mode == "closed":
            listener.close()
            continue
        listener.listen(16)
        threads.append(threading.Thread(target=listen, args=(listener, number, mode, servers),
                                        daemon=True))
    emit("ports %d %d" % (port, port - 1))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    threading.Event().wait()


if __name__ == "__main__":
    main()
