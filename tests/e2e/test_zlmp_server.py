"""The ZLMP TCP server end to end: the real korva between the real zlmp-source (the camera
side) and viewers, either a client written here (RSA keys from python3-cryptography, tokens
from PyJWT) or zlmp-play. What a viewer observes on the wire, what the source received, and
what korva wrote to its log."""
import hashlib
import hmac
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time
import uuid

import jwt
import pytest
import redis
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from conftest import BIN, KORVA, DevAgent, Korva, base_config, read, stop_process, wait_for, write_config

SOURCE = BIN / "zlmp-source"
PLAY = BIN / "zlmp-play"
KEY = "test-secret"  # base_config's jwt.secret, decrypted: the play-stream key in local mode
PASSWORD = "camera-password-0123456789"

HANDSHAKE_REQ, HANDSHAKE_RES, TRACE, FRAME, PASSWORD_MSG = 0x0001, 0x0002, 0x0003, 0x0102, 0x0103
PING, PONG, STREAM_STOP, MAX_PLAY = 0x0401, 0x0402, 0x0306, 0x0312
I_FRAME, P_FRAME, AUDIO = 0xFA, 0xFB, 0xF9

pytestmark = pytest.mark.skipif(not (SOURCE.exists() and KORVA.exists()), reason="korva or zlmp-source not built")

OAEP = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
_KEYS = []


def viewer_key():
    # One key pair for all the viewers of this module: generating one takes a while.
    if not _KEYS:
        _KEYS.append(rsa.generate_private_key(public_exponent=65537, key_size=2048))
    return _KEYS[0]


def message(mtype, body=b""):
    return struct.pack(">HI", mtype, len(body)) + body


def frame_type(body):
    return body[3]


def frame_ts(body):
    return struct.unpack(">Q", body[8:16])[0]


class Source:
    """A zlmp-source process; control commands on its standard input."""

    def __init__(self, tmp, *args):
        self.record = tmp / ("source-%s.jsonl" % uuid.uuid4().hex[:8])
        self.proc = subprocess.Popen([str(SOURCE), "--listen", "127.0.0.1:0", "--record", str(self.record),
                                      "--password", PASSWORD, "--threads", "2", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), line
        self.addr = line.split()[1]
        self.lock = threading.Lock()

    def command(self, cmd):
        with self.lock:
            self.proc.stdin.write(cmd + "\n")
            self.proc.stdin.flush()
            return self.proc.stdout.readline().strip()

    def records(self):
        out = []
        for line in read(self.record).splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass  # a line being written
        return out

    def links_of(self, device):
        """Link ids whose handshake request named `device`."""
        return [r["link"] for r in self.records()
                if r.get("type") == HANDSHAKE_REQ and json.loads(r["body"])["stream_name"] == device]

    def received(self, link):
        return [r for r in self.records() if r.get("link") == link and "type" in r]

    def stop(self):
        stop_process(self.proc)


class Viewer:
    """A ZLMP client over a real socket."""

    def __init__(self, relay, rcvbuf=None, source="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(15)
        self.sock.connect(("127.0.0.1", relay.port))
        relay.client_ports.append(self.sock.getsockname()[1])
        self.relay = relay
        self.buf = b""

    def send(self, mtype, body=b""):
        self.sock.sendall(message(mtype, body))

    def handshake(self, mode, device, token, key=True):
        self.relay.tokens.append(token)
        pem = viewer_key().public_key().public_bytes(serialization.Encoding.PEM,
                                                    serialization.PublicFormat.PKCS1).decode() if key else ""
        body = json.dumps({"mode": mode, "stream_name": device, "token": token, "role": 0, "public_key": pem})
        self.send(HANDSHAKE_REQ, body.encode())

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def recv(self, timeout=30):
        """The next message as (type, body), or None when the connection has ended."""
        self.sock.settimeout(timeout)
        try:
            if not self._fill(6):
                return None
            mtype, n = struct.unpack(">HI", self.buf[:6])
            if not self._fill(6 + n):
                return None
        except (ConnectionResetError, BrokenPipeError):
            return None
        body = self.buf[6:6 + n]
        self.buf = self.buf[6 + n:]
        return mtype, body

    def until(self, mtype, timeout=30):
        """Messages up to and including the first of `mtype`."""
        seen = []
        end = time.time() + timeout
        while True:
            m = self.recv(max(0.1, end - time.time()))
            assert m is not None, "connection ended before 0x%04X; got %s" % (mtype, [hex(t) for t, _ in seen])
            seen.append(m)
            if m[0] == mtype:
                return seen

    def closed_within(self, timeout=30):
        """Reads until the connection ends; the messages read, or an assertion after `timeout`."""
        seen = []
        end = time.time() + timeout
        while True:
            left = end - time.time()
            assert left > 0, "still open after %.1f s" % timeout
            try:
                m = self.recv(left)
            except socket.timeout:
                continue
            if m is None:
                return seen
            seen.append(m)

    def close(self):
        self.sock.close()


class Relay:
    """korva with its dev agent, and the sources and tokens of the tests."""

    def __init__(self, tmp, cfg_changes=None, env=None):
        self.tmp = tmp
        self.agent = DevAgent(tmp)
        cfg = base_config(tmp, self.agent.sock)
        cfg["log"]["level"] = 0  # Debug records too: the address check covers them
        for section, values in (cfg_changes or {}).items():
            if isinstance(values, dict):
                cfg[section].update(values)
            else:
                cfg[section] = values
        self.cfg = cfg
        write_config(tmp / "korva.yaml", cfg)
        self.korva = Korva(tmp / "korva.yaml", cfg["log"]["path"], env=env, cfg=cfg)
        self.korva.wait_started()
        self.port = cfg["zlmp_service"]["listening_port"]
        self.sources = {}
        self.tokens = []
        self.client_ports = []
        self.listeners = set()  # the upstream servers' addresses

    def source(self, *args):
        if args not in self.sources:
            self.sources[args] = Source(self.tmp, *args)
            self.listeners.add(self.sources[args].addr)
        return self.sources[args]

    def token(self, source, device, mode="live", key=KEY, expire_in=600, **claims):
        c = {"device_id": device, "channel_id": 1, "user_id": "u1", "access_mode": "zlmp",
             "inner_addr": source if isinstance(source, str) else source.addr, "tenant_id": "t1",
             "expire_time": int(time.time()) + expire_in}
        if mode == "live":
            c["stream_type"] = 0
        if mode in ("vod", "download"):
            c.update({"type": "file", "file": "/rec/a.zav", "start_pos": 0})
        c.update(claims)
        return jwt.encode(c, key, algorithm="HS256")

    def viewer(self, **kw):
        return Viewer(self, **kw)

    def log(self):
        return "".join(read(p) for p in sorted((self.tmp / "log").iterdir()) if p.is_file())

    def wait_log(self, text, count=1, timeout=30):
        """The log once it holds `text` `count` times (records reach the file within 5 s)."""
        return self.korva.wait_log(text, count, timeout)

    def stop(self):
        if self.korva.proc.poll() is None:
            self.korva.stop()
        for s in self.sources.values():
            s.stop()
        self.agent.stop()


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    r = Relay(tmp_path_factory.mktemp("zlmp"))
    yield r
    r.stop()


def unmasked_client_addresses(relay, log):
    """The viewers' addresses that appear in `log` in the clear. The kernel reuses a closed
    viewer's port for korva's own links upstream and for listeners; korva's side of an upstream
    link ("127.0.0.1:L->127.0.0.1:R", R not korva's own port) and the listeners' addresses are
    not a viewer's."""
    own = re.compile(r"127\.0\.0\.1:(\d+)->127\.0\.0\.1:(\d+)")
    log = own.sub(lambda m: m.group(0) if int(m.group(2)) == relay.port else "->127.0.0.1:" + m.group(2), log)
    listeners = set(relay.listeners)
    for section in relay.cfg.values():
        for k, v in (section.items() if isinstance(section, dict) else ()):
            if k.endswith("port") and isinstance(v, int):
                listeners.add("127.0.0.1:%d" % v)
    found = []
    for p in relay.client_ports:
        a = "127.0.0.1:%d" % p
        if a not in listeners and re.search(re.escape(a) + r"(?!\d)", log):
            found.append(a)
    return found


def start_live(relay, source, device, key=True, **claims):
    v = relay.viewer()
    v.handshake("live", device, relay.token(source, device, **claims), key=key)
    return v


def frames_of(msgs):
    return [b for t, b in msgs if t == FRAME]


# ---------------------------------------------------------------------------------------


def test_ping_is_answered_before_the_handshake_and_bad_tokens_get_no_answer(relay):
    src = relay.source()
    v = relay.viewer()
    v.send(PING, b'{"timeout":15}')
    assert v.recv() == (PONG, b'{"timeout":15}')
    v.close()

    bad = {
        "not a token": "not.a.token",
        "expired": relay.token(src, "bad1", expire_in=-60),
        "wrong key": relay.token(src, "bad1", key="another-key"),
        "no device": jwt.encode({"channel_id": 1, "expire_time": int(time.time()) + 60}, KEY, algorithm="HS256"),
        "short token, short tokens off": "u1_9999999999_" + "0" * 32,
    }
    for what, token in bad.items():
        v = relay.viewer()
        v.handshake("live", "bad1", token)
        assert v.closed_within() == [], what
    assert relay.source().links_of("bad1") == []
    relay.wait_log("[ZLMPConnection]parseToken", len(bad))


def test_two_live_viewers_share_one_pull_and_each_starts_at_an_i_frame(relay):
    src = relay.source("--fps", "25", "--gop", "50")
    v1 = start_live(relay, src, "share1")
    first = v1.until(FRAME)
    types = [t for t, _ in first]
    assert types[0] == HANDSHAKE_RES and json.loads(first[0][1])["result"] == 0
    assert "BEGIN RSA PUBLIC KEY" in json.loads(first[0][1])["public_key"]
    # The media password comes before the first frame, sealed with the viewer's key.
    assert PASSWORD_MSG in types
    pw = dict(first)[PASSWORD_MSG]
    assert viewer_key().decrypt(pw, OAEP) == PASSWORD.encode()
    assert frame_type(first[-1][1]) == I_FRAME

    # This node's line is added to the stream-trace message the source sent first.
    trace = dict(first)[TRACE]
    source_line, korva_line, end = trace.split(b"\r\n")
    assert end == b"\x00" and json.loads(source_line)["node"] == "zlmp-source"
    assert re.fullmatch(rb'\{"node":"korva","trace":\{"conn_req_recv_time": "\d{17}",'
                        rb'"first_i_frame_recv_time": ""\}\}', korva_line), korva_line

    # Well inside the group of pictures (50 frames): five P frames after the I frame.
    p_frames = 0
    while p_frames < 5:
        p_frames += frame_type(v1.until(FRAME)[-1][1]) == P_FRAME
    v2 = start_live(relay, src, "share1", key=False)
    second = v2.until(FRAME)
    assert frame_type(second[-1][1]) == I_FRAME
    assert frames_of(second[:-1]) == []
    # Without a key of its own the viewer gets the password as the puller holds it.
    assert dict(second)[PASSWORD_MSG] == PASSWORD.encode()

    links = src.links_of("share1")
    assert len(links) == 1
    key_frame_requests = lambda: [r["type"] for r in src.received(links[0])].count(0x0209)  # noqa: E731
    wait_for(lambda: key_frame_requests() >= 1, what="the key-frame request at the source")
    # Both keep receiving.
    assert len(frames_of([v1.recv() for _ in range(20)])) > 0
    assert len(frames_of([v2.recv() for _ in range(20)])) > 0
    assert key_frame_requests() == 1
    v1.close()
    v2.close()
    wait_for(lambda: any(r.get("event") == "close" and r["link"] == links[0] for r in src.records()),
             what="the shared pull ends with its last viewer")


def test_repeated_handshake_is_answered_again_without_a_second_pull_and_another_stream_is_refused(relay):
    src = relay.source()
    v = relay.viewer()
    token = relay.token(src, "again1")
    v.handshake("live", "again1", token)
    v.until(FRAME)
    v.handshake("live", "again1", token)
    v.until(HANDSHAKE_RES)
    v.send(PING, b'{"timeout":7}')
    v.until(PONG)
    assert len(src.links_of("again1")) == 1

    v.handshake("live", "again2", relay.token(src, "again2"))
    v.closed_within()
    assert src.links_of("again2") == []
    relay.wait_log("repeated handshake request for another stream")


def test_commands_go_upstream_byte_for_byte_in_vod_and_talk_but_never_in_live(relay):
    src = relay.source("--fps", "10")
    audio = b"zav" + bytes([AUDIO]) + struct.pack(">IQ", 32, 1) + b"\x00" + bytes(range(32))
    commands = [
        (0x0201, b'{"speed":"2.0"}'),
        (0x0203, b'{"anything":1}'),
        (0x0205, b'{"start_time":"946655999999"}'),
        (0x0205, b'{"start_time":"946656000000"}'),
        (0x0205, b'{"start_time":"yesterday"}'),
        (0x0209, b""),
        (0x020B, b"{}"),
        (0x020C, b'{"talk":"start"}'),
        (FRAME, audio),
        (0x020D, b'{"result":0}'),
        (0x020E, b"{}"),
        (0x020F, b'{"result":0}'),
    ]
    not_relayed = [(PING, b'{"timeout":3}'), (0x0207, b"{}"), (0x0104, b"{}")]

    for mode in ("vod", "talk", "live"):
        device = "cmd-" + mode
        v = relay.viewer()
        v.handshake(mode, device, relay.token(src, device, mode=mode))
        v.until(HANDSHAKE_RES)
        wait_for(lambda: src.links_of(device), what="the pull of " + device)
        link = src.links_of(device)[0]
        for t, b in commands + not_relayed:
            v.send(t, b)
        v.until(PONG)  # answered here in every mode
        if mode == "live":
            # Nothing went upstream. A second viewer joining makes korva ask for a key frame on
            # the same link, after anything it would have passed on by then: that request is
            # all the source gets.
            joined = start_live(relay, src, device)
            joined.until(HANDSHAKE_RES)
            wait_for(lambda: [r for r in src.received(link) if r["type"] == 0x0209], what="the key-frame request")
            got = [(r["type"], r.get("body")) for r in src.received(link) if r["type"] not in (HANDSHAKE_REQ, PING)]
            assert got == [(0x0209, "")], got
            joined.close()
        else:
            wait_for(lambda: len([r for r in src.received(link) if r["type"] != HANDSHAKE_REQ]) >= len(commands),
                     what="the commands of " + mode)
            got = [(r["type"], r["length"], r.get("body"), r.get("sha256"))
                   for r in src.received(link) if r["type"] not in (HANDSHAKE_REQ, PING)]
            want = []
            for t, b in commands:
                text = None
                try:
                    if not b or isinstance(json.loads(b), dict):
                        text = b.decode()
                except ValueError:
                    pass
                want.append((t, len(b), text, None if text is not None else hashlib.sha256(b).hexdigest()))
            assert got == want
            # The inner server's answer to the talk start comes back.
            v.until(0x020D)
        v.close()
    log = relay.wait_log('strconv.ParseInt: parsing "yesterday": invalid syntax')
    assert "invalid time, earlier than 2000-01-01 00:00:00" in log


def test_vod_loses_nothing_under_a_slow_viewer_even_when_the_source_ends_first(relay):
    src = relay.source("--fast", "--duration", "4", "--fps", "25", "--gop", "25", "--bitrate", "16000000")
    v = relay.viewer(rcvbuf=32768)
    v.handshake("vod", "vod1", relay.token(src, "vod1", mode="vod"))
    frames = []
    password_before_frames = None
    while True:
        m = v.recv(15)
        if m is None:
            break
        if m[0] == PASSWORD_MSG and password_before_frames is None:
            password_before_frames = not frames
            assert viewer_key().decrypt(m[1], OAEP) == PASSWORD.encode()
        if m[0] == FRAME:
            frames.append(frame_type(m[1]))
            if len(frames) % 20 == 0:
                time.sleep(0.1)  # about 1.5 MB/s against a source that would send ten times that
        assert m[0] != STREAM_STOP
    assert password_before_frames is True
    assert frames.count(AUDIO) == 100
    video = [f for f in frames if f != AUDIO]
    assert len(video) == 100 and video[0] == I_FRAME and video.count(I_FRAME) == 4
    link = src.links_of("vod1")[0]
    assert any(r.get("event") == "close" and r["link"] == link for r in src.records())


@pytest.mark.parametrize("mode", ["vod", "download"])
def test_vod_and_download_of_the_largest_messages_deliver_every_frame(relay, mode):
    # Every frame an I frame whose body is the 1 MiB limit: one fits the 1.5 MiB cache at a
    # time and one fills a whole write, so the saves always wait for the socket to make room.
    src = relay.source("--fast", "--duration", "1", "--fps", "30", "--gop", "1", "--bitrate", "2000000000",
                       "--no-audio")
    for paced in (False, True):
        device = "big-%s-%s" % (mode, "paced" if paced else "fast")
        v = relay.viewer(rcvbuf=32768 if paced else None)
        v.handshake(mode, device, relay.token(src, device, mode=mode))
        sizes = []
        while True:
            try:
                m = v.recv(15)
            except socket.timeout:
                m = None  # stalled: the count below says where
            if m is None:
                break
            if m[0] == FRAME:
                sizes.append(len(m[1]))
                if paced:
                    time.sleep(0.05)
        v.close()
        assert sizes == [1 << 20] * 30, (device, len(sizes))


def test_upstream_stop_closes_the_viewer(relay):
    src = Source(relay.tmp, "--fps", "25")
    try:
        v = relay.viewer()
        v.handshake("live", "stop1", relay.token(src, "stop1"))
        v.until(FRAME)
        assert src.command("stop").startswith("ok stop")
        rest = v.closed_within()
        assert STREAM_STOP not in [t for t, _ in rest]
    finally:
        src.stop()
    relay.wait_log("received ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP")


def test_a_client_message_over_2048_bytes_closes_the_connection(relay):
    v = relay.viewer()
    body = b'{"timeout":15' + b" " * (2048 - 6 - 14) + b"}"
    assert len(body) + 6 == 2048
    v.send(PING, body)
    assert v.recv() == (PONG, b'{"timeout":15}')
    body = body[:-1] + b" }"
    v.send(PING, body)
    assert v.closed_within() == []
    relay.wait_log("message is too big")


def test_play_duration_event_then_close_and_first_data_time_out(relay):
    src = relay.source()
    # An inner server that takes the pull and never sends anything.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    held = []
    threading.Thread(target=lambda: held.append(silent.accept()), daemon=True).start()
    silent_addr = "127.0.0.1:%d" % silent.getsockname()[1]
    relay.listeners.add(silent_addr)

    results = {}

    def limited():
        v = relay.viewer()
        v.handshake("live", "dur1", relay.token(src, "dur1", max_play_duration=2))
        t0 = time.monotonic()
        msgs = v.until(MAX_PLAY, timeout=30)
        results["event_at"] = time.monotonic() - t0
        results["event_body"] = msgs[-1][1]
        v.closed_within(60)
        results["closed_after_event"] = time.monotonic() - t0 - results["event_at"]

    def no_data():
        v = relay.viewer()
        v.handshake("vod", "nodata1", relay.token(silent_addr, "nodata1", mode="vod"))
        assert v.recv()[0] == HANDSHAKE_RES
        t0 = time.monotonic()
        v.send(PING, b'{"timeout":1}')
        assert v.recv()[0] == PONG
        results["no_data_rest"] = v.closed_within(90)
        results["no_data_after"] = time.monotonic() - t0

    threads = [threading.Thread(target=limited), threading.Thread(target=no_data)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    silent.close()

    # korva's own limits, counted in whole seconds from the session's start: the event once 2 s
    # have begun, the close 10 s after that, the first-data time-out once more than 30 s have
    # gone. Never before them; after them, within a margin for a busy host.
    assert json.loads(results["event_body"]) == {"event": 786}
    assert 0.9 <= results["event_at"] <= 2 + 2, results
    assert 8.9 <= results["closed_after_event"] <= 11 + 2, results
    assert results["no_data_rest"] == []
    assert 29.5 <= results["no_data_after"] <= 32 + 3, results
    log = relay.wait_log("not receive any data from session in first 30 seconds")
    assert "MaxPlayDuration 2 MAX_PLAY_DURATION_REACHED" in log


def test_a_play_duration_beyond_any_clock_is_no_limit(relay):
    """A claim at or past the largest integer saturates: the sum with the start time must not wrap
    into the past and end the session at once. Beside them a session with a limit of 1 s: by
    its event, the others' limits have been checked on every pass of their sending tasks since
    their start."""
    src = relay.source("--fps", "25")
    viewers = [start_live(relay, src, "durhuge%d" % i, max_play_duration=d) for i, d in enumerate((2**63 - 1, 10**30))]
    for v in viewers:
        assert MAX_PLAY not in [t for t, _ in v.until(FRAME)]
    limited = start_live(relay, src, "durhuge-limited", max_play_duration=1)
    limited.until(MAX_PLAY)
    for v in viewers:
        v.send(PING, b'{"timeout":9}')
        assert MAX_PLAY not in [t for t, _ in v.until(PONG)]
        v.close()
    limited.close()


@pytest.mark.skipif(not PLAY.exists(), reason="zlmp-play not built")
def test_zlmp_play_viewers_play_a_live_stream(relay):
    """20 viewers of zlmp-play in one process: each is answered, opens the password sealed
    with the process's key and plays. (Whether they keep up at full rate is the fan-out
    benchmark's figure; that nothing is lost, the frame checks of the stall and wss tests.)"""
    src = relay.source("--fps", "25", "--gop", "50")
    url = "zlmp://127.0.0.1:%d/live/play1" % relay.port
    token = relay.token(src, "play1")
    relay.tokens.append(token)
    out = subprocess.run([str(PLAY), url, "--token", token, "-n", "20", "--first-frame-only", "--duration", "60",
                          "--json", "-q"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    res = json.loads(out.stdout)
    assert res["handshakes"] == 20
    assert res["password"]["decrypted"] == 20
    assert [v["end_reason"] for v in res["per_viewer"]] == ["first frame"] * 20
    assert res["aggregate"]["all"]["i_frames"] == 20 and res["aggregate"]["all"]["bad_frames"] == 0


def test_a_stream_with_viewers_on_every_io_shard_reaches_each_of_them_whole(tmp_path):
    """Seven viewers accepted in turn onto three io shards: the shared pull hands every burst
    to each shard, and every viewer gets the stream from an I frame on, without a gap or a
    broken frame."""
    r = Relay(tmp_path, env={"KORVA_IO_THREADS": "3"})
    try:
        r.wait_log("io shards 3")
        src = r.source("--fps", "25", "--gop", "25")
        url = "zlmp://127.0.0.1:%d/live/shards1" % r.port
        token = r.token(src, "shards1")
        r.tokens.append(token)
        out = subprocess.run([str(PLAY), url, "--token", token, "-n", "7", "--duration", "3", "--json", "-q"],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        res = json.loads(out.stdout)
        assert res["handshakes"] == 7 and res["password"]["decrypted"] == 7
        for v in res["per_viewer"]:
            c = v["counts"]
            assert c["i_frames"] >= 2 and c["frames"] >= 50, v
            assert c["bad_frames"] == 0 and c["gaps"] == 0, v
        assert len(src.links_of("shards1")) == 1
    finally:
        r.stop()


FORGED = "\n01-01 00:00:00.000000    1 INFO forged.cpp:1: [ZLMPServer]start success\r\x00\x1b[2J"
FORGED_LOGGED = FORGED.replace("\n", "\\n").replace("\r", "\\r").replace("\x00", "\\x00").replace("\x1b", "\\x1b")


def test_client_text_reaches_the_log_escaped(relay):
    src = relay.source()
    # Mode and stream name are logged before any token check.
    v = relay.viewer()
    v.handshake("live" + FORGED, "inject1" + FORGED, "not.a.token")
    assert v.closed_within() == []
    # Speed and start time of a vod session.
    v = relay.viewer()
    v.handshake("vod", "inject2", relay.token(src, "inject2", mode="vod"))
    v.until(HANDSHAKE_RES)
    v.send(0x0201, json.dumps({"speed": "2" + FORGED}).encode())
    v.send(0x0205, json.dumps({"start_time": "1" + FORGED}).encode())
    v.send(PING, b'{"timeout":3}')
    v.until(PONG)
    v.close()
    log = relay.wait_log("-vod 1" + FORGED_LOGGED)
    assert "playmode live%s streamname inject1%s" % (FORGED_LOGGED, FORGED_LOGGED) in log
    assert "-vod 2" + FORGED_LOGGED in log
    assert not re.search(r"^01-01 00:00:00\.000000 +1 INFO forged", log, re.M)


def test_logs_hold_no_token_and_no_unmasked_client_address(relay):
    # Handshakes the JSON decoder refuses inside the token string: its error must not quote it.
    src = relay.source()
    for tail in (b"\x01", b"\\q", b"\\u12"):
        token = relay.token(src, "malformed1")
        relay.tokens.append(token)
        v = relay.viewer()
        body = b'{"mode":"live","stream_name":"malformed1","token":"' + token.encode() + tail + b'","role":0}'
        v.send(HANDSHAKE_REQ, body)
        assert v.closed_within() == []
    # One the decoder takes, with a control byte inside: refused by the token check.
    token = relay.token(src, "malformed1", user_id="u2")
    v = relay.viewer()
    v.handshake("live", "malformed1", token + "\x01")
    relay.tokens.append(token)
    assert v.closed_within() == []
    relay.wait_log("[ZLMPConnection]parseToken", 1)

    relay.korva.stop()  # every record flushed
    log = relay.log()
    assert relay.tokens and relay.client_ports
    for t in relay.tokens:
        assert t not in log
    # The tokens korva presented upstream.
    for s in relay.sources.values():
        for r in s.records():
            if r.get("type") == HANDSHAKE_REQ:
                assert json.loads(r["body"])["token"] not in log
    assert unmasked_client_addresses(relay, log) == []
    # The addresses are there, masked.
    assert any("*.*.0.1:%d" % p in log for p in relay.client_ports)
    # Every record is one line, whatever clients and the inner servers (their stream-trace
    # bodies end in a NUL) sent.
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f]", log), re.search(r".*[\x00-\x09\x0b-\x1f\x7f].*", log).group(0)
    header = re.compile(r"\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} +\d+ (DEBUG|INFO|WARN|ERROR|FATAL) [^ :]+:\d+: ")
    records = [p for p in (relay.tmp / "log").iterdir() if p.is_file() and p.name != "stack.log"]
    assert records
    for p in records:
        assert [line for line in read(p).splitlines() if not header.match(line)] == [], p.name


# ---------------------------------------------------------------------------------------
# Short tokens, registered by another node: written straight into Redis as their JSON.


def short_token(key, expire):
    u = uuid.uuid4().hex
    sig = hmac.new(key.encode(), ("%s_%d_" % (u, expire)).encode(), hashlib.sha256).hexdigest()
    return "%s_%d_%s" % (u, expire, sig[:40])


def register(r, token, device, inner, once, mode="live"):
    expire = int(token.split("_")[1])
    rec = {"device_id": device, "channel_id": 2, "access_mode": "zlmp", "protocol_type": "ZLMP",
           "link_key": "lk", "inner_addr": inner, "inner_url": "", "user_id": "u9", "tenant_id": "t9",
           "url_expire_seconds": 300, "url_once": once, "url_token": token, "need_create_url": False,
           "max_play_duration": 0}
    if mode == "live":
        rec["stream_type"] = 1
    if mode in ("vod", "download"):
        rec.update({"start_time": "0", "end_time": "0", "file": "/rec/a.zav", "start_pos": 0,
                    ("vod_type" if mode == "vod" else "download_type"): "file"})
    params = {"play_mode": mode, "live": None, "vod": None, "download": None, "talk": None}
    params[mode] = rec
    value = {"url_params": params,
             "url_expire_timestamp": expire, "add_time": time.strftime("%Y-%m-%d %H:%M:%S"), "used": False}
    r.set("PAAS:URL:KORVA:" + token, json.dumps(value), ex=300)


def test_short_tokens_registered_in_redis_by_another_node(tmp_path):
    port = int(os.environ.get("KORVA_TEST_REDIS_PORT", "6379"))
    r = redis.Redis(host="127.0.0.1", port=port)
    try:
        r.ping()
    except redis.exceptions.ConnectionError:
        pytest.skip("no redis-server")
    relay = Relay(tmp_path, {"enable_url_short_token": True})
    try:
        src = relay.source()
        expire = int(time.time()) + 300
        reusable, once = short_token(KEY, expire), short_token(KEY, expire)
        register(r, reusable, "short1", src.addr, False)
        register(r, once, "short2", src.addr, True)

        for token in (reusable, reusable, once):
            device = "short2" if token == once else "short1"
            v = relay.viewer()
            v.handshake("live", device, token)
            first = v.until(FRAME)
            assert first[0][0] == HANDSHAKE_RES
            v.close()
        # The play token made from the registered request is what the source was shown.
        link = src.links_of("short1")[0]
        upstream = json.loads([x for x in src.received(link) if x["type"] == HANDSHAKE_REQ][0]["body"])["token"]
        claims = jwt.decode(upstream, KEY, algorithms=["HS256"])
        assert claims["device_id"] == "short1" and claims["channel_id"] == 2 and claims["stream_type"] == 1
        assert claims["user_id"] == "u9" and claims["tenant_id"] == "t9" and claims["inner_addr"] == src.addr

        # Once only means once, here and for every node reading Redis.
        v = relay.viewer()
        v.handshake("live", "short2", once)
        assert v.closed_within() == []
        assert json.loads(r.get("PAAS:URL:KORVA:" + once))["used"] is True

        # A signature made with another key fails the check before any lookup.
        forged = short_token("another-key", expire)
        register(r, forged, "short1", src.addr, False)
        v = relay.viewer()
        v.handshake("live", "short1", forged)
        assert v.closed_within() == []

        # A token opens the play mode it was registered for only ("down" is "download").
        modes = []
        for registered, asked, plays in (("live", "talk", False), ("vod", "download", False),
                                         ("talk", "live", False), ("download", "down", True),
                                         ("vod", "vod", True)):
            token = short_token(KEY, expire)
            modes.append(token)
            device = "mode-" + registered
            register(r, token, device, src.addr, False, mode=registered)
            v = relay.viewer()
            v.handshake(asked, device, token)
            if plays:
                assert v.recv()[0] == HANDSHAKE_RES, (registered, asked)
                v.close()
            else:
                assert v.closed_within() == [], (registered, asked)
        assert src.links_of("mode-live") == [] and src.links_of("mode-talk") == []

        relay.wait_log("[ZLMPConnection]parseToken VerifyToken failed")
        relay.wait_log("[ZLMPConnection]parseToken failed token registered for another play mode", 3)
        relay.korva.stop()
        log = relay.log()
        assert "[ZLMPConnection]parseToken GetTokenWithTimeout failed token already used" in log
        for t in (reusable, once, forged, upstream, *modes):
            assert t not in log
        assert unmasked_client_addresses(relay, log) == []
    finally:
        relay.stop()


def test_limits_of_the_configuration(tmp_path):
    relay = Relay(tmp_path, {"zlmp_service": {"max_pending_per_ip": 2, "max_pending": 3, "max_sessions": 1}})
    try:
        src = relay.source()
        relay.wait_log("[ZLMPServer]start max_pending_per_ip 2, max_pending 3, max_sessions 1")
        idle = [relay.viewer(), relay.viewer()]
        for v in idle:
            v.send(PING, b'{"timeout":5}')
            assert v.recv()[0] == PONG
        assert relay.viewer().closed_within() == []  # a third from the same address
        other = relay.viewer(source="127.0.0.2")
        other.send(PING, b'{"timeout":5}')
        assert other.recv()[0] == PONG
        assert relay.viewer(source="127.0.0.3").closed_within() == []  # a fourth in all

        # The first session takes the only place; a second is answered with result 503 (no
        # room on this node), then closed.
        idle[0].handshake("live", "cap1", relay.token(src, "cap1"))
        idle[0].until(FRAME)
        idle[1].handshake("live", "cap2", relay.token(src, "cap2"))
        got = idle[1].closed_within()
        assert [m[0] for m in got] == [HANDSHAKE_RES], got
        assert json.loads(got[0][1])["result"] == 503
        relay.wait_log("failed, too many sessions (limit 1;")
        idle[0].close()
    finally:
        relay.stop()
