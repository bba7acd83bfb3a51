"""Faults of the processes around korva: the inner server killed under live viewers, the
Redis server killed or stopped under short-token viewers, viewers that stop reading beside
viewers that keep up. The real korva, zlmp-source, redis-server and zlmp-play on loopback;
viewers written here on plain sockets."""
import base64
import hashlib
import hmac
import json
import resource
import select
import socket
import struct
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import jwt
import pytest
import redis

import korva_procs
import streams
from conftest import BIN, KORVA, base_config, free_port, read, scrape, total, val

SOURCE = BIN / "zlmp-source"
PLAY = BIN / "zlmp-play"
KEY = "test-secret"  # base_config's jwt.secret, decrypted
HANDSHAKE_REQ, HANDSHAKE_RES, FRAME = 0x0001, 0x0002, 0x0102
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # Linux's, which Python does not name

pytestmark = pytest.mark.skipif(not (SOURCE.exists() and KORVA.exists() and PLAY.exists()),
                                reason="korva, zlmp-source or zlmp-play not built")


def play_token(source, device):
    return jwt.encode({"device_id": device, "channel_id": 1, "stream_type": 0, "user_id": "u1", "access_mode": "zlmp",
                       "inner_addr": source.addr, "tenant_id": "t1", "expire_time": int(time.time()) + 600},
                      KEY, algorithm="HS256")


class Viewer:
    """A live viewer on a plain socket that sends no key (the media password comes in clear).
    `frames` counts the frames; with `record`, `got` lists each as (ZAV type, send stamp).
    `rcvbuf` sets SO_RCVBUF before the connect: a small one makes a stall fill korva's side
    soon, a large one lets a viewer starved of CPU by a busy host fall behind for a long while
    before korva's cache for it fills."""

    def __init__(self, port, rcvbuf=None, record=False):
        self.sock = socket.socket()
        if rcvbuf:
            # Past net.core.rmem_max where we may (root), else as far as it goes.
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, rcvbuf)
            except OSError:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(15)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        self.frames = 0
        self.record = record
        self.got = []
        self.answered = False
        self.paused = False  # a Watcher reads nothing of it meanwhile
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
            if mtype == HANDSHAKE_RES:
                self.answered = True
            elif mtype == FRAME:
                self.frames += 1
                if self.record:
                    self.got.append((self.buf[6 + 3], struct.unpack(">Q", self.buf[6 + 8:6 + 16])[0]))
            self.buf = self.buf[6 + n:]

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
    """Reads many viewers on one thread (but those paused); each viewer's frames and the time
    its connection ended."""

    def __init__(self, viewers):
        self.viewers = viewers
        for v in viewers:
            v.sock.setblocking(False)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            poll = select.poll()
            reading = {v.sock.fileno(): v for v in self.viewers if not v.paused and not v.closed_at}
            for fd in reading:
                poll.register(fd, select.POLLIN)
            for fd, _ in poll.poll(50):
                v = reading[fd]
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

    def stop(self):
        self.done.set()
        self.thread.join(5)
        for v in self.viewers:
            v.close()


def start_korva(tmp_path, dev_agent, korva, **changes):
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["trace_port"] = free_port()  # /metrics: what korva counts, to wait on
    for section, values in changes.items():
        if isinstance(values, dict):
            cfg[section].update(values)
        else:
            cfg[section] = values
    k = korva(cfg)
    k.wait_started()
    k.port = cfg["zlmp_service"]["listening_port"]
    k.api_port = cfg["http"]["listening_port"]
    k.metrics = lambda: scrape(cfg["trace_port"])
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
        korva_procs.wait_for(lambda: all(v.frames for v in viewers), 60, "a frame at every viewer")
        assert src.status()["links"] == 4
        src.kill()
        korva_procs.wait_for(lambda: all(v.closed_at for v in viewers), 60, "every viewer closed")
        # Each was closed because its link ended, none by a time-out of its own.
        m = k.metrics()
        assert val(m, "korva_sessions_ended_total", reason="upstream") == 100
        assert total(m, "korva_sessions_ended_total") == 100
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


def readyz(trace_port):
    """The body of GET /readyz (200 "ready", or 503 with a line for each part not ready)."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", trace_port, timeout=30)
    c.request("GET", "/readyz")
    return c.getresponse().read().decode()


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
            assert v.read_until(lambda v: v.frames > 0, 30)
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
            failed = val(k.metrics(), "korva_redis_round_trips_total", result="failed")
            # Every viewer from now on plays, the first at once: no call to Redis fails (as one
            # that waited for its time-out would) before it is answered.
            for i in range(4):
                v = viewer("redis-cam-after%d" % i)
                assert v.read_until(lambda v: v.answered, 30), (outage, i)
                if i == 0:
                    assert val(k.metrics(), "korva_redis_round_trips_total", result="failed") == failed, outage
                assert v.read_until(lambda v: v.frames > 0, 30), (outage, i)
                v.close()
            # The viewer that played through the outage plays on.
            korva_procs.wait_for(lambda: watching.frames > frames_before + 5, 30, "frames after the outage")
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
# Redis connection): none of them fails a Redis call first.
@pytest.mark.parametrize("outage", ["kill", "pause"])
def test_api_registrations_across_a_redis_outage(tmp_path, dev_agent, korva, outage):
    from conftest import scrape, val
    from test_api import LIVE, Api, api_port_open, live_body

    server = korva_procs.Redis(tmp_path)
    try:
        r = redis.Redis(host="127.0.0.1", port=server.port)
        k = start_korva(tmp_path, dev_agent, korva, enable_url_short_token=True,
                        redis={"ip": "127.0.0.1", "port": server.port}, trace_port=korva_procs.free_port())

        def failed_round_trips():
            return val(scrape(k.cfg_trace_port), "korva_redis_round_trips_total", result="failed")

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
            # Not ready, and it says why (after the PING's own limit when Redis is stalled).
            assert "redis: " in readyz(k.cfg_trace_port), outage
            if outage == "kill":
                server.restart()
            else:
                server.resume()
            korva_procs.wait_for(lambda: "redis: " not in readyz(k.cfg_trace_port), 30, "Redis in the readiness again")
            failed = failed_round_trips()
            for code, token, _ in pool.map(register, apis):
                assert code == 1000, outage
                assert r.exists("PAAS:URL:KORVA:" + token)
            assert failed_round_trips() == failed, outage  # no call waited for a time-out or failed
        assert k.stop() == 0
        log = "".join(read(p) for p in sorted((tmp_path / "log").iterdir()) if p.is_file())
        assert "[urlTokenRedisCache]add redis.SELECT failed" in log
    finally:
        server.stop()


def test_a_once_only_request_opens_one_session_in_the_fleet(tmp_path, dev_agent, korva, source):
    """Two nodes on one Redis. A once-only request registered through node A and played on
    node B is refused on A after it; presented to both at the same moment, it opens one
    session in all, round after round; with Redis paused, the node's own copy decides and
    the log says so."""
    from test_api import LIVE, Api, live_body, short_token

    server = korva_procs.Redis(tmp_path)
    try:
        nodes = []
        for name in "ab":
            (tmp_path / name).mkdir()
            nodes.append(start_korva(tmp_path / name, dev_agent, korva, enable_url_short_token=True,
                                     redis={"ip": "127.0.0.1", "port": server.port}))
        a, b = nodes
        src = source("--fps", 10, "--gop", 10, "--bitrate", 200000)
        api = Api(a.api_port)

        def register():
            body = live_body("fleet-cam", url_once=True, inner_addr=src.addr, url_token=short_token())
            assert api.post(LIVE, body)["code"] == 1000
            return body["url_token"]

        def plays(v):
            """True when the session opened (a frame came), False when it was refused."""
            got = v.read_until(lambda v: v.frames > 0, 30)
            assert got or v.closed_at, "neither a frame nor the end within 30 s"
            v.close()
            return got

        token = register()
        for node, want in ((b, True), (a, False), (b, False)):
            v = Viewer(node.port)
            v.handshake("fleet-cam", token)
            assert plays(v) == want, (node is a, want)

        opened = []
        for _ in range(100):
            token = register()
            racers = [Viewer(a.port), Viewer(b.port)]
            for v in racers:
                v.handshake("fleet-cam", token)
            opened.append(sum(plays(v) for v in racers))
        assert opened == [1] * 100, opened

        token = register()
        server.pause()
        try:
            v = Viewer(a.port)
            v.handshake("fleet-cam", token)
            assert plays(v)  # after the Redis limit: a's own copy decides
            v = Viewer(a.port)
            v.handshake("fleet-cam", token)
            assert not plays(v)
        finally:
            server.resume()
        a.wait_log("redis gave no answer to the claim, the node's own copy decides")
        for k in nodes:
            assert k.stop() == 0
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


def test_registrations_and_viewers_follow_a_redis_failover(tmp_path, dev_agent, korva, source):
    """The master killed under API registrations and viewers' lookups while korva follows it
    through three sentinels: every call answers within its own 5 s limit, registrations
    succeed again within 10 s of the kill, and every call made once korva follows the new
    master succeeds. A request registered (and replicated) before the kill plays after it on a
    node started since, a once-only one is claimed on the new master, and a request another
    node writes to the new master plays."""
    from test_api import LIVE, Api, api_port_open, live_body

    group = korva_procs.SentinelGroup(tmp_path)
    try:
        sentinels = {"sentinels": group.addresses, "master_name": group.name}
        (tmp_path / "a").mkdir()
        k = start_korva(tmp_path / "a", dev_agent, korva, enable_url_short_token=True, redis=sentinels)
        korva_procs.wait_for(lambda: api_port_open(k.api_port), 10, "the API listener")
        src = source("--fps", 10, "--gop", 10, "--bitrate", 200000)
        api = Api(k.api_port)

        def register(api, **changes):
            body = live_body("failover-cam", inner_addr=src.addr, **changes)
            return api.post(LIVE, body)["code"] == 1000, body["url_token"]

        ok, before = register(api)
        assert ok
        ok, once = register(api, url_once=True)
        assert ok
        master = redis.Redis(host="127.0.0.1", port=group.master.port)
        # As another node registers them: what the viewers look up under the kill.
        looked = [register_short_token(master, "failover-cam", src.addr) for _ in range(100)]
        assert master.execute_command("WAIT", 1, 1000) == 1  # the replica has them all

        calls = []  # (kind, began, took, ok)
        lock = threading.Lock()
        stop = threading.Event()

        def record(kind, began, ok):
            with lock:
                calls.append((kind, began, time.monotonic() - began, ok))

        def registering():
            mine = Api(k.api_port)
            while not stop.is_set():
                began = time.monotonic()
                ok, _ = register(mine)
                record("registration", began, ok)
                time.sleep(0.02 if not ok else 0)  # a dead master refuses at once

        def looking():
            while not stop.is_set():
                with lock:
                    token = looked.pop() if looked else None
                if token is None:
                    return
                v = Viewer(k.port)
                began = time.monotonic()
                v.handshake("failover-cam", token)
                record("lookup", began, v.read_until(lambda v: v.answered, 15))
                v.close()
                time.sleep(0.05)

        def count(kind, after):
            with lock:
                return sum(1 for c in calls if c[0] == kind and c[3] and c[1] >= after)

        threads = [threading.Thread(target=registering) for _ in range(2)] + [threading.Thread(target=looking)]
        for t in threads:
            t.start()
        try:
            korva_procs.wait_for(lambda: count("registration", 0) >= 5 and count("lookup", 0) >= 2, 30, "calls")
            killed = time.monotonic()
            group.master.kill()
            korva_procs.wait_for(lambda: val(k.metrics(), "korva_redis_master_switches_total") == 1, 30,
                                 "korva following the new master")
            switched = time.monotonic()
            korva_procs.wait_for(lambda: count("registration", switched) >= 10 and count("lookup", switched) >= 3,
                                 30, "calls after the switch")
        finally:
            stop.set()
            for t in threads:
                t.join()
        assert group.named(1) == group.replica.port
        for kind, began, took, ok in calls:
            assert took < 8, "a %s answered %.2f s after it was asked" % (kind, took)
            if began >= switched:
                assert ok, kind
        recovered = min(began + took for kind, began, took, ok in calls
                        if kind == "registration" and ok and began >= killed) - killed
        print("registrations succeed again %.2f s after the master was killed" % recovered)
        assert recovered < 10

        # A node started since finds the new master through the sentinels.
        (tmp_path / "b").mkdir()
        b = start_korva(tmp_path / "b", dev_agent, korva, enable_url_short_token=True, redis=sentinels)

        def plays(node, token):
            v = Viewer(node.port)
            v.handshake("failover-cam", token)
            got = v.read_until(lambda v: v.frames > 0, 30)
            assert got or v.closed_at, "neither a frame nor the end within 30 s"
            v.close()
            return got

        assert plays(b, before)
        assert plays(b, once)  # claimed on the new master
        assert not plays(k, once)  # a's own copy said unused
        assert plays(k, register_short_token(redis.Redis(host="127.0.0.1", port=group.replica.port),
                                             "failover-cam", src.addr))
        for node in (k, b):
            assert node.stop() == 0
        log = "".join(read(p) for p in sorted((tmp_path / "a" / "log").iterdir()) if p.is_file())
        assert "[RedisMaster]follow master korva-test moved from 127.0.0.1:%d to 127.0.0.1:%d" % (
            group.master.port, group.replica.port) in log
        for token in (before, once):
            assert token not in log
    finally:
        group.stop()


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

    k = start_korva(tmp_path, dev_agent, korva, trace_port=korva_procs.free_port())
    trace = k.cfg_trace_port
    src = source("--fps", 10, "--gop", 10, "--bitrate", 200000)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.prlimit(k.proc.pid, resource.RLIMIT_FSIZE, (256 * 1024, hard))

    def dropped():
        return val(scrape(trace), "korva_log_records_dropped_total")

    # Garbage connections, each worth a few log lines, until the file is full and a flush
    # has failed.
    made = 0
    for _ in range(100):
        for _ in range(100):
            with socket.create_connection(("127.0.0.1", k.port), timeout=5) as c:
                c.sendall(b"\xff" * 64)
            made += 1
        if dropped() > 0:
            break
    korva_procs.wait_for(lambda: dropped() > 0, 60, "dropped log records")
    assert k.proc.poll() is None

    # Every garbage connection taken from the listen queue and gone, korva's count of them
    # too: until then they count against what one address may hold without a handshake.
    def let_go():
        m = scrape(trace)
        return (total(m, "korva_viewer_connections_total") == made
                and val(m, "korva_connections_without_handshake") == 0)
    korva_procs.wait_for(let_go, 60, "the garbage connections let go")

    v = Viewer(k.port)
    v.handshake("full-disk-cam", play_token(src, "full-disk-cam"))

    def why():
        m = scrape(trace)
        figures = {n: v for (n, ls), v in m.items() if v and n.startswith(("korva_sessions", "korva_token_checks",
                                                                            "korva_pullers", "korva_connections"))}
        return "answered %s, closed %s, %s" % (v.answered, v.closed_at is not None, figures)
    assert v.read_until(lambda v: v.frames > 0, 60), why()
    v.close()
    assert Api(k.api_port).post(DISCONNECT, {"channels": []})["code"] == 1000

    resource.prlimit(k.proc.pid, resource.RLIMIT_FSIZE, (soft, hard))
    v = Viewer(k.port)
    v.handshake("room-again-cam", play_token(src, "room-again-cam"))
    assert v.read_until(lambda v: v.frames > 0, 60)
    v.close()
    k.wait_log("room-again-cam")
    assert k.stop() == 0


def memory_holding(pid, needle):
    """The mappings of process `pid` whose bytes hold `needle`, split into those a core dump
    takes and those it leaves out (VmFlags "dd"). Left-out mappings larger than 64 MiB (the
    sanitizers' shadow) are not read."""
    maps, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if head[0].endswith(":"):
                if head[0] == "VmFlags:":
                    cur["dd"] = "dd" in head[1:]
                continue
            lo, hi = (int(x, 16) for x in head[0].split("-"))
            cur = {"lo": lo, "hi": hi, "perms": head[1], "name": head[5] if len(head) > 5 else "", "dd": False}
            maps.append(cur)
    found = {"dumped": [], "left out": []}
    with open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for m in maps:
            size = m["hi"] - m["lo"]
            if not m["perms"].startswith("r") or m["name"] in ("[vvar]", "[vsyscall]"):
                continue
            if m["dd"] and size > 64 << 20:
                continue
            tail = b""
            try:
                for at in range(0, size, 16 << 20):
                    mem.seek(m["lo"] + at)
                    piece = mem.read(min(16 << 20, size - at))
                    if needle in tail + piece:
                        found["left out" if m["dd"] else "dumped"].append(m["name"] or hex(m["lo"]))
                        break
                    tail = piece[-len(needle):]
            except OSError:
                continue
    return found


def test_a_core_dump_carries_no_decrypted_secret(tmp_path, dev_agent, korva, source):
    """The signing secret, decrypted by the agent at start and used by token checks and the
    API on several threads, lies only in memory that a core dump leaves out."""
    from test_api import DISCONNECT, Api, bearer

    secret = ("dump-probe-" + uuid.uuid4().hex).encode()
    k = start_korva(tmp_path, dev_agent, korva, jwt={"secret": "ENC(%s)" % base64.b64encode(secret).decode()})
    src = source("--fps", 10, "--gop", 10, "--bitrate", 200000)
    viewers = []
    for i in range(4):  # token checks on more than one thread
        v = Viewer(k.port)
        token = jwt.encode({"device_id": "dump-cam-%d" % i, "channel_id": 1, "stream_type": 0, "user_id": "u1",
                            "access_mode": "zlmp", "inner_addr": src.addr, "tenant_id": "t1",
                            "expire_time": int(time.time()) + 600}, secret, algorithm="HS256")
        v.handshake("dump-cam-%d" % i, token)
        assert v.read_until(lambda v: v.frames > 0, 60)
        viewers.append(v)
    assert Api(k.api_port).post(DISCONNECT, {"channels": []}, auth="Bearer " + bearer(key=secret))["code"] == 1000

    found = memory_holding(k.proc.pid, secret)
    assert found["dumped"] == [], found
    assert found["left out"], "the scan found the secret nowhere: it proves nothing"
    for v in viewers:
        v.close()
    assert k.stop() == 0


# ---------------------------------------------------------------------------------------


def sessions_over(metrics, bound):
    """How many of korva's open sessions hold more than `bound` bytes (a bucket boundary of
    its queue-fill histogram) in their queues: every scrape adds one sample per open session,
    so two scrapes in a row differ by one sample of each."""
    a, b = metrics(), metrics()
    name = "korva_viewer_queue_fill_bytes"
    bucket = lambda m: sum(v for (n, ls), v in m.items()  # noqa: E731
                           if n == name + "_bucket" and float(dict(ls)["le"]) == bound)
    return val(b, name + "_count") - val(a, name + "_count") - (bucket(b) - bucket(a))


# A big receive buffer: a viewer that keeps up can be starved of CPU for tens of seconds on
# a busy host before korva's cache for it fills. A small one: a stalled viewer's side fills
# within seconds.
KEEPING_UP_RCVBUF, STALLED_RCVBUF = 16 << 20, 4096


def test_a_viewer_kicked_while_korva_waits_to_write_it_ends_as_kicked(tmp_path, dev_agent, korva, source):
    """A disconnect request closes a viewer whose socket is full, so korva's write to it is
    waiting: the write fails at once, and the session still ends as kicked, not as a
    failed send."""
    from test_api import DISCONNECT, Api

    k = start_korva(tmp_path, dev_agent, korva)
    src = source("--fps", 10, "--gop", 10, "--bitrate", 4000000)
    v = Viewer(k.port, STALLED_RCVBUF)
    v.handshake("kick-cam", play_token(src, "kick-cam"))
    assert v.read_until(lambda v: v.frames > 0, 60)
    # It reads no more: its socket fills, then its cache past 1 MiB.
    korva_procs.wait_for(lambda: sessions_over(k.metrics, 1 << 20) == 1, 120, "the stalled cache full")
    got = Api(k.api_port).post(DISCONNECT, {"channels": [{"device_id": "kick-cam", "channel_id": 1, "user_id": ""}]})
    assert got["data"] == {"closed": 1}
    korva_procs.wait_for(lambda: total(k.metrics(), "korva_sessions_ended_total") == 1, 30, "the session ended")
    m = k.metrics()
    assert val(m, "korva_sessions_ended_total", reason="kicked") == 1, {
        ls: n for (name, ls), n in m.items() if name == "korva_sessions_ended_total" and n}
    v.close()
    assert k.stop() == 0


@pytest.mark.parametrize("viewers,stalled", [(2, 1), (12, 3)])
def test_stalled_viewers_leave_the_others_every_frame(tmp_path, dev_agent, korva, source, viewers, stalled):
    """Some viewers of a shared live stream stop reading. Their caches fill, the drop policy
    runs for them and no other viewer, the others go on getting frames meanwhile, and each
    stalled one, reading again, plays on from an I frame. Every frame the stream carried
    reaches every viewer that kept up, in order. Proved from the frames and korva's counters
    and log, without any clock: the stall lasts until korva has dropped frames and the others
    have got two more groups of pictures."""
    k = start_korva(tmp_path, dev_agent, korva)
    gop = 10
    src = source("--fps", 10, "--gop", gop, "--bitrate", 4000000)
    token = play_token(src, "stalled-cam")
    keep = [Viewer(k.port, KEEPING_UP_RCVBUF, record=True) for _ in range(viewers - stalled)]
    slow = [Viewer(k.port, STALLED_RCVBUF, record=True) for _ in range(stalled)]
    for v in keep + slow:
        v.handshake("stalled-cam", token)
    w = Watcher(keep + slow)
    try:
        korva_procs.wait_for(lambda: all(streams.start_of(v.got) for v in keep + slow), 60, "every viewer playing")
        for v in slow:
            v.paused = True
        # Every stalled viewer's cache fills past 1 MiB...
        korva_procs.wait_for(lambda: sessions_over(k.metrics, 1 << 20) == stalled, 120, "the stalled caches full")
        filled = time.time() * 1e6
        # ...and the stream goes on: two more groups of pictures (1 MB), all sent after that
        # (the stamps are the sending times on this host's clock), overflow each of them, while
        # the others get them: they are not held up.
        korva_procs.wait_for(lambda: all(len([f for f in streams.video(v.got) if f[1] > filled]) >= 2 * gop
                                         for v in keep), 60, "frames at the viewers keeping up during the stall")
        live = max(v.got[-1][1] for v in keep)
        for v in slow:
            v.paused = False
        # Reading again, each stalled viewer catches up with what the others had then, and a
        # group of pictures more.
        korva_procs.wait_for(lambda: all(len([f for f in v.got if f[0] == streams.I_FRAME and f[1] > live]) >= 2
                                         for v in slow), 60, "the stalled viewers playing again")
        m = k.metrics()
        assert total(m, "korva_sessions_open") == viewers  # korva closed none of them
    finally:
        w.stop()
    assert all(v.closed_at is None for v in keep + slow)
    start = streams.common_start(*(v.got for v in keep + slow))
    got = [streams.since(v.got, start) for v in keep]
    reference = max(got, key=len)
    for g in got:
        assert streams.problems(g, gop) == []
        assert g == reference[:len(g)]
    lost = 0
    for v in slow:
        runs, found = streams.losses(streams.since(v.got, start), reference)
        assert found == []
        # The drop policy ran, and after every loss the stream went on from an I frame.
        assert runs and all(ft == streams.I_FRAME for _, ft in runs), runs
        lost += sum(n for n, _ in runs)
    assert val(m, "korva_viewer_frames_dropped_total", mode="live") >= lost
    k.stop()
    # Its log names no more sessions for either kind of drop than there were stalled viewers
    # (the first line of each kind comes once per session).
    log = k.log
    assert "cache is full, discard P Frame" in log
    for kind in ("cache is full, discard P Frame", "cache is full, so clear cache"):
        assert log.count("stalled-cam-1-0-live " + kind) <= stalled, kind
