"""WebSocket peer for the connection tests: asks for the server's messages made of pieces,
lets them pile up unread for a while (the server's socket fills), pings meanwhile, then
reads every message and checks its length and bytes. Message i of n bytes holds
(i * 7 + k) % 251 at offset k."""
import asyncio
import ssl
import sys

import websockets


async def main(port, cafile, count, stall):
    ctx = ssl.create_default_context(cafile=cafile)
    uri = "wss://localhost:%d/live/AB12?token=x" % port
    async with websockets.connect(uri, ssl=ctx, compression=None, max_size=None, max_queue=None,
                                  ping_interval=None) as ws:
        await ws.send("go")
        ws.transport.pause_reading()
        await asyncio.sleep(stall)
        pong = await ws.ping()
        ws.transport.resume_reading()
        bad = 0
        pattern = bytes(range(251))
        for i in range(count):
            got = await asyncio.wait_for(ws.recv(), 10)
            at = i * 7 % 251
            want = (pattern * (len(got) // 251 + 2))[at:at + len(got)]
            if not isinstance(got, bytes) or got != want:
                bad += 1
                print("message", i, "wrong:", type(got).__name__, len(got))
            else:
                print("message", i, len(got))
        await asyncio.wait_for(pong, 5)
        print("pong ok, bad", bad)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])))
