"""The browser viewer page (tools/web-viewer, served by its own tool) in headless Chromium,
against the real korva over wss and the real zlmp-source: the page's own WebCrypto key
opens the media password, frames arrive with their latency and the bit rate is plotted, and
the H.264 test pattern is decoded by the browser's WebCodecs into the page's canvas.
Chromium is driven through its DevTools protocol with python3-websockets; the screenshot is
kept in the build's test-output folder."""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import time
import urllib.parse
import urllib.request

import pytest
import websockets

import clips
from conftest import BIN, ROOT, stop_process, wait_for
from test_ws_server import relay  # noqa: F401  (the module's korva with its WebSocket listener)
from test_zlmp_server import PASSWORD

CHROMIUM = shutil.which("chromium")
SERVE = ROOT / "tools" / "web-viewer" / "serve"
OUTPUT = BIN.parent / "test-output"

pytestmark = pytest.mark.skipif(CHROMIUM is None or not clips.HAVE_FFMPEG,
                                reason="chromium or ffmpeg not installed (scripts/install-deps)")

# The colour bars of the test pattern (testsrc2), left to right, in its upper part; a decoded
# picture is within a little of each (limited-range YUV 4:2:0 and back).
BARS = [(255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255)]
SAMPLE_BARS = """(() => {
  const c = document.getElementById('picture');
  const g = c.getContext('2d');
  return [...Array(6).keys()].map((i) =>
    Array.from(g.getImageData(Math.round((i + 0.5) * c.width / 6), Math.round(0.17 * c.height), 1, 1).data.slice(0, 3)));
})()"""
CANVAS_RECT = """(() => { const r = document.getElementById('picture').getBoundingClientRect();
  return {x: r.x, y: r.y, width: r.width, height: r.height, scale: 1}; })()"""


class Browser:
    """Headless Chromium with a fresh profile, and one page driven over DevTools."""

    def __init__(self, tmp):
        self.profile = tmp / "chromium-profile"
        args = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-quic", "--user-data-dir=%s" % self.profile,
                "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                # The test certificate of the wss listener.
                "--ignore-certificate-errors", "--window-size=1100,760", "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium will not start as root otherwise
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = self.profile / "DevToolsActivePort"
        wait_for(lambda: port_file.exists() and len(port_file.read_text().splitlines()) >= 2, 60,
                 what="Chromium's DevTools port")
        self.port = int(port_file.read_text().splitlines()[0])
        pages = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % self.port, timeout=5).read())
        self.target = next(p["webSocketDebuggerUrl"] for p in pages if p["type"] == "page")
        self.seq = 0

    async def call(self, cdp, method, **params):
        self.seq += 1
        mine = self.seq
        await cdp.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            reply = json.loads(await cdp.recv())
            if reply.get("id") == mine:
                assert "error" not in reply, reply
                return reply["result"]

    async def evaluate(self, cdp, expression):
        r = await self.call(cdp, "Runtime.evaluate", expression=expression, returnByValue=True)
        return r["result"].get("value")

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.profile, ignore_errors=True)


def test_the_page_plays_a_wss_url_with_its_own_key(relay, tmp_path):  # noqa: F811
    src = relay.source("--h264", clips.clip(BIN.parent / "test-clips", size="640x360", fps=25, gop=25, seconds=4))
    token = relay.token(src, "webcam1")
    relay.tokens.append(token)
    play_url = "wss://127.0.0.1:%d/live/webcam1?token=%s" % (relay.ws_port, token)
    # A stream of filler data: nothing the page can decode, and it must say so.
    filler = relay.source("--fps", "25", "--gop", "25", "--bitrate", "500000")
    filler_token = relay.token(filler, "webcam2")
    relay.tokens.append(filler_token)
    filler_url = "wss://127.0.0.1:%d/live/webcam2?token=%s" % (relay.ws_port, filler_token)
    server = subprocess.Popen(["/usr/bin/python3", str(SERVE), "--play", play_url], stdout=subprocess.PIPE, text=True)
    browser = None
    try:
        line = server.stdout.readline()
        assert line.startswith("serving "), line
        page = line.split()[1]
        assert urllib.parse.parse_qs(urllib.parse.urlparse(page).query)["url"] == [play_url]
        browser = Browser(tmp_path)

        async def drive():
            async with websockets.connect(browser.target, max_size=None, ping_interval=None) as cdp:
                await browser.call(cdp, "Page.navigate", url=page)
                end = time.monotonic() + 90
                st = {}
                # Three seconds of figures after the first I frame, the stream's rate in one, and
                # a second of pictures.
                while time.monotonic() < end:
                    st = json.loads(await browser.evaluate(cdp, "JSON.stringify(window.viewerState)") or "{}")
                    if st.get("iFrames", 0) >= 3 and len(st.get("history", [])) >= 3 and max(st["history"]) > 0.5 \
                            and st["video"]["decoded"] >= 25:
                        break
                    await asyncio.sleep(0.2)
                password = await browser.evaluate(cdp, "window.viewerPassword()")
                dom = await browser.evaluate(cdp, "document.getElementById('state').textContent")
                bars = await browser.evaluate(cdp, SAMPLE_BARS)
                shot = await browser.call(cdp, "Page.captureScreenshot", format="png")
                # The picture moves: the canvas a second apart.
                rect = await browser.evaluate(cdp, CANVAS_RECT)
                first = await browser.call(cdp, "Page.captureScreenshot", format="png", clip=rect)
                await asyncio.sleep(1)
                second = await browser.call(cdp, "Page.captureScreenshot", format="png", clip=rect)
                moved = first["data"] != second["data"]
                # The filler stream: the page says it cannot show a picture.
                await browser.call(cdp, "Page.navigate", url=page.split("?")[0] + "?url=" +
                                   urllib.parse.quote(filler_url, safe=""))
                other = {}
                while time.monotonic() < end:
                    other = json.loads(await browser.evaluate(cdp, "JSON.stringify(window.viewerState)") or "{}")
                    if other.get("video", {}).get("status") == "unsupported":
                        break
                    await asyncio.sleep(0.2)
                note = await browser.evaluate(
                    cdp, "(() => { const n = document.getElementById('video-note'); return n.hidden ? '' : n.textContent; })()")
                return st, password, dom, base64.b64decode(shot["data"]), bars, moved, other, note

        st, password, dom, png, bars, moved, other, note = asyncio.run(asyncio.wait_for(drive(), 150))
        OUTPUT.mkdir(parents=True, exist_ok=True)
        (OUTPUT / "web-viewer.png").write_bytes(png)
        assert png[:8] == b"\x89PNG\r\n\x1a\n"

        # The browser decoded the H.264 test pattern: its size, its colour bars, and it moves.
        v = st["video"]
        assert (v["codec"], v["status"], v["width"], v["height"], v["fps"]) == ("h264", "decoding", 640, 360, 25), v
        assert v["codecString"].startswith("avc1.42") and v["errors"] == 0, v
        near = [all(abs(a - b) <= 40 for a, b in zip(got, want)) for got, want in zip(bars, BARS)]
        assert sum(near) >= 5, bars  # a moving square may cross one of the points
        assert moved
        # Filler data: no decoder, and the page says why.
        assert other["video"]["codec"] == "none" and other["video"]["decoded"] == 0, other
        assert "no picture" in note and "filler" in note, note

        assert st["state"] == "playing" and st["handshake"] == 0 and st["serverKey"], st
        # The password was sealed with the page's own key and opened by it.
        assert st["password"] == "decrypted" and password == PASSWORD, st
        assert st["iFrames"] >= 3 and st["frames"] > 3 * 25, st
        assert st["pFrames"] > 0 and st["audioFrames"] > 0 and st["badFrames"] == 0, st
        assert st["latencyP50Ms"] > 0, st
        # The plot is of Mbit/s: what it shows was received.
        assert 0.5 < max(st["history"]) and sum(st["history"]) * 1e6 / 8 <= st["bytes"], st
        # The same figures are in the page, for tools that read it; the token is not.
        assert json.loads(dom)["frames"] > 0
        assert token not in dom and "token=..." in json.loads(dom)["url"]
    finally:
        if browser:
            browser.stop()
        stop_process(server)
    log = relay.wait_log("-ws-webcam1-1-0-live zlmp server")
    assert "[ZLMPWebsocketConnection]handleClose" in relay.wait_log("[ZLMPWebsocketConnection]handleClose")
    assert token not in log
