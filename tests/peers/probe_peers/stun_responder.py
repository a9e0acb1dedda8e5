#!/usr/bin/python3
"""A scripted STUN server for what a real one never sends, written from RFC 5389 alone.

stun_responder.py --bind ADDRESS --mode MODE
    Listens on ADDRESS (IPv4 or IPv6) UDP port 0, prints "port N", then "got HEX" for each
    datagram received, and answers each Binding request by MODE:
      ipv4         success with XOR-MAPPED-ADDRESS 192.0.2.7:4242
      mapped-v6    success with only MAPPED-ADDRESS [2001:db8::7]:4242
      other-id     success for another transaction id
      other-cookie success with another magic cookie
      error        error response 400 "Bad Request"
      truncated    success whose attribute runs past the datagram
      silent       no answer
"""

import socket
import struct
import sys

COOKIE = 0x2112A442


def attribute(kind, value):
    padding = b"\0" * (-len(value) % 4)
    return struct.pack("!HH", kind, len(value)) + value + padding


def message(kind, transaction, attributes, cookie=COOKIE):
    return struct.pack("!HHI", kind, len(attributes), cookie) + transaction + attributes


def xor_v4(ip, port):
    raw = socket.inet_pton(socket.AF_INET, ip)
    xored = bytes(a ^ b for a, b in zip(raw, struct.pack("!I", COOKIE)))
    return attribute(0x0020, struct.pack("!BBH", 0, 1, port ^ (COOKIE >> 16)) + xored)


def answer(mode, request):
    if len(request) < 20:
        return None
    transaction = request[8:20]
    if mode == "silent":
        return None
    if mode == "ipv4":
        return message(0x0101, transaction, xor_v4("192.0.2.7", 4242))
    if mode == "mapped-v6":
        raw = socket.inet_pton(socket.AF_INET6, "2001:db8::7")
        return message(0x0101, transaction, attribute(0x0001, struct.pack("!BBH", 0, 2, 4242) + raw))
    if mode == "other-id":
        other = bytes(b ^ 0xFF for b in transaction)
        return message(0x0101, other, xor_v4("192.0.2.7", 4242))
    if mode == "other-cookie":
        return message(0x0101, transaction, xor_v4("192.0.2.7", 4242), cookie=0x01020304)
    if mode == "error":
        return message(0x0111, transaction, attribute(0x0009, struct.pack("!HBB", 0, 4, 0) + b"Bad Request"))
    if mode == "truncated":
        # The header's length covers the bytes sent; the attribute claims 20 but has 8.
        body = struct.pack("!HH", 0x0020, 20) + struct.pack("!BBH", 0, 1, 1) + b"\1\2\3\4"
        return message(0x0101, transaction, body)
    raise SystemExit("unknown mode " + mode)


def main():
    args = sys.argv[1:]
    address = args[args.index("--bind") + 1]
    mode = args[args.index("--mode") + 1]
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    print("port %d" % sock.getsockname()[1], flush=True)
    while True:
        data, peer = sock.recvfrom(4096)
        print("got " + data.hex(), flush=True)
        reply = answer(mode, data)
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
