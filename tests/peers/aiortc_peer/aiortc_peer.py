"""A WebRTC data-channel peer on aiortc for the stack tests, driven by JSON lines.

Commands on stdin, one JSON object a line:
  {"op": "offer", "unordered_first": bool}  make an offer; "bootstrap" is the ordered,
                                             reliable channel, after an unordered one if asked
  {"op": "answer", "sdp": "..."}            answer a remote offer
  {"op": "remote_answer", "sdp": "..."}     apply the answer to our offer
  {"op": "send", "size": N, "count": C}     send C messages of N bytes on "bootstrap", then
                                             {"event": "sent"} once they left
  {"op": "close"}                           close the connection
Events on stdout: {"event": "offer"|"answer", "sdp": ...} (candidates inline, as aiortc does
not trickle), {"event": "open", "label": ...}, {"event": "channel_closed", "label": ...},
{"event": "state", "state": ...}, {"event": "error", "text": ...}. Every message on an open
channel is sent back on it unchanged.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# Loopback only: the tests' traffic never leaves this machine.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


channels = {}


def watch(channel):
    channels[channel.label] = channel

    @channel.on("open")
    def on_open():
        emit(event="open", label=channel.label)

    @channel.on("close")
    def on_close():
        emit(event="channel_closed", label=channel.label)

    @channel.on("message")
    def on_message(message):
        channel.send(message)

    if channel.readyState == "open":
        emit(event="open", label=channel.label)


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

    @pc.on("connectionstatechange")
    async def on_state():
        emit(event="state", state=pc.connectionState)

    @pc.on("datachannel")
    def on_datachannel(channel):
        watch(channel)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            command = json.loads(line)
            op = command.get("op")
            if op == "offer":
                if command.get("unordered_first"):
                    watch(pc.createDataChannel("loose", ordered=False))
                watch(pc.createDataChannel("bootstrap"))
                await pc.setLocalDescription(await pc.createOffer())
                emit(event="offer", sdp=pc.localDescription.sdp)
            elif op == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(command["sdp"], "offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                emit(event="answer", sdp=pc.localDescription.sdp)
            elif op == "remote_answer":
                await pc.setRemoteDescription(RTCSessionDescription(command["sdp"], "answer"))
            elif op == "send":
                channel = channels["bootstrap"]
                for _ in range(command["count"]):
                    channel.send(bytes(command["size"]))
                    while channel.bufferedAmount > (1 << 20):
                        await asyncio.sleep(0.01)
                while channel.bufferedAmount > 0:
                    await asyncio.sleep(0.01)
                emit(event="sent")
            elif op == "close":
                await pc.close()
                emit(event="state", state="closed")
        except Exception as error:  # reported to the test, which decides
            emit(event="error", text=repr(error))
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
