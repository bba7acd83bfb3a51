"""Fast start through the real korva: a viewer who joins a started live stream gets the shared
puller's current group of pictures at once, ahead of the live frames, instead of waiting for
the inner server's next I frame. The inner server is zlmp-source sending the H.264 test clip
(an I frame every 2 s) and answering key-frame requests only with its next regular I frame;
the second viewer's video is read back by ffprobe."""
import json
import subprocess

import pytest

import clips
from conftest import BIN, stop_process
from test_zlmp_server import Relay

PLAY = BIN / "zlmp-play"
KEY_FRAME_REQUEST = 0x0209

pytestmark = pytest.mark.skipif(not clips.HAVE_FFMPEG, reason="ffmpeg not installed (scripts/install-deps)")


@pytest.mark.parametrize("kib", [4096, 0], ids=["cache-on", "cache-off"])
def test_a_viewer_joining_a_started_stream(tmp_path, kib):
    relay = Relay(tmp_path, {"zlmp_service": {"gop_cache_kib": kib}})
    first = None
    try:
        clip = clips.clip(BIN.parent / "test-clips", size="640x360", fps=25, gop=50, seconds=4)
        src = relay.source("--h264", clip, "--iframe-on-request", "off", "--no-audio")
        url = "zlmp://127.0.0.1:%d/live/fast1" % relay.port
        first = subprocess.Popen([str(PLAY), url, "--token", relay.token(src, "fast1"), "--duration", "30", "-q"])
        # The first viewer's media password went into its queue with the stream's first frame:
        # the shared puller has a group (when it keeps one).
        relay.wait_log("send password to client ok")
        out = tmp_path / "joiner.h264"
        r = subprocess.run([str(PLAY), url, "--token", relay.token(src, "fast1"), "--duration", "2.5", "--json",
                            "--out", str(out)], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        res = json.loads(r.stdout)
        v = res["per_viewer"][0]
        c = v["counts"]
        # Its media password came ahead of its first frame, the group's or not.
        assert res["password"]["decrypted"] == 1, v
        asked = [x for x in src.records() if x.get("type") == KEY_FRAME_REQUEST]
        if kib:
            # Its first frame was sent before it was even answered: kept for it, and no
            # key-frame request went to the camera.
            assert v["first_frame_stamp_us"] < v["handshake_wall_us"], v
            assert asked == []
        else:
            # As without the cache: the relay asks, and the picture starts at the next I frame.
            assert len(asked) == 1, asked
            assert v["first_frame_stamp_us"] >= v["handshake_wall_us"], v
        # Either way the viewer's video starts at an I frame and decodes whole.
        assert c["i_frames"] >= 1 and v["first_picture_ms"] >= 0, v
        got = clips.probe(out)
        assert (got["codec"], got["width"], got["height"]) == ("h264", 640, 360)
        assert got["frames"] == c["i_frames"] + c["p_frames"]
    finally:
        if first:
            stop_process(first)
        relay.stop()
