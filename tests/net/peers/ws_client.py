"""WebSocket peer for the connection tests: text and binary in, ping, then a close code."""
import asyncio
import ssl
import sys

import websockets


async def main(port, cafile, close_code):
    ctx = ssl.create_default_context(cafile=cafile)
    uri = "wss://localhost:%d/live/AB12?token=x" % port
    async with websockets.connect(uri, ssl=ctx, compression=None, origin="https://elsewhere.example") as ws:
        await ws.send("hello text")
        got = await ws.recv()
        print("echo1", type(got).__name__, got)
        await ws.send(b"\x00\x01binary")
        got = await ws.recv()
        print("echo2", type(got).__name__, got)
        pong = await ws.ping()
        await asyncio.wait_for(pong, 5)
        print("pong ok")
        await ws.close(code=close_code, reason="bye")
        print("close_code", ws.close_code)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))
