#!/usr/bin/python3
"""WebSocket echo server for the link tests, from python3-websockets.

Usage: ws_peer.py --port P [--cert C --key K] [--legacy]

Prints "ready" once it listens on 127.0.0.1:P. Echoes every message with its type. The
paths "/redirect" and "/missing" answer 302 and 404 instead of upgrading. Commands:
  text:X          answer the text message X
  ping-then-echo  send a ping, then echo the command
  close           send a close message
  big             send one 17 MiB binary message
  stall           stop reading from the connection
  drop            end the TCP connection without a close message
  garbage         send a frame with a reserved opcode
  midclose        send the first fragment of a message, then a close message
"""

import argparse
import asyncio
import http
import ssl
import sys

import websockets


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--legacy", action="store_true")
    return parser.parse_args()


async def process_request(path, _headers):
    if path == "/redirect":
        return http.HTTPStatus.FOUND, [("Location", "/elsewhere")], b""
    if path == "/missing":
        return http.HTTPStatus.NOT_FOUND, [], b"not here\n"
    return None


async def handler(websocket, _path=None):
    try:
        async for message in websocket:
            command = message.decode("latin-1") if isinstance(message, bytes) else message
            if command.startswith("text:"):
                await websocket.send(command[5:])
            elif command == "ping-then-echo":
                await websocket.ping()
                await websocket.send(message)
            elif command == "close":
                await websocket.close()
                return
            elif command == "big":
                await websocket.send(b"b" * (17 * 1024 * 1024))
            elif command == "stall":
                websocket.transport.pause_reading()
                await asyncio.sleep(3600)
            elif command == "drop":
                websocket.transport.close()
                return
            elif command == "garbage":
                websocket.transport.write(b"\x8f\x00")
            elif command == "midclose":
                websocket.transport.write(b"\x02\x03abc\x88\x02\x03\xe8")
            else:
                await websocket.send(message)
    except websockets.ConnectionClosed:
        pass


async def main():
    args = parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.legacy:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers("AES128-SHA")
    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context,
                                process_request=process_request, max_size=None,
                                ping_interval=None, compression=None):
        print("ready", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except OSError as error:
        print(f"cannot listen: {error}", file=sys.stderr, flush=True)
        sys.exit(1)
