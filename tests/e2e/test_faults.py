"""Faults of the processes around korva: the inner server killed under live viewers, the
Redis server killed or stopped under short-token viewers, viewers that stop reading beside
viewers that keep up. The real korva, zlmp-source, redis-server and zlmp-play on loopback;
viewers written here on plain sockets."""
import hashlib
import hmac
import resource
import json
import selectors
import socket
import struct
import subprocess
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import jwt
import pytest
import redis

import korva_procs
from conftest import BIN, KORVA, base_config, read

SOURCE = BIN / "zlmp-source"
PLAY = BIN / "zlmp-play"
KEY = "test-secret"  # base_config's jwt.secret, decrypted
HANDSHAKE_REQ, HANDSHAKE_RES, FRAME = 0x0001, 0x0002, 0x0102

pytestmark = pytest.mark.skipif(not (SOURCE.exists() and KORVA.exists() and PLAY.exists()),
                                reason="korva, zlmp-source or zlmp-play not built")


def play_token(source, device):
    return jwt.encode({"device_id": device, "channel_id": 1, "stream_type": 0, "user_id": "u1", "access_mode": "zlmp",
                       "inner_addr": source.addr, "tenant_id": "t1", "expire_time": int(time.time()) + 600},
                      KEY, algorithm="HS256")


class Viewer:
    """A live viewer on a plain socket that sends no key (the media password comes in clear)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.buf = b""
        self.frames = 0
        self.answered = False
        self.closed_at = None  # time.monotonic() when the connection ended

    def handshake(self, device, token):
        body = json.dumps({"mode": "live", "stream_name": device, "token": token, "role": 0, "public_key": ""})
        self.sock.sendall(struct.pack(">HI", HANDSHAKE_REQ, len(body)) + body.encode())

    def _take(self, data):
        self.buf += data
        while len(self.buf) >= 6:
            mtype, n = struct.unpack(">HI", self.buf[:6])
            if len(self.buf) < 6 + n:
                break
            self.buf = self.buf[6 + n:]
            if mtype == HANDSHAKE_RES:
                self.answered = True
            elif mtype == FRAME:
                self.frames += 1

    def read_until(self, pred, timeout):
        """Reads until pred(self) holds; False when the connection ended or time ran out."""
        end = time.monotonic() + timeout
        while not pred(self):
            left = end - time.monotonic()
            if left <= 0 or self.closed_at:
                return False
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                return False
            except OSError:
                data = b""
            if not data:
                self.closed_at = time.monotonic()
                return False
            self._take(data)
        return True

    def refused(self, timeout):
        """True when the connection ended within `timeout` without a handshake answer."""
        self.read_until(lambda v: v.answered, timeout)
        return self.closed_at is not None and not self.answered

    def close(self):
        self.sock.close()


class Watcher:
    """Reads many viewers on one thread; each viewer's frames and the time its connection ended."""

    def __init__(self, viewers):
        self.viewers = viewers
        self.sel = selectors.DefaultSelector()
        for v in viewers:
            v.sock.setblocking(False)
            self.sel.register(v.sock, selectors.EVENT_READ, v)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set() and self.sel.get_map():
            for key, _ in self.sel.select(0.05):
                v = key.data
                try:
                    data = v.sock.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    v._take(data)
                else:
                    v.closed_at = time.monotonic()
                    self.sel.unregister(v.sock)

    def stop(self):
        self.done.set()
        self.thread.join(5)
        for v in self.viewers:
            v.close()


def start_korva(tmp_path, dev_agent, korva, **changes):
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    for section, values in changes.items():
        if isinstance(values, dict):
            cfg[section].update(values)
        else:
            cfg[section] = values
    k = korva(cfg)
    k.wait_started()
    korva_procs.wait_for(lambda: "[ZLMPServer]start success" in k.log, 10, "the ZLMP server")
    k.port = cfg["zlmp_service"]["listening_port"]
    k.api_port = cfg["http"]["listening_port"]
    k.cfg_trace_port = cfg["trace_port"]
    return k


@pytest.fixture
def source(tmp_path):
    started = []

    def start(*opts):
        s = korva_procs.Source(BIN, "--threads", 2, *opts)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


# ---------------------------------------------------------------------------------------


def test_inner_server_killed_under_live_viewers(tmp_path, dev_agent, korva, source):
    k = start_korva(tmp_path, dev_agent, korva)
    src = source("--fps", 10, "--gop", 10, "--bitrate", 200000)
    devices = ["killed-cam%d" % i for i in range(4)]  # four shared pulls
    viewers = []
    for i in range(100):
        v = Viewer(k.port)
        v.handshake(devices[i % 4], play_token(src, devices[i % 4]))
        assert v.read_until(lambda v: v.answered, 10), "viewer %d got no handshake answer" % i
        viewers.append(v)
    w = Watcher(viewers)
    try:
        korva_procs.wait_for(lambda: all(v.frames for v in viewers), 15, "a frame at every viewer")
        assert src.status()["links"] == 4
        killed = time.monotonic()
        src.kill()
        korva_procs.wait_for(lambda: all(v.closed_at for v in viewers), 10, "every viewer closed")
        # The system's own limit: a viewer is closed once its link has ended.
        slowest = max(v.closed_at for v in viewers) - killed
        assert slowest <= 1.0, "the last viewer was closed %.2f s after the kill" % slowest
    finally:
        w.stop()

    src.restart()  # the same address, as a restarted inner server comes back
    for device in devices[:2]:
        v = Viewer(k.port)
        v.handshake(device, play_token(src, device))
        assert v.read_until(lambda v: v.frames > 0, 10), device
        v.close()
    assert k.proc.poll() is None


# ---------------------------------------------------------------------------------------
# Short tokens while the Redis server is away. Each is registered straight into Redis, as
# another node would have registered it.


def token_bucket(token):
    """The memory bucket korva keeps a short token in: the sum of its bytes modulo 100."""
    return sum(token.encode()) % 100


def register_short_token(r, device, inner, bucket=None):
    while True:
        expire = int(time.time()) + 300
        u = uuid.uuid4().hex
        sig = hmac.new(KEY.encode(), ("%s_%d_" % (u, expire)).encode(), hashlib.sha256).hexdigest()
        token = "%s_%d_%s" % (u, expire, sig[:40])
        if bucket is None or token_bucket(token) == bucket:
            break
    rec = {"device_id": device, "channel_id": 2, "access_mode": "zlmp", "protocol_type": "ZLMP", "link_key": "lk",
           "inner_addr": inner, "inner_url": "", "user_id": "u9", "tenant_id": "t9", "url_expire_seconds": 300,
           "url_once": False, "url_token": token, "need_create_url": False, "max_play_duration": 0,
           "stream_type": 0}
    value = {"url_params": {"play_mode": "live", "live": rec, "vod": None, "download": None, "talk": None},
             "url_expire_timestamp": expire, "add_time": time.strftime("%Y-%m-%d %H:%M:%S"), "used": False}
    r.set("PAAS:URL:KORVA:" + token, json.dumps(value), ex=300)
    return token


# kill: gone for 5 s, back empty. pause: SIGSTOP for 7 s, longer than the pool's 5 s read
# time-out, so a lookup times out and its late reply comes after the resume.
@pytest.mark.parametrize("outage,seconds", [("kill", 5), ("pause", 7)])
def test_redis_outage_under_short_token_viewers(tmp_path, dev_agent, korva, source, outage, seconds):
    server = korva_procs.Redis(tmp_path)
    try:
        r = redis.Redis(host="127.0.0.1", port=server.port)
        k = start_korva(tmp_path, dev_agent, korva, enable_url_short_token=True,
                        redis={"ip": "127.0.0.1", "port": server.port})
        src = source("--fps", 10, "--gop", 10, "--bitrate", 200000)
        tokens = []

        def viewer(device):
            token = register_short_token(r, device, src.addr)
            tokens.append(token)
            v = Viewer(k.port)
            v.handshake(device, token)
            return v

        # Lookups at the same time leave several connections in korva's pool.
        first = [viewer("redis-cam%d" % i) for i in range(6)]
        for v in first:
            assert v.read_until(lambda v: v.frames > 0, 10)
        watching = first[0]
        for v in first[1:]:
            v.close()
        w = Watcher([watching])
        try:
            # Registered while Redis is up: only korva's way to Redis is missing.
            waiting = [register_short_token(r, "redis-cam-wait%d" % i, src.addr) for i in range(2)]
            tokens.extend(waiting)
            began = time.monotonic()
            if outage == "kill":
                server.kill()
            else:
                server.pause()
            refused = []
            for i, token in enumerate(waiting):
                v = Viewer(k.port)
                v.handshake("redis-cam-wait%d" % i, token)
                refused.append(v)
            for i, v in enumerate(refused):
                # Refused without an answer, within the Redis call's own 5 s time-out.
                assert v.refused(8), (outage, i)
                v.close()
            time.sleep(max(0.0, began + seconds - time.monotonic()))
            frames_before = watching.frames
            if outage == "kill":
                server.restart()
            else:
                server.resume()
            back = time.monotonic()
            # Every viewer from now on plays, the first at once.
            for i in range(4):
                v = viewer("redis-cam-after%d" % i)
                assert v.read_until(lambda v: v.answered, 10), (outage, i)
                if i == 0:
                    late = time.monotonic() - back
                    assert late <= 1.0, "the first viewer after the restart was answered %.2f s after it" % late
                assert v.read_until(lambda v: v.frames > 0, 10), (outage, i)
                v.close()
            # The viewer that played through the outage plays on.
            korva_procs.wait_for(lambda: watching.frames > frames_before + 5, 10, "frames after the outage")
            assert watching.closed_at is None
        finally:
            w.stop()
        assert k.proc.poll() is None
        assert k.stop() == 0
        log = "".join(read(p) for p in sorted((tmp_path / "log").iterdir()) if p.is_file())
        assert "[ZLMPConnection]parseToken GetTokenWithTimeout failed" in log
        assert "redis.SELECT failed" in log
        for t in tokens:
            assert t not in log
    finally:
        server.stop()


# Registrations through the API during the same outages: refused with 1006 while Redis is
# gone or stalled past the 5 s time-out, and the first one once it is back succeeds at once,
# on every keep-alive connection (each may be served by another API thread and its own
# Redis connection).
@pytest.mark.parametrize("outage", ["kill", "pause"])
def test_api_registrations_across_a_redis_outage(tmp_path, dev_agent, korva, outage):
    from test_api import LIVE, Api, api_port_open, live_body

    server = korva_procs.Redis(tmp_path)
    try:
        r = redis.Redis(host="127.0.0.1", port=server.port)
        k = start_korva(tmp_path, dev_agent, korva, enable_url_short_token=True,
                        redis={"ip": "127.0.0.1", "port": server.port})
        korva_procs.wait_for(lambda: api_port_open(k.api_port), 10, "the API listener")
        apis = [Api(k.api_port) for _ in range(4)]

        def register(api):
            body = live_body("api-redis-cam")
            began = time.monotonic()
            code = api.post(LIVE, body)["code"]
            return code, body["url_token"], time.monotonic() - began

        with ThreadPoolExecutor(len(apis)) as pool:
            for code, token, _ in pool.map(register, apis):
                assert code == 1000
                assert r.exists("PAAS:URL:KORVA:" + token)
            if outage == "kill":
                server.kill()
            else:
                server.pause()
            for code, _, took in pool.map(register, apis):
                assert code == 1006, outage
                assert took < 8, outage  # the Redis write's own 5 s time-out
            if outage == "kill":
                server.restart()
            else:
                server.resume()
            for code, token, took in pool.map(register, apis):
                assert code == 1000, outage
                assert took < 3, outage  # no wait for a time-out
                assert r.exists("PAAS:URL:KORVA:" + token)
        assert k.stop() == 0
        log = "".join(read(p) for p in sorted((tmp_path / "log").iterdir()) if p.is_file())
        assert "[urlTokenRedisCache]add redis.SELECT failed" in log
    finally:
        server.stop()


# Many registrations and lookups at once while Redis is stalled, every token in one memory
# bucket: each is refused within the Redis call's own 5 s limit. None waits for another's
# limit first (a bucket lock held over a Redis call, or a wait for a pooled connection or a
# worker thread, made them stack: 10 s and more).
def test_registrations_and_lookups_under_a_stalled_redis_keep_their_own_limit(tmp_path, dev_agent, korva):
    from test_api import LIVE, Api, api_port_open, live_body, short_token

    n = 16
    server = korva_procs.Redis(tmp_path)
    try:
        r = redis.Redis(host="127.0.0.1", port=server.port)
        k = start_korva(tmp_path, dev_agent, korva, enable_url_short_token=True,
                        redis={"ip": "127.0.0.1", "port": server.port})
        korva_procs.wait_for(lambda: api_port_open(k.api_port), 10, "the API listener")
        apis = [Api(k.api_port) for _ in range(n)]
        first = live_body("stall-cam")
        assert apis[0].post(LIVE, first)["code"] == 1000  # the API's links are up
        bucket = token_bucket(first["url_token"])
        looked = [register_short_token(r, "stall-cam%d" % i, "127.0.0.1:1", bucket) for i in range(n)]
        bodies = []
        while len(bodies) < n:
            t = short_token()
            if token_bucket(t) == bucket:
                bodies.append(live_body("stall-cam", url_token=t))

        server.pause()
        viewers = [Viewer(k.port) for _ in range(n)]
        w = Watcher(viewers)
        try:
            def register(i):
                began = time.monotonic()
                code = apis[i].post(LIVE, bodies[i])["code"]
                return code, time.monotonic() - began

            with ThreadPoolExecutor(n) as pool:
                began = time.monotonic()
                for i, v in enumerate(viewers):
                    v.handshake("stall-cam%d" % i, looked[i])
                answers = list(pool.map(register, range(n)))
            korva_procs.wait_for(lambda: all(v.closed_at for v in viewers), 15, "every lookup refused")
            for code, took in answers:
                assert code == 1006
                assert took < 8, "a registration answered %.2f s after it was asked" % took
            for i, v in enumerate(viewers):
                assert not v.answered, i
                took = v.closed_at - began
                assert took < 8, "viewer %d was refused %.2f s after it asked" % (i, took)
        finally:
            w.stop()
            server.resume()
        assert apis[0].post(LIVE, live_body("stall-cam"))["code"] == 1000
        assert k.stop() == 0
    finally:
        server.stop()


# ---------------------------------------------------------------------------------------


def test_a_client_reconnecting_in_a_loop_is_held_to_the_log_budget(tmp_path, dev_agent, korva):
    """One client connecting, sending garbage and leaving in a loop: beyond log.max_rate_kib
    its lines are counted, not written, and a line a second says how many; the node's own
    lines are written all the same."""
    from test_metrics import scrape, val

    k = start_korva(tmp_path, dev_agent, korva, trace_port=korva_procs.free_port(),
                    log={"max_rate_kib": 4})
    trace = k.cfg_trace_port

    def held_back():
        return val(scrape(trace), "korva_log_client_lines_held_back_total")

    for _ in range(50):
        for _ in range(50):
            with socket.create_connection(("127.0.0.1", k.port), timeout=5) as c:
                c.sendall(b"\xff" * 64)
        if held_back() > 0:
            break
    korva_procs.wait_for(lambda: held_back() > 0, 15, "held-back client lines")
    korva_procs.wait_for(lambda: "client lines not written, over the budget of 4 KiB/s" in k.log, 15,
                         "the line that counts them")
    assert k.stop() == 0
    assert "Exit..." in k.log  # the node's own lines are never held back


def test_a_full_log_disk_drops_records_and_korva_serves_on(tmp_path, dev_agent, korva, source):
    """The log's file stops taking writes (a file-size limit, which fails a write as a full
    disk does): korva drops and counts the records, serves viewers and the API all along,
    and writes again once there is room."""
    from test_api import DISCONNECT, Api
    from test_metrics import scrape, val

    k = start_korva(tmp_path, dev_agent, korva, trace_port=korva_procs.free_port())
    trace = k.cfg_trace_port
    src = source("--fps", 10, "--gop", 10, "--bitrate", 200000)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.prlimit(k.proc.pid, resource.RLIMIT_FSIZE, (256 * 1024, hard))

    def dropped():
        return val(scrape(trace), "korva_log_records_dropped_total")

    # Garbage connections, each worth a few log lines, until the file is full and a flush
    # has failed.
    for _ in range(100):
        for _ in range(100):
            with socket.create_connection(("127.0.0.1", k.port), timeout=5) as c:
                c.sendall(b"\xff" * 64)
        if dropped() > 0:
            break
    korva_procs.wait_for(lambda: dropped() > 0, 15, "dropped log records")
    assert k.proc.poll() is None

    v = Viewer(k.port)
    v.handshake("full-disk-cam", play_token(src, "full-disk-cam"))
    assert v.read_until(lambda v: v.frames > 0, 10)
    v.close()
    assert Api(k.api_port).post(DISCONNECT, {"channels": []})["code"] == 1000

    resource.prlimit(k.proc.pid, resource.RLIMIT_FSIZE, (soft, hard))
    v = Viewer(k.port)
    v.handshake("room-again-cam", play_token(src, "room-again-cam"))
    assert v.read_until(lambda v: v.frames > 0, 10)
    v.close()
    korva_procs.wait_for(lambda: "room-again-cam" in k.log, 15, "records written again")
    assert k.stop() == 0


# ---------------------------------------------------------------------------------------


@pytest.mark.alone
def test_stalled_viewers_leave_the_others_every_frame(tmp_path, dev_agent, korva, source):
    """4 of 40 viewers of a 4 Mbit/s stream stop reading for 15 s with small receive buffers:
    their caches and socket buffers fill up and the drop policy runs for them, while every
    other viewer gets every frame."""
    k = start_korva(tmp_path, dev_agent, korva)
    src = source("--fps", 25, "--gop", 50, "--bitrate", 4000000)
    token = play_token(src, "stalled-cam")
    url = "zlmp://127.0.0.1:%d/live/stalled-cam?token=%s" % (k.port, token)
    out = subprocess.run([str(PLAY), url, "-n", "40", "--no-key", "--threads", "2", "--rcvbuf", "65536",
                          "--stall-viewers", "4", "--stall-after", "2", "--stall-for", "15", "--warmup", "1",
                          "--duration", "20", "--json", "-q"], capture_output=True, text=True, timeout=120)
    j = json.loads(out.stdout)
    assert j["handshakes"] == 40, out.stderr[-2000:]
    keep, stalled = j["aggregate"]["keeping_up"], j["aggregate"]["stalled"]
    assert keep["viewers"] == 36 and keep["frames"] > 36 * 25 * 15
    assert keep["gaps"] == 0 and keep["bad_frames"] == 0
    # The stalled ones lost frames to the drop policy, and play again after their stall.
    assert stalled["gaps"] > 0
    assert [v["end_reason"] for v in j["per_viewer"] if v["state"] != "playing"] == []
    k.stop()
    assert "cache is full, discard P Frame" in read(tmp_path / "log" / "korva.log")
