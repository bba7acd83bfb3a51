"""A WebSocket viewer for the in-process server tests (python3-websockets).

  ws_viewer.py URL CAFILE silent     connects and sends nothing; prints how it ended
  ws_viewer.py URL CAFILE play       sends a handshake request; prints "frame" at the first
                                     frame, or how it ended

Output: "closed rcvd=<close frame or None> after=<seconds>" or "frame"; "refused <why>" when
there is no upgrade.
"""
import asyncio
import json
import ssl
import struct
import sys
import time

import websockets


async def main(url, cafile, what):
    ctx = ssl.create_default_context(cafile=cafile)
    t0 = time.monotonic()
    try:
        ws = await websockets.connect(url, ssl=ctx, compression=None, ping_interval=None, open_timeout=10)
    except Exception as e:  # noqa: BLE001
        print("refused", type(e).__name__, e)
        return
    buf = b""
    try:
        if what == "play":
            body = json.dumps({"mode": "live", "stream_name": "", "token": "", "role": 0, "public_key": ""}).encode()
            await ws.send(struct.pack(">HI", 1, len(body)) + body)
        while True:
            data = await asyncio.wait_for(ws.recv(), 20)
            buf += data
            while len(buf) >= 6:
                mtype, n = struct.unpack(">HI", buf[:6])
                if len(buf) < 6 + n:
                    break
                if mtype == 0x0102:
                    print("frame", flush=True)
                    await ws.close()
                    return
                buf = buf[6 + n:]
    except websockets.ConnectionClosed as e:
        print("closed rcvd=%s after=%.1f" % (e.rcvd, time.monotonic() - t0), flush=True)
    except asyncio.TimeoutError:
        print("timed out", flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
