"""Framing cases against the echo server of the WebSocket connection tests: one connection
per case; prints "<case> <outcome>" lines, the outcome being the echo or the code of the
close the server sent ("closed None" when its close was not one a client may receive).

  ws_frames.py PORT CAFILE
"""
import asyncio
import os
import ssl
import struct
import sys

import websockets


def raw_frame(opcode, payload, masked=True, rsv=0, fin=True):
    b0 = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    h = bytes([b0]) + (bytes([(0x80 if masked else 0) | n]) if n < 126 else
                       bytes([(0x80 if masked else 0) | 126]) + struct.pack(">H", n))
    if not masked:
        return h + payload
    key = os.urandom(4)
    return h + key + bytes(c ^ key[i & 3] for i, c in enumerate(payload))


async def outcome(ws):
    """The echo, or how the connection ended."""
    try:
        got = await asyncio.wait_for(ws.recv(), 5)
        return "echo %d %s" % (len(got), type(got).__name__)
    except websockets.ConnectionClosed as e:
        return "closed %s" % (e.rcvd.code if e.rcvd else None)


async def case(port, cafile, name, act):
    ctx = ssl.create_default_context(cafile=cafile)
    async with websockets.connect("wss://localhost:%d/live/x" % port, ssl=ctx, compression=None,
                                  ping_interval=None, max_size=None, close_timeout=2) as ws:
        result = await act(ws)
        print(name, result, flush=True)


async def main(port, cafile):
    async def fragments(ws):
        await ws.send([b"ab", b"cd", b"ef"])
        return await outcome(ws)

    async def ping_between(ws):
        async def parts():
            yield b"12"
            pong = await ws.ping(b"p")
            yield b"34"
            await asyncio.wait_for(pong, 5)
        await ws.send(parts())
        return await outcome(ws)

    async def at_limit(ws):
        await ws.send(b"x" * 65536)
        return await outcome(ws)

    async def over_limit_in_fragments(ws):
        await ws.send([b"x" * 32768, b"y" * 32769])
        return await outcome(ws)

    async def unmasked(ws):
        ws.transport.write(raw_frame(0x2, b"hello", masked=False))
        return await outcome(ws)

    async def reserved_bit(ws):
        ws.transport.write(raw_frame(0x2, b"hello", rsv=0x40))
        return await outcome(ws)

    async def long_ping(ws):
        ws.transport.write(raw_frame(0x9, b"p" * 126))
        return await outcome(ws)

    async def stray_continuation(ws):
        ws.transport.write(raw_frame(0x0, b"tail"))
        return await outcome(ws)

    def close_with(payload):
        async def act(ws):
            ws.transport.write(raw_frame(0x8, payload))
            return await outcome(ws)
        return act

    closes = [("close_one_byte", b"\x03"), ("close_code_1005", struct.pack(">H", 1005)),
              ("close_code_5000", struct.pack(">H", 5000)), ("close_code_3000", struct.pack(">H", 3000) + b"ok"),
              ("close_reason_not_utf8", struct.pack(">H", 1000) + b"\xc0\xaf")]
    for name, act in [("fragments", fragments), ("ping_between", ping_between), ("at_limit", at_limit),
                      ("over_limit_in_fragments", over_limit_in_fragments), ("unmasked", unmasked),
                      ("reserved_bit", reserved_bit), ("long_ping", long_ping),
                      ("stray_continuation", stray_continuation)] + [(n, close_with(p)) for n, p in closes]:
        await case(port, cafile, name, act)


asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
