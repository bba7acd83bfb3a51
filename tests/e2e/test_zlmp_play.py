"""zlmp-play against an independent ZLMP server written here: real loopback sockets, the
media password encrypted with python3-cryptography, tokens checked with PyJWT."""
import json
import os
import re
import select
import socket
import struct
import subprocess
import threading
import time

import jwt
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import clips
from conftest import BIN, free_port, wait_for

PLAY = BIN / "zlmp-play"
KEY = "play-test-key"
PASSWORD = b"media-pass-0123"

pytestmark = pytest.mark.skipif(not PLAY.exists(), reason="zlmp-play not built")


def msg(mtype, body):
    return struct.pack(">HI", mtype, len(body)) + body


def zav(ftype, ts_us, size):
    payload = bytes(size)
    return b"zav" + bytes([ftype]) + struct.pack(">IQ", size, ts_us) + b"\x00" + payload


def read_msg(conn):
    hdr = b""
    while len(hdr) < 6:
        chunk = conn.recv(6 - len(hdr))
        if not chunk:
            return None, None
        hdr += chunk
    mtype, n = struct.unpack(">HI", hdr)
    body = b""
    while len(body) < n:
        chunk = conn.recv(n - len(body))
        if not chunk:
            return None, None
        body += chunk
    return mtype, body


class Peer:
    """A ZLMP server: answers the handshake, sends the password and a paced stream of
    frames (I every `gop` video frames, one audio frame per video frame), answers pings.
    Frames whose video index is in `skip` are not sent; `answer=False` never answers (and
    holds the connection until the peer is closed). The stream ends only once the viewer has
    sent `pings` pings; with `hold` it stops after that many frames until `go` is set."""

    def __init__(self, frames=50, fps=100, gop=10, skip=(), answer=True, trace=True, paced=True, pings=0,
                 hold=None):
        self.frames, self.fps, self.gop, self.skip = frames, fps, gop, set(skip)
        self.answer, self.trace, self.paced = answer, trace, paced
        self.want_pings, self.hold = pings, hold
        self.go = threading.Event()
        self.closed = threading.Event()
        self.handshakes = []
        self.pings = 0
        self.pinged = threading.Condition()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, mode="live", device="dev1"):
        return f"zlmp://127.0.0.1:{self.port}/{mode}/{device}"

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            mtype, body = read_msg(conn)
            if mtype != 0x0001:
                return
            req = json.loads(body)
            with self.lock:
                self.handshakes.append(req)
            if not self.answer:
                self.closed.wait(60)
                return
            conn.sendall(msg(0x0002, json.dumps({"result": 0, "public_key": "server-key"}).encode()))
            pings = [0]
            threading.Thread(target=self._pongs, args=(conn, pings), daemon=True).start()
            if req["public_key"]:
                key = serialization.load_pem_public_key(req["public_key"].encode())
                pw = key.encrypt(PASSWORD, padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),
                                                        algorithm=hashes.SHA1(), label=None))
            else:
                pw = PASSWORD
            conn.sendall(msg(0x0103, pw))
            if self.trace:
                conn.sendall(msg(0x0003, b'{"node":"peer"}\r\n\x00'))
            start = time.time()
            for i in range(self.frames):
                if i == self.hold:
                    self.go.wait(60)
                    start = time.time() - i / self.fps
                if self.paced:
                    due = start + i / self.fps
                    if due > time.time():
                        time.sleep(due - time.time())
                    # Stamped with the schedule, not the moment: a thread woken late on a
                    # busy machine must not look like a missing frame.
                    now = int(due * 1e6)
                else:
                    now = int(time.time() * 1e6)
                if i in self.skip:
                    continue
                ftype = 0xFA if i % self.gop == 0 else 0xFB
                conn.sendall(msg(0x0102, zav(ftype, now, 3000 if ftype == 0xFA else 1000)) +
                             msg(0x0102, zav(0xF9, now, 160)))
            with self.pinged:
                self.pinged.wait_for(lambda: pings[0] >= self.want_pings, 60)
            conn.sendall(msg(0x0312, b'{"event":786}'))
            time.sleep(0.3)
        except OSError:
            pass
        finally:
            # shutdown first: the pong thread's blocked recv would keep the socket open.
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def _pongs(self, conn, pings):
        while True:
            try:
                mtype, body = read_msg(conn)
            except OSError:
                return
            if mtype is None:
                return
            if mtype == 0x0401:
                with self.lock:
                    self.pings += 1
                conn.sendall(msg(0x0402, body))
                with self.pinged:
                    pings[0] += 1
                    self.pinged.notify_all()

    def close(self):
        self.closed.set()
        self.go.set()
        self.sock.close()


@pytest.fixture
def peer():
    peers = []

    def make(**kw):
        p = Peer(**kw)
        peers.append(p)
        return p

    yield make
    for p in peers:
        p.close()


def play(*args, timeout=30):
    r = subprocess.run([str(PLAY), *map(str, args)], capture_output=True, text=True, timeout=timeout)
    out = json.loads(r.stdout) if "--json" in args and r.stdout.strip() else None
    return r, out


def test_live_playback_counts_password_and_token(peer):
    p = peer(frames=40, gop=10)
    r, out = play(p.url(), "--make-token", "--key", KEY, "--inner", "10.1.2.3:9000", "--channel", 3,
                  "--stream-type", 1, "-n", 3, "--threads", 2, "--show-password", "--json")
    assert r.returncode == 0, r.stderr
    assert out["handshakes"] == 3 and out["failed"] == 0
    assert out["password"] == {"decrypted": 3, "failed": 0, "plain": 0, "none": 0, "length": len(PASSWORD)}
    agg = out["aggregate"]["all"]
    # Per viewer: 40 video frames (4 I) and 40 audio frames.
    assert (agg["frames"], agg["i_frames"], agg["p_frames"], agg["audio_frames"]) == (240, 12, 108, 120)
    assert agg["gaps"] == 0 and agg["bad_frames"] == 0
    frame_bytes = 4 * (6 + 17 + 1 + 3000) + 36 * (6 + 17 + 1 + 1000) + 40 * (6 + 17 + 1 + 160)
    v = out["per_viewer"][0]
    assert v["counts"]["bytes"] > frame_bytes  # plus handshake answer, password, trace, event
    assert v["password_text"] == PASSWORD.decode()
    assert v["last_trace"] == '{"node":"peer"}\r\n\x00'
    assert v["other_messages"] == {"0x0312": 1}
    assert v["end_reason"] == "closed by server"
    # Every frame has its latency (how much, the benchmarks' figure), and the handshake came
    # before the first frame.
    lat = out["aggregate"]["all"]["latency"]
    assert lat["count"] == 240 and 0 <= lat["p50_ms"] <= lat["p99_ms"] <= lat["max_ms"]
    assert 0 < v["handshake_ms"] <= v["first_frame_ms"]

    req = p.handshakes[0]
    assert (req["mode"], req["stream_name"], req["role"]) == ("live", "dev1", 0)
    claims = jwt.decode(req["token"], KEY, algorithms=["HS256"])
    assert claims["device_id"] == "dev1" and claims["channel_id"] == 3 and claims["stream_type"] == 1
    assert claims["inner_addr"] == "10.1.2.3:9000" and claims["expire_time"] > time.time()
    assert req["public_key"].startswith("-----BEGIN RSA PUBLIC KEY-----\n")
    assert len({h["public_key"] for h in p.handshakes}) == 1  # one key pair for the process


@pytest.mark.parametrize("mode,extra,skip,gaps", [
    ("live", [], [], 0),
    ("live", [], [13], 1),             # one P frame
    ("live", [], [21, 22, 23, 24], 4),  # a run of P frames up to the next I frame
    ("live", ["--fps", 100], [30], 1),  # the I frame itself, with a given rate
    ("vod", [], [13, 14], 2),          # unpaced: counted per group of pictures
    ("vod", ["--gop", 10], [45], 1),   # the last group with a given length
])
def test_gaps(peer, mode, extra, skip, gaps):
    p = peer(frames=50 if mode == "live" else 60, gop=10, skip=skip, paced=(mode == "live"))
    r, out = play(p.url(mode), "--make-token", "--key", KEY, "--inner", "x:1", "--json", *extra)
    assert r.returncode == 0, r.stderr
    video_gaps = out["aggregate"]["all"]["gaps"]
    if mode == "live":
        # Audio frames of the skipped video frames are missing too and count as well.
        assert video_gaps == 2 * gaps
    else:
        assert video_gaps == gaps


def test_no_key_gets_plain_password(peer):
    p = peer(frames=5)
    r, out = play(p.url(), "--token", "a.b.c", "--no-key", "--show-password", "--json")
    assert r.returncode == 0, r.stderr
    assert out["password"]["plain"] == 1 and out["per_viewer"][0]["password_text"] == PASSWORD.decode()
    assert p.handshakes[0]["public_key"] == "" and p.handshakes[0]["token"] == "a.b.c"


def test_token_in_url_and_summary_text(peer):
    p = peer(frames=10)
    r, _ = play(p.url() + "?token=tok.from.url", "--interval", 0.05)
    assert r.returncode == 0, r.stderr
    assert p.handshakes[0]["token"] == "tok.from.url"
    assert "handshake answered 1/1" in r.stdout and "decrypted 1 (15 bytes)" in r.stdout
    assert "frames 20 (I 1, P 9, audio 10)" in r.stdout
    assert "viewers 1/1" in r.stderr and "Mbit/s" in r.stderr


def test_failures_exit_non_zero(peer):
    r, out = play(f"zlmp://127.0.0.1:{free_port()}/live/d", "--token", "t", "--json")
    assert r.returncode == 1 and out["connect_failed"] == 1
    # A peer that never answers and holds the connection: only the viewer's own time-out ends
    # it, and not before its second.
    p = peer(answer=False)
    t0 = time.monotonic()
    r, out = play(p.url(), "--token", "t", "--handshake-timeout", 1, "--json")
    assert r.returncode == 1 and out["no_handshake_answer"] == 1
    assert out["per_viewer"][0]["end_reason"] == "no handshake answer"
    assert time.monotonic() - t0 >= 1
    r, _ = play("http://x/live/d")
    assert r.returncode == 2


def test_stalled_viewer_and_heartbeats(peer):
    # The stream ends once each viewer has sent four pings.
    p = peer(frames=150, fps=50, gop=25, pings=4)
    r, out = play(p.url(), "--token", "t", "-n", 2, "--stall-after", 0.5, "--stall-for", 1,
                  "--stall-viewers", 1, "--ping-interval", 0.4, "--json")
    assert r.returncode == 0, r.stderr
    slow, fast = out["per_viewer"]
    assert slow["stalls"] and not fast["stalls"] and slow["stalled_s"] >= 0.9
    # Nothing is lost (the peer's writes wait in the socket), but the stalled viewer's
    # frames arrive up to a second late; the figures of the one keeping up are its own.
    assert slow["counts"]["frames"] == fast["counts"]["frames"] == 300
    assert slow["latency"]["max_ms"] > 700
    assert out["aggregate"]["keeping_up"]["viewers"] == 1
    assert out["aggregate"]["keeping_up"]["latency"]["max_ms"] == fast["latency"]["max_ms"]
    assert fast["pongs"] >= 4 and p.pings >= 8


SOURCE = BIN / "zlmp-source"


@pytest.fixture
def source():
    procs = []

    def start(*args):
        p = subprocess.Popen([str(SOURCE), "--listen", "127.0.0.1:0", *map(str, args)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        procs.append(p)
        line = p.stdout.readline()
        assert line.startswith("listening "), line
        p.addr = line.split()[1]
        return p

    yield start
    for p in procs:
        p.kill()
        p.wait()


def control(src, command):
    src.stdin.write(command + "\n")
    src.stdin.flush()
    return src.stdout.readline()


class Lines:
    """zlmp-play's --interval lines on its standard error, read as they come: (seconds into
    the run, rounded to 0.1, frames since the line before) for each."""

    def __init__(self, proc):
        self.lines, self.text = [], []
        self.thread = threading.Thread(target=self._read, args=(proc.stderr,), daemon=True)
        self.thread.start()

    def _read(self, f):
        for line in f:
            self.text.append(line)
            m = re.match(r"\s*([\d.]+)s\s+viewers \d+/\d+\s+msgs \d+\s+frames (\d+)", line)
            if m:
                self.lines.append((float(m[1]), int(m[2])))

    def frames(self, before=float("inf")):
        """The frames counted by the lines stamped before `before`."""
        return sum(n for t, n in list(self.lines) if t < before)

    def wait_frames(self, n, what):
        wait_for(lambda: self.frames() >= n, 60, what)


@pytest.mark.skipif(not SOURCE.exists(), reason="zlmp-source not built")
def test_against_zlmp_source(source):
    gop = 25
    src = source("--fps", 25, "--gop", gop, "--bitrate", 1000000, "--password", "pw-from-source")
    url = f"zlmp://{src.addr}/live/cam1"
    # Two links of their own (no relay, so no key-frame request): every group of pictures is
    # whole, and the frames missing are counted from the groups.
    proc = subprocess.Popen([str(PLAY), url, "--make-token", "--inner", "127.0.0.1:1", "-n", "2", "--json",
                             "--show-password", "--gaps", "gop", "--gop", str(gop), "--interval", "0.1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = Lines(proc)
    lines.wait_frames(2 * 2 * gop, "a group of pictures at both viewers")
    assert control(src, "broken").startswith("ok broken 2")
    lines.wait_frames(2 * 4 * gop, "two more groups at both viewers")
    assert control(src, "stop").startswith("ok stop 2")
    out, _ = proc.communicate(timeout=60)
    lines.thread.join(10)
    assert proc.returncode == 0, "".join(lines.text)
    d = json.loads(out)
    assert d["password"]["decrypted"] == 2
    for v in d["per_viewer"]:
        c = v["counts"]
        assert v["password_text"] == "pw-from-source" and v["traces"] == 1
        assert c["bad_frames"] == 1 and c["gaps"] == 0
        # One audio frame after each video frame (the stop may come between the two), an I
        # frame every 25 video frames from the first on.
        video = c["frames"] - c["audio_frames"]
        assert video >= 2 * gop and c["audio_frames"] in (video, video - 1)
        assert c["i_frames"] + c["p_frames"] == video and c["i_frames"] == -(-video // gop)
        assert v["other_messages"] == {"0x0306": 1} and v["end_reason"] == "closed by server"
    # A vod of 2 s of recording, which the source then ends: every frame of it, by the groups.
    vod_src = source("--fps", 25, "--gop", gop, "--bitrate", 1000000, "--duration", 2)
    vod = subprocess.run([str(PLAY), f"zlmp://{vod_src.addr}/vod/cam1", "--token", "t", "--duration", "60", "--json"],
                         capture_output=True, text=True, timeout=120)
    d = json.loads(vod.stdout)
    a = d["aggregate"]["all"]
    assert d["gap_mode"] == "gop" and a["gaps"] == 0
    assert (a["i_frames"], a["p_frames"], a["audio_frames"]) == (2, 48, 50)


def test_window_counts_only_what_comes_after_the_warmup_and_first_frame_only(peer):
    """The measurement window: what arrived in the warm-up is not counted, everything after it
    is; the other process's figures are taken over it. The peer sends 20 frames (and their
    audio) at once, holds the rest until the window is open (an --interval line from after the
    warm-up), then 30 more and the end. (How much CPU a busy process is read to use over a
    window is the benchmark's calibration row: it needs a quiet host.)"""
    p = peer(frames=50, fps=100, gop=10, paced=False, hold=20)
    spin = subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"])
    try:
        proc = subprocess.Popen([str(PLAY), p.url(), "--token", "t", "--no-key", "--warmup", "3", "--interval", "0.1",
                                 "--cpu-pid", str(spin.pid), "--json"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        lines = Lines(proc)
        # Stamps are rounded to 0.1 s: a line stamped 3.1 or later came after the window opened,
        # one stamped 2.9 or sooner before it.
        wait_for(lambda: lines.lines and lines.lines[-1][0] >= 3.1, 60, "the window open")
        before = lines.frames(before=2.95)
        assert before == 40, "zlmp-play read %d of the first 40 frames in its 3 s warm-up" % before
        p.go.set()
        out, _ = proc.communicate(timeout=60)
    finally:
        spin.kill()
        spin.wait()
    assert proc.returncode == 0, "".join(lines.text)
    out = json.loads(out)
    a = out["aggregate"]["all"]
    assert (a["frames"], a["i_frames"], a["audio_frames"]) == (60, 3, 30)
    assert out["window_s"] > 0
    t = out["target"]
    assert t["pid"] == spin.pid and t["cpu_s"] >= 0 and t["rss_kb_before"] > 0
    assert t["cpu_s_per_gbit"] == pytest.approx(t["cpu_s"] / (a["bytes"] * 8 / 1e9))
    assert out["self_cpu_s"] >= 0

    p = peer(frames=300, fps=100, gop=50)
    r, out = play(p.url(), "--token", "t", "-n", 3, "--first-frame-only", "--json")
    assert r.returncode == 0, r.stderr
    assert out["setup"]["first_frames"] == 3 and out["setup"]["rate_per_s"] > 0
    assert [v["end_reason"] for v in out["per_viewer"]] == ["first frame"] * 3
    assert all(v["counts"]["frames"] == 1 for v in out["per_viewer"])


def test_concurrency_holds_a_place_until_the_viewer_ends():
    # The first frame comes well after the handshake answer: a place given back at the
    # answer would let every viewer in at once. One thread serves every connection and, in
    # each pass, takes the ends before the new connections, as the kernel has them: the
    # count is of connections open, whatever the scheduling.
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    srv.setblocking(False)
    state = {"open": 0, "most": 0}
    stop = threading.Event()

    def serve():
        conns = {}  # socket: [bytes read, when its frame is due]
        while not stop.is_set():
            ready, _, _ = select.select([srv, *conns], [], [], 0.02)
            for c in [c for c in ready if c is not srv]:
                data = c.recv(4096)
                if data:
                    conns[c][0] += data
                else:
                    state["open"] -= 1
                    del conns[c]
                    c.close()
            now = time.monotonic()
            for c, entry in conns.items():
                got, due = entry
                if due is None and len(got) >= 6 and len(got) >= 6 + struct.unpack(">HI", got[:6])[1]:
                    c.sendall(msg(0x0002, b'{"result":0,"public_key":""}'))
                    entry[1] = now + 0.3
                elif due is not None and due <= now:
                    c.sendall(msg(0x0102, zav(0xFA, int(time.time() * 1e6), 100)))
                    entry[1] = float("inf")
            if srv in ready:
                try:
                    while True:
                        c, _ = srv.accept()
                        conns[c] = [b"", None]
                        state["open"] += 1
                        state["most"] = max(state["most"], state["open"])
                except BlockingIOError:
                    pass

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        r, out = play(f"zlmp://127.0.0.1:{srv.getsockname()[1]}/live/d", "--token", "t", "-n", 8,
                      "--concurrency", 2, "--first-frame-only", "--no-key", "--json", timeout=120)
    finally:
        stop.set()
        t.join(5)
        srv.close()
    assert r.returncode == 0, r.stderr
    assert out["setup"]["first_frames"] == 8
    # A viewer's close and the next one's connect may cross inside zlmp-play: one more.
    assert state["most"] <= 3, state


@pytest.mark.skipif(not SOURCE.exists(), reason="zlmp-source not built")
@pytest.mark.parametrize("result,accepted", [(0, 4), (7, 0)])
def test_handshake_only_leaves_at_the_answer_and_counts_accepted_ones(source, result, accepted):
    # Frames follow the answer at once: the viewer still ends at the answer, reading none.
    src = source("--fps", 1, "--gop", 1000, "--handshake-result", result)
    r, out = play(f"zlmp://{src.addr}/live/cam1", "--token", "t", "-n", 4, "--concurrency", 2, "--handshake-only",
                  "--json")
    assert r.returncode == 0, r.stderr
    assert [v["end_reason"] for v in out["per_viewer"]] == ["handshake answer"] * 4
    assert all(v["handshake_result"] == result for v in out["per_viewer"])
    s = out["setup"]
    assert s["accepted"] == accepted and s["first_frames"] == 0 and s["to_handshake"]["count"] == 4
    assert (s["accepted_rate_per_s"] > 0) == (accepted > 0)


@pytest.mark.skipif(not SOURCE.exists(), reason="zlmp-source not built")
def test_zlmp_source_status_counts_open_links_only(source):
    src = source("--fps", 10)
    host, port = src.addr.split(":")

    def link():
        s = socket.create_connection((host, int(port)), timeout=10)
        body = json.dumps({"mode": "live", "stream_name": "d", "token": "t", "role": 1, "public_key": ""})
        s.sendall(msg(0x0001, body.encode()))
        assert read_msg(s)[0] == 0x0002
        return s

    def status_becomes(text):
        wait_for(lambda: text in control(src, "status"), 60, text)

    a, b = link(), link()
    status_becomes('"links":2,"streaming":2')
    assert control(src, "stop").startswith("ok stop 2")
    # Their streams have ended: no longer links, although the peers have not closed yet.
    assert '{"links":0,"streaming":0}' in control(src, "status")
    assert control(src, "stop").startswith("ok stop 0")
    c = link()
    a.close()
    status_becomes('"links":1,"streaming":1')
    b.close()
    c.close()
    status_becomes('"links":0,"streaming":0')


# Clips of several sizes, profiles and rates; the sizes that are not whole macroblocks (360,
# 1080, 854) need the SPS's cropping.
CLIPS = [
    {"size": "640x360", "fps": 25, "gop": 25, "seconds": 2, "profile": "baseline"},
    {"size": "1280x720", "fps": 30, "gop": 30, "seconds": 2, "profile": "main"},
    {"size": "1920x1080", "fps": 25, "gop": 25, "seconds": 1, "profile": "high"},
    {"size": "854x480", "fps": 15, "gop": 15, "seconds": 2, "profile": "baseline"},
]


@pytest.mark.skipif(not SOURCE.exists() or not clips.HAVE_FFMPEG, reason="zlmp-source or ffmpeg missing")
@pytest.mark.parametrize("spec", CLIPS, ids=[c["size"] for c in CLIPS])
def test_h264_from_zlmp_source_written_by_out_reads_back_in_ffprobe(source, tmp_path, spec):
    path = clips.clip(BIN.parent / "test-clips", **spec)
    want = clips.probe(path)
    src = source("--h264", path, "--no-audio")
    out = tmp_path / "out.h264"
    r = subprocess.run([str(PLAY), f"zlmp://{src.addr}/live/cam1", "--token", "t", "--duration", "2.5", "--json",
                        "--out", out], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    d = json.loads(r.stdout)
    v = d["per_viewer"][0]
    c = v["counts"]
    # The media-info record says what the SPS says, as ffprobe reads it.
    assert v["video"] == {"codec": "h264", "fps": spec["fps"], "width": want["width"], "height": want["height"]}
    # Every access unit is one frame, IDR pictures are the I frames, from the clip's start.
    video = c["i_frames"] + c["p_frames"]
    assert c["audio_frames"] == 0 and video > spec["gop"]
    assert c["i_frames"] == -(-video // spec["gop"])
    # The frames written are a stream ffprobe decodes whole, the same picture.
    got = clips.probe(out)
    assert d["out_bytes"] == out.stat().st_size
    assert (got["codec"], got["width"], got["height"]) == ("h264", want["width"], want["height"])
    assert got["frames"] == video
