"""The WebSocket stream server end to end: the real korva between the real zlmp-source and
viewers over wss written with python3-websockets (tokens from PyJWT, keys from
python3-cryptography), beside viewers of the ZLMP TCP server; openssl s_client for the TLS
settings; the play-URL API for short tokens and disconnects."""
import asyncio
import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time

import pytest
import websockets
from cryptography.hazmat.primitives import serialization

import streams
from conftest import base_config, free_port, read, scrape, val, wait_for
from test_api import DISCONNECT, LIVE, Api, bearer, live_body, redis_or_skip, short_token
from test_zlmp_server import (FRAME, HANDSHAKE_RES, KEY, OAEP, PASSWORD, PASSWORD_MSG, PING, PONG,
                              Relay, frame_ts, frame_type, message, viewer_key)

# One event loop in a thread of its own carries every WebSocket viewer of this module, so
# that a test drives them one call at a time, beside the blocking TCP viewers.
_LOOP = asyncio.new_event_loop()
threading.Thread(target=_LOOP.run_forever, daemon=True).start()


def run(make, timeout=30):
    """Runs what `make()` returns (an awaitable, made inside the loop's thread) there."""
    async def wrap():
        return await make()
    return asyncio.run_coroutine_threadsafe(wrap(), _LOOP).result(timeout)


def make_cert(tmp, kind="rsa"):
    key, crt = str(tmp / ("ws-%s.key" % kind)), str(tmp / ("ws-%s.crt" % kind))
    alg = ["-newkey", "rsa:2048"] if kind == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    subprocess.run(["openssl", "req", "-x509", *alg, "-nodes", "-keyout", key, "-out", crt, "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return crt, key


class WsViewer:
    """A ZLMP client over wss: ZLMP messages in and out of binary (or text) WebSocket
    messages, read back as one byte stream."""

    def __init__(self, relay, path, origin=None):
        ctx = ssl.create_default_context(cafile=relay.cert)
        uri = "wss://127.0.0.1:%d%s" % (relay.ws_port, path)
        self.ws = run(lambda: websockets.connect(uri, ssl=ctx, origin=origin, compression=None, ping_interval=None,
                                                 max_size=None, close_timeout=2))
        if self.ws.local_address:  # None when the server has closed it already
            relay.client_ports.append(self.ws.local_address[1])
        self.relay = relay
        self.buf = b""
        self.kinds = set()  # the types of the WebSocket messages received: bytes, str
        self.closed = None  # the ConnectionClosed that ended it

    def send_raw(self, data):
        try:
            run(lambda: self.ws.send(data))
        except websockets.ConnectionClosed as e:
            self.closed = e

    def send(self, mtype, body=b""):
        self.send_raw(message(mtype, body))

    def handshake(self, token="", mode="live", device="", key=True, text=False):
        pem = viewer_key().public_key().public_bytes(serialization.Encoding.PEM,
                                                    serialization.PublicFormat.PKCS1).decode() if key else ""
        body = json.dumps({"mode": mode, "stream_name": device, "token": token, "role": 0, "public_key": pem})
        m = message(0x0001, body.encode())
        self.send_raw(m.decode() if text else m)

    def _fill(self, n, timeout):
        end = time.time() + timeout
        while len(self.buf) < n:
            try:
                left = max(0.05, end - time.time())
                data = run(lambda: asyncio.wait_for(self.ws.recv(), left), timeout + 5)
            except websockets.ConnectionClosed as e:
                self.closed = e
                return False
            self.kinds.add(type(data).__name__)
            self.buf += data if isinstance(data, bytes) else data.encode()
        return True

    def recv(self, timeout=30):
        """The next ZLMP message as (type, body); None when the connection has ended."""
        if not self._fill(6, timeout):
            return None
        mtype, n = int.from_bytes(self.buf[:2], "big"), int.from_bytes(self.buf[2:6], "big")
        if not self._fill(6 + n, timeout):
            return None
        body, self.buf = self.buf[6:6 + n], self.buf[6 + n:]
        return mtype, body

    def until(self, mtype, timeout=30):
        seen = []
        while True:
            m = self.recv(timeout)
            assert m is not None, "closed before 0x%04X (%s); got %s" % (mtype, self.closed,
                                                                       [hex(t) for t, _ in seen])
            seen.append(m)
            if m[0] == mtype:
                return seen

    def closed_within(self, timeout=30):
        """The ConnectionClosed that ends the connection within `timeout` (messages skipped)."""
        end = time.time() + timeout
        while self.closed is None:
            assert time.time() < end, "still open after %.1f s" % timeout
            try:
                self.recv(max(0.1, end - time.time()))
            except asyncio.TimeoutError:
                pass
        return self.closed

    def close(self):
        run(lambda: self.ws.close())


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    redis_or_skip()
    tmp = tmp_path_factory.mktemp("ws")
    cert, key = make_cert(tmp)
    r = Relay(tmp, {"enable_url_short_token": True, "trace_port": free_port(),
                    "wsserver": {"cert_path": cert, "key_path": key}})
    r.cert = cert
    r.ws_port = r.cfg["wsserver"]["listening_port"]
    r.api_port = r.cfg["http"]["listening_port"]
    r.korva.wait_stack_log("startTLSServer server 127.0.0.1:%d started" % r.ws_port)
    yield r
    r.stop()


def token_path(relay, source, device, mode="live", route=None, **claims):
    token = relay.token(source, device, mode=mode, **claims)
    relay.tokens.append(token)
    return "/%s/%s?token=%s" % (route or mode, device, token)


def https(relay, method, path):
    ctx = ssl.create_default_context(cafile=relay.cert)
    c = http.client.HTTPSConnection("127.0.0.1", relay.ws_port, timeout=10, context=ctx)
    try:
        c.request(method, path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


# ---------------------------------------------------------------------------------------


def test_routes_down_is_download_and_the_router_answers_the_rest(relay):
    src = relay.source("--fps", "25")
    for route in ("download", "down"):
        device = "route-" + route
        v = WsViewer(relay, token_path(relay, src, device, mode="download", route=route))
        v.handshake()
        got = v.until(FRAME)
        assert got[0][0] == HANDSHAKE_RES
        v.close()
        link = src.links_of(device)[0]
        upstream = [json.loads(r["body"]) for r in src.received(link) if r["type"] == 0x0001][0]
        assert upstream["mode"] == "download", upstream
    cases = [
        ("POST", "/live/cam1", 405, None),
        ("GET", "/nothing/cam1", 404, b"404 page not found\n"),
        ("GET", "/live/cam1/more", 404, b"404 page not found\n"),
        ("GET", "/live/", 404, b"404 page not found\n"),
    ]
    for method, path, status, body in cases:
        got = https(relay, method, path)
        assert got[0] == status, (method, path, got)
        if body is not None:
            assert got[1] == body, (method, path, got)
    # A plain GET on a route is no upgrade: the upgrade answers it and says why.
    status, _ = https(relay, "GET", "/live/cam1?token=x")
    assert status == 400
    relay.wait_log("NewZLMPWebsocketConnection Upgrade failed, websocket: ")
    relay.wait_log("[api]handleLive failed, cam1, websocket: ")


def test_a_refused_token_closes_the_connection_right_after_the_upgrade_and_nothing_is_pulled(relay):
    src = relay.source()
    cases = {
        "no token": "/live/tok1",
        "empty token": "/live/tok1?token=",
        "wrong key": "/live/tok1?token=" + relay.token(src, "tok1", key="another-key"),
        "expired": "/live/tok1?token=" + relay.token(src, "tok1", expire_in=-60),
        "vod token on the live route": "/live/tok1?token=" + relay.token(src, "tok1", mode="vod"),
        "short token with a bad signature": "/live/tok1?token=u1_9999999999_" + "0" * 32,
    }
    for what, path in cases.items():
        v = WsViewer(relay, path)  # the upgrade itself succeeds
        v.handshake(mode="live", device="tok1")
        closed = v.closed_within()
        assert closed.rcvd is None, (what, closed)  # no close message: the connection just ends
        assert v.buf == b"", what
    # A query that cannot be read is answered without an upgrade and without a word.
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        WsViewer(relay, "/live/tok1?token=%zz")
    assert refused.value.status_code == 200
    assert src.links_of("tok1") == []
    log = relay.wait_log("[api]handleLive failed, tok1, ", len(cases))
    assert "NewZLMPWebsocketConnection  parseToken failed, invalid token" in log
    assert "[ZLMPWebsocketConnection]parseToken VerifyToken failed invalid token" in log
    assert "[api]handleLive failed, tok1 invalid URL escape in query" in log


def test_a_short_token_waits_for_its_registration_and_then_plays(relay):
    src = relay.source()
    api = Api(relay.api_port)
    body = live_body("wswake", inner_addr=src.addr, user_id="u-wake")
    waiting = lambda: val(scrape(relay.cfg["trace_port"]), "korva_short_token_lookups_waiting")  # noqa: E731
    wait_for(lambda: waiting() == 0, 15, "no lookup of an earlier test waiting")
    v = WsViewer(relay, "/live/wswake?token=" + body["url_token"])
    v.handshake()
    # The check finds nothing in Redis, then waits (up to 10 s) for the registration on this
    # node: register once it waits.
    wait_for(lambda: waiting() == 1, 10, "the lookup waiting")
    assert api.post(LIVE, body)["code"] == 1000
    got = v.until(FRAME)
    assert got[0][0] == HANDSHAKE_RES
    # The password is sealed with the viewer's key, as over TCP.
    assert viewer_key().decrypt(dict(got)[PASSWORD_MSG], OAEP) == PASSWORD.encode()
    v.close()
    log = relay.wait_log("-ws-wswake-1-0-live zlmp server")
    assert log.index("wswake need to wait") < log.index("[api] handleGetLiveURL wswake-1 success")
    # The connection's name, for a short token also on a line of its own.
    assert re.search(r"\[ZLMPWebsocketConnection\]parseToken \d{17}-ws-wswake-1-0-live\n", log)


def test_text_and_binary_messages_several_in_one_and_any_origin(relay):
    src = relay.source()
    v = WsViewer(relay, token_path(relay, src, "pack1"), origin="https://elsewhere.example")
    # A text message is read like a binary one (a text message is UTF-8 by the protocol's
    # rules, as a short handshake and a ping are).
    v.handshake(key=False, text=True)
    v.until(FRAME)
    v.send_raw(message(PING, b'{"timeout":8}').decode())
    v.until(PONG)
    # Three pings in one message, then one cut across two messages: four pongs.
    ping = message(PING, b'{"timeout":9}')
    v.send_raw(ping * 3)
    v.send_raw(ping[:4])
    v.send_raw(ping[4:])
    assert [m for m in v.until(PONG) if m[0] == PONG] == [(PONG, b'{"timeout":9}')]
    for _ in range(3):
        v.until(PONG)
    assert v.kinds == {"bytes"}  # every answer is a binary message
    v.close()


def test_a_message_over_64_kib_closes_with_1009(relay):
    src = relay.source()
    v = WsViewer(relay, token_path(relay, src, "big1"))
    v.handshake()
    v.until(FRAME)
    # 32 pings of 2048 bytes each (the largest client message): 64 KiB exactly is taken.
    ping = message(PING, b'{"timeout":3}' + b" " * (2048 - 6 - 13))
    assert len(ping) == 2048
    v.send_raw(ping * 32)
    for _ in range(32):
        v.until(PONG)
    v.send_raw(ping * 32 + b"\x04")
    closed = v.closed_within()
    assert closed.rcvd is not None and closed.rcvd.code == 1009, closed
    relay.wait_log("exit, error: websocket: close 1009 (message too big)")


def test_a_viewer_over_wss_and_one_over_tcp_share_the_pull_and_both_get_every_frame(relay):
    """The smoke test of both transports at a low rate: one pull, and from the first I frame
    both have on, every frame the stream carried reaches both, in order (checked from the
    frames alone, not their timing)."""
    gop = 10
    src = relay.source("--fps", "10", "--gop", str(gop), "--bitrate", "500000")
    ws = WsViewer(relay, token_path(relay, src, "mix1"))
    ws.handshake()
    tcp = relay.viewer()
    token = relay.token(src, "mix1")
    relay.tokens.append(token)
    tcp.handshake("live", "mix1", token)
    got = {"ws": [], "tcp": []}

    def play(name, v):
        # Until three groups of pictures' worth of frames from the first I frame both have.
        while True:
            m = v.recv()
            assert m is not None, name
            if m[0] == FRAME:
                got[name].append((frame_type(m[1]), frame_ts(m[1])))
            if all(streams.start_of(g) for g in got.values()):
                start = streams.common_start(*got.values())
                if len([f for f in streams.video(got[name]) if f[1] >= start]) >= 3 * gop:
                    return

    t = threading.Thread(target=play, args=("tcp", tcp))
    t.start()
    play("ws", ws)
    t.join()
    assert len(src.links_of("mix1")) == 1
    start = streams.common_start(*got.values())
    ws_frames, tcp_frames = (streams.since(got[n], start) for n in ("ws", "tcp"))
    for frames in (ws_frames, tcp_frames):
        assert len(streams.video(frames)) >= 3 * gop
        assert streams.problems(frames, gop) == []
    n = min(len(ws_frames), len(tcp_frames))
    assert ws_frames[:n] == tcp_frames[:n]
    ws.close()
    tcp.close()


def test_disconnect_reaches_the_websocket_table_first_then_the_tcp_one(relay):
    src = relay.source()
    api = Api(relay.api_port)

    def ws_viewer(user):
        v = WsViewer(relay, token_path(relay, src, "wsdis", user_id=user))
        v.handshake()
        v.until(FRAME)
        return v

    a, b = ws_viewer("ua"), ws_viewer("ub")
    tcp = relay.viewer()
    token = relay.token(src, "wsdis", user_id="ua")
    relay.tokens.append(token)
    tcp.handshake("live", "wsdis", token)
    tcp.until(FRAME)
    req = {"channels": [{"device_id": "wsdis", "channel_id": 1, "user_id": "ua"}]}
    assert api.post(DISCONNECT, req) == {"code": 1000, "msg": "success", "data": {"closed": 2}}  # wss and TCP
    assert a.closed_within().rcvd is None
    tcp.closed_within()
    assert b.until(FRAME)
    b.close()
    log = relay.wait_log("[ZLMPConnManager]DisconnectConn deviceID wsdis channelID 1 steamID ua success")
    ws_line = log.index("[ZLMPWsConnManager]DisconnectConn deviceID wsdis channelID 1 steamID ua success")
    assert ws_line < log.index("[ZLMPConnManager]DisconnectConn deviceID wsdis channelID 1 steamID ua success")
    assert "[ZLMPWsConnManager]AddConn deviceID wsdis channelID 1 conn 0x" in log


def negotiate(port, args):
    """The suite openssl s_client negotiated, or "" when the handshake failed."""
    out = subprocess.run("openssl s_client -connect 127.0.0.1:%d -brief %s </dev/null" % (port, args), shell=True,
                         capture_output=True, text=True, timeout=20)
    text = out.stdout + out.stderr
    pos = text.find("Ciphersuite: ")
    return "" if pos < 0 else text[pos + 13:text.index("\n", pos)]


def test_tls_12_at_least_with_the_four_suites_in_the_servers_order(relay):
    cases = [
        ("-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'", ""),  # SECLEVEL=0, or the client would not offer 1.1
        ("-tls1_2 -cipher AES128-GCM-SHA256", ""),
        ("-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", ""),
        ("-tls1_2 -cipher ECDHE-RSA-AES128-SHA", ""),
        ("-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"),
        ("-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"),
        ("-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"),
    ]
    for args, want in cases:
        assert negotiate(relay.ws_port, args) == want, args
    assert negotiate(relay.ws_port, "-tls1_3") != ""


def test_zlmp_play_over_wss_has_the_figures_of_zlmp(relay):
    """zlmp-play over wss and over TCP: the same figures, the password opened, the frames
    counted and checked. (Keeping up, latency and CPU over both are the wss benchmark's rows;
    that no frame is lost over either, the test above.)"""
    from test_zlmp_server import PLAY
    src = relay.source("--fps", "10", "--gop", "10", "--bitrate", "500000")
    # A stream for each, so that each run starts a pull of its own (and gets its trace).
    tokens = {device: relay.token(src, device) for device in ("wsplay", "wsplay-tcp")}
    relay.tokens.extend(tokens.values())
    base = [str(PLAY), "--json", "-q", "--handshake-timeout", "30"]
    # Each viewer leaves at its first frame: the run ends on what the viewers got, not a clock.
    window = ["--first-frame-only", "--duration", "60"]

    def play(url, *extra):
        token = tokens[url.rsplit("/", 1)[1]]
        out = subprocess.run(base + ["--token", token, url, *extra], capture_output=True, text=True, timeout=120)
        return out.returncode, json.loads(out.stdout) if out.stdout.strip() else None, out.stderr

    wss, tcp = "wss://127.0.0.1:%d/live/wsplay" % relay.ws_port, "zlmp://127.0.0.1:%d/live/wsplay-tcp" % relay.port
    results = {}
    for name, url, extra in (("wss", wss, ["--ca", relay.cert]), ("zlmp", tcp, [])):
        rc, res, err = play(url, "-n", "5", *window, "--cpu-pid", str(relay.korva.proc.pid), *extra)
        assert rc == 0, err
        results[name] = res
    for name, res in results.items():
        assert res["handshakes"] == 5 and res["password"]["decrypted"] == 5, name
        keep = res["aggregate"]["keeping_up"]
        # Each viewer's first frame is an I frame.
        assert (keep["frames"], keep["i_frames"], keep["bad_frames"]) == (5, 5, 0), (name, keep)
        assert [v["end_reason"] for v in res["per_viewer"]] == ["first frame"] * 5, name
        assert keep["latency"]["count"] == 5 and keep["latency"]["p50_ms"] > 0, (name, keep["latency"])
        assert res["target"]["cpu_s"] >= 0, name
        # The source sends one trace per pull, at its start: it reaches the viewers attached by
        # then, which need not include the first one started.
        assert any("korva" in v.get("last_trace", "") for v in res["per_viewer"]), name
    # The same keys over both: one form of the figures.
    assert set(results["wss"]) == set(results["zlmp"])
    # (but "last_trace", which a viewer has only when the trace reached it).
    keys = [set(results[n]["per_viewer"][0]) - {"last_trace"} for n in ("wss", "zlmp")]
    assert keys[0] == keys[1]

    # A certificate nobody vouches for fails unless told; --insecure takes it.
    rc, res, err = play(wss, "--handshake-only")
    assert rc == 1 and res["connect_failed"] == 1, err
    assert "certificate verify failed" in res["per_viewer"][0]["end_reason"]
    rc, res, err = play(wss, "--insecure", "--handshake-only")
    assert rc == 0 and res["handshakes"] == 1, err
    # A refused token: the upgrade is answered, then the connection ends before the answer.
    rc, res, err = play(wss, "--ca", relay.cert, "--token", "not.a.token", "--handshake-only")
    assert rc == 1 and res["no_handshake_answer"] == 1, err
    assert res["per_viewer"][0]["end_reason"] == "closed before the handshake answer"


def test_logs_hold_no_token_and_no_unmasked_client_address(relay):
    from test_zlmp_server import unmasked_client_addresses
    log = relay.log()
    for t in relay.tokens:
        assert t not in log
    assert unmasked_client_addresses(relay, log) == []


# ---------------------------------------------------------------------------------------
# Start rules: each case its own korva.


def start_korva(tmp, dev_agent, korva, ws):
    agent = dev_agent()
    tmp = tmp / ("run%d" % len(os.listdir(tmp)))  # a log directory of its own
    tmp.mkdir()
    cfg = base_config(tmp, agent.sock)
    cfg["wsserver"].update(ws)
    return korva(cfg), cfg


def test_no_listener_without_a_certificate_and_the_failures_that_end_the_process(tmp_path, dev_agent, korva):
    rsa_crt, rsa_key = make_cert(tmp_path)
    ec_crt, ec_plain = make_cert(tmp_path, "ec")
    # The EC key under the legacy PEM encryption: the configured password opens it.
    ec_key = str(tmp_path / "ws-ec-legacy.key")
    subprocess.run(["openssl", "ec", "-in", ec_plain, "-out", ec_key, "-aes128", "-passout", "pass:pw1"],
                   check=True, capture_output=True)
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    used = busy.getsockname()[1]
    try:
        # No certificate: no WebSocket listener at all, whatever the port.
        k, cfg = start_korva(tmp_path, dev_agent, korva, {})
        k.wait_started()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", cfg["wsserver"]["listening_port"]), timeout=2)
        assert k.stop() == 0
        assert "startTLSServer" not in k.stack_log + k.stdout and "Websocket service" not in k.stack_log

        # An EC certificate with its encrypted key: served, with the ECDSA suites.
        k, cfg = start_korva(tmp_path, dev_agent, korva, {"cert_path": ec_crt, "key_path": ec_key,
                                                         "key_password": "pw1"})
        k.wait_started()
        port = cfg["wsserver"]["listening_port"]
        wait_for(lambda: "startTLSServer server 127.0.0.1:%d started" % port in k.stack_log, what="listener")
        assert negotiate(port, "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256") == "ECDHE-ECDSA-AES128-GCM-SHA256"
        assert negotiate(port, "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256") == \
            "ECDHE-ECDSA-AES128-GCM-SHA256"
        assert negotiate(port, "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA") == ""
        assert k.stop() == 0
        assert "startTLSServer CertPath %s\nstartTLSServer KeyPath %s\n" % (ec_crt, ec_key) in k.stdout
        stack = k.stack_log
        assert stack.index("Websocket service started successfully") < stack.index("service Start success")
        assert "LoadFromPemFile DecryptPEMBlock success" in stack

        failures = [
            ({"cert_path": rsa_crt, "key_path": str(tmp_path / "missing.key")},
             "startTLSServer certloader.LoadFromPemFile open %s" % (tmp_path / "missing.key")),
            ({"cert_path": rsa_crt, "key_path": rsa_key, "listening_port": used},
             "startTLSServer tls.Listen failed, listen tcp 127.0.0.1:%d: bind: " % used),
        ]
        for ws, text in failures:
            k, cfg = start_korva(tmp_path, dev_agent, korva, ws)
            assert k.finish(30) == 1
            assert text in k.stack_log, k.stack_log
    finally:
        busy.close()
