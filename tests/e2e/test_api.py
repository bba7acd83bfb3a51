"""The play-URL HTTP API end to end: the real korva with a real redis-server, Python's
http.client as the back end, PyJWT signing its bearer tokens, and viewers of the ZLMP server
playing the URLs the API hands out."""
import datetime
import hashlib
import hmac
import http.client
import json
import os
import ssl
import subprocess
import time
import uuid

import jwt
import pytest
import redis
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import ROOT, DevAgent, Korva, base_config, free_port, read, scrape, val, wait_for, write_config
from test_zlmp_server import FRAME, HANDSHAKE_RES, KEY, Relay

API_TOOL = ROOT / "tools" / "korva-api" / "korva-api"
LIVE, VOD, DOWNLOAD, TALK = ("/v1/paas/media/device/get_%s_url" % m for m in ("live", "vod", "download", "talk"))
DISCONNECT = "/v1/paas/korva/disconnect"
REFUSED = b'{"code":2000,"msg":"invalid token: expired","data":null}\n'
NO_URLS = {"url": "", "inner_url": ""}
TOKENS = []  # every bearer and short token used, for the log scan at the end


def redis_or_skip():
    port = int(os.environ.get("KORVA_TEST_REDIS_PORT", "6379"))
    r = redis.Redis(host="127.0.0.1", port=port)
    try:
        r.ping()
    except redis.exceptions.ConnectionError:
        pytest.skip("no redis-server (scripts/test starts one)")
    return r


def rfc3339(seconds_from_now, fmt="%Y-%m-%dT%H:%M:%SZ"):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime(fmt)


def bearer(key=KEY, alg="HS256", zls=None, **claims):
    c = {"zlsExp": rfc3339(120) if zls is None else zls}
    c.update(claims)
    if "zlsExp" in claims and claims["zlsExp"] is None:
        del c["zlsExp"]
    if alg == "RS256":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    t = jwt.encode(c, None if alg == "none" else key, algorithm=alg)
    TOKENS.append(t)
    return t


def short_token(expire_in=300, key=KEY):
    u = uuid.uuid4().hex
    expire = int(time.time()) + expire_in
    sig = hmac.new(key.encode(), ("%s_%d_" % (u, expire)).encode(), hashlib.sha256).hexdigest()
    t = "%s_%d_%s" % (u, expire, sig)
    TOKENS.append(t)
    return t


def live_body(device="cam1", **changes):
    b = {"device_id": device, "channel_id": 1, "access_mode": "zlmp", "protocol_type": "ZLMP", "link_key": "lk",
         "inner_addr": "127.0.0.1:1", "inner_url": "", "user_id": "u1", "tenant_id": "t1",
         "url_expire_seconds": 300, "url_once": False, "url_token": short_token(), "need_create_url": True,
         "max_play_duration": 0, "stream_type": 0}
    b.update(changes)
    return b


class Api:
    """One keep-alive connection to the API, plain or HTTPS."""

    def __init__(self, port, host="127.0.0.1", cafile=None):
        if cafile:
            ctx = ssl.create_default_context(cafile=cafile)
            self.conn = http.client.HTTPSConnection(host, port, timeout=15, context=ctx)
        else:
            self.conn = http.client.HTTPConnection(host, port, timeout=15)

    def raw(self, path, body, auth="default", method="POST"):
        headers = {"Content-Type": "application/json"}
        if auth == "default":
            auth = "Bearer " + bearer()
        if auth is not None:
            headers["Authorization"] = auth
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.conn.request(method, path, body=data, headers=headers)
        r = self.conn.getresponse()
        return r.status, r, r.read()

    def post(self, path, body, auth="default"):
        """The decoded answer of an HTTP 200 with the JSON content type."""
        status, r, data = self.raw(path, body, auth)
        assert status == 200, (status, data)
        assert r.getheader("Content-Type") == "application/json;charset=UTF-8"
        assert data.endswith(b"}\n")
        return json.loads(data)


def api_port_open(port):
    import socket
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    redis_or_skip()
    r = Relay(tmp_path_factory.mktemp("api"), {
        "enable_url_short_token": True,
        "trace_port": free_port(),
        "zlmp_service": {"external_ip": "zlmp.example.net"},
        "wsserver": {"external_ip": "ws.example.net", "lan_addr": "10.1.2.3"},
    })
    r.api_port = r.cfg["http"]["listening_port"]
    wait_for(lambda: api_port_open(r.api_port), what="API listener")
    yield r
    r.stop()


@pytest.fixture
def api(relay):
    a = Api(relay.api_port)
    yield a
    a.conn.close()


def test_bearer_token_forms(relay, api):
    ok = lambda t: "Bearer " + t  # noqa: E731
    # Each refusal keeps code 2000 and says why in "msg", as the log does.
    cases = [
        ("no header", None, "invalid token: no authorization header"),
        ("empty header", "", "invalid token: no authorization header"),
        ("bare token", bearer(), None),
        ("lower-case prefix", "bearer " + bearer(), None),
        ("upper-case prefix", "BEARER " + bearer(), None),
        ("mixed-case prefix", "bEaReR " + bearer(), None),
        ("prefix alone", "Bearer ", "invalid token"),
        ("HS384", ok(bearer(alg="HS384")), None),
        ("HS512", ok(bearer(alg="HS512")), None),
        ("fraction and offset", ok(bearer(zls=rfc3339(120, "%Y-%m-%dT%H:%M:%S.123456+00:00"))), None),
        ("zlsExp passed", ok(bearer(zls=rfc3339(-5))), "invalid token: expired"),
        ("zlsExp a number", ok(bearer(zls=int(time.time()) + 120)), "invalid token: invalid zlsExp type"),
        ("zlsExp without zone", ok(bearer(zls=rfc3339(120, "%Y-%m-%dT%H:%M:%S"))), "invalid token: invalid zlsExp"),
        ("zlsExp not a time", ok(bearer(zls="tomorrow")), "invalid token: invalid zlsExp"),
        ("no zlsExp", ok(bearer(zlsExp=None)), "invalid token: no zlsExp"),
        ("exp passed", ok(bearer(exp=int(time.time()) - 10)), "invalid token"),
        ("nbf ahead", ok(bearer(nbf=int(time.time()) + 60)), "invalid token"),
        ("other key", ok(bearer(key="another-key")), "invalid token"),
        ("alg none", ok(bearer(alg="none")), "invalid token"),
        ("RS256", ok(bearer(alg="RS256")), "invalid token"),
    ]
    for what, auth, refusal in cases:
        status, r, data = api.raw(LIVE, live_body(), auth=auth)
        assert status == 200, what
        if refusal is None:
            assert json.loads(data)["code"] == 1000, (what, data)
        else:
            assert json.loads(data) == {"code": 2000, "msg": refusal, "data": None}, (what, data)
    # The cause is in the log, for both keys.
    log = relay.wait_log("getBodyFromRequest failed, doVerifyAuthrization by old failed, invalid token: expired")
    for text in ("by new failed, invalid token: no authorization header", "by old failed, invalid token\n",
                 "invalid token: invalid zlsExp type", "invalid token: invalid zlsExp\n", "invalid token: no zlsExp"):
        assert text in log, text


def test_validation_rules_by_route(relay, api):
    file_vod = {"vod_type": "file", "file": "/rec/a", "start_pos": 0}
    time_dl = {"download_type": "time", "start_time": "s", "end_time": "e"}
    cases = [
        (LIVE, {"device_id": ""}, "device_id is empty"),
        (LIVE, {"channel_id": -1}, "channel_id < 0"),
        (LIVE, {"access_mode": ""}, "access_mode is empty"),
        (LIVE, {"protocol_type": ""}, "protocol_type is empty"),
        (LIVE, {"protocol_type": "rtsp"}, "protocol_type rtsp not supported"),
        (LIVE, {"link_key": ""}, "link_key is empty"),
        (LIVE, {"url_token": ""}, "url_token is empty"),
        (LIVE, {"url_expire_seconds": -1}, "url_expire_seconds < 0"),
        (LIVE, {"stream_type": -1}, "stream_type < 0"),
        (LIVE, {"device_id": "", "channel_id": -1}, "device_id is empty"),  # the first rule wins
        (VOD, {"vod_type": ""}, "vod_type is empty"),
        (VOD, {"vod_type": "time", "end_time": "e"}, "start_time is empty"),
        (VOD, {"vod_type": "time", "start_time": "s"}, "end_time is empty"),
        (VOD, {"vod_type": "TIME", "start_time": "s", "end_time": "e"}, "file is empty"),  # exactly "time"
        (VOD, dict(file_vod, start_pos=-1), "start_pos < 0"),
        (DOWNLOAD, {"download_type": ""}, "download_type is empty"),
        (DOWNLOAD, dict(time_dl, end_time=""), "end_time is empty"),
        (DOWNLOAD, {"download_type": "file", "start_pos": 0}, "file is empty"),
        (TALK, {"link_key": ""}, "link_key is empty"),
        (TALK, {"url_expire_seconds": -5}, "url_expire_seconds < 0"),
    ]
    tags = {LIVE: "handleGetLiveURL", VOD: "handleGetVodURL", DOWNLOAD: "handleGetDownloadURL",
            TALK: "handleGetTalkURL"}
    for path, changes, text in cases:
        body = live_body()
        del body["stream_type"]
        if path == LIVE:
            body["stream_type"] = 0
        body.update(changes)
        a = api.post(path, body)
        assert a == {"code": 1004, "msg": "illegal parameters", "data": NO_URLS}, (path, changes, a)
    # And the same routes with good bodies register.
    for path, extra in ((VOD, file_vod), (DOWNLOAD, time_dl), (TALK, {}), (LIVE, {"protocol_type": "ws"})):
        b = live_body(**extra)
        b.pop("stream_type")
        assert api.post(path, b)["code"] == 1000, path
    log = relay.wait_log("[api] %s failed, invaild request: %s" % (tags[cases[-1][0]], cases[-1][2]))
    for path, _, text in cases:
        assert "[api] %s failed, invaild request: %s\n" % (tags[path], text) in log, text


def test_unreadable_bodies_get_422_after_the_bearer_check(relay, api):
    cases = [
        (LIVE, b"not json"),
        (LIVE, b'{"device_id": "cam1", '),
        (LIVE, b"[1, 2]"),
        (LIVE, json.dumps(live_body(channel_id="3")).encode()),
        (VOD, json.dumps(dict(live_body(), start_pos=1.5)).encode()),
        (TALK, json.dumps(live_body(need_create_url="yes")).encode()),
        (DISCONNECT, b'{"channels": "cam1"}'),
        (DISCONNECT, b'{"channels": [{"device_id": 5}]}'),
        (DISCONNECT, b'{"channels": [1]}'),
        (LIVE, b"{" + b" " * (1 << 20)),  # over the 1 MiB cap (and not JSON either)
    ]
    for path, body in cases:
        status, r, data = api.raw(path, body)
        assert (status, data) == (422, b""), (path, body[:60])
        # A bad bearer is answered first.
        status, r, data = api.raw(path, body, auth="Bearer " + bearer(zls=rfc3339(-1)))
        assert data == REFUSED
    # Unknown members are ignored, null members are as absent, and a top-level null is an
    # empty record.
    assert api.post(LIVE, dict(live_body(), extra={"x": 1}, tenant_id=None))["code"] == 1000
    assert api.post(LIVE, None)["code"] == 1004
    log = relay.wait_log("[api] handleDisconnect failed, json: cannot unmarshal number into handleDisconnectReqChannel")
    assert "[api] handleGetLiveURL failed, http: request body too large" in log
    assert "[api] handleGetLiveURL failed, json: cannot unmarshal string into field channel_id" in log


def test_a_body_that_cannot_be_read_is_answered_then_the_connection_closed(relay):
    import socket
    cut = b"Content-Length: 100\r\n\r\n" + b'{"device_id": '  # then the client ends its side
    bad_chunk = b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"
    for body, shut in ((cut, True), (bad_chunk, False)):
        for auth, answer in (("Bearer " + bearer(), b"HTTP/1.1 422 "),
                             ("Bearer " + bearer(zls=rfc3339(-1)), b"HTTP/1.1 200 ")):
            with socket.create_connection(("127.0.0.1", relay.api_port), timeout=15) as s:
                s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n" % (LIVE.encode(), auth.encode())
                          + body)
                if shut:
                    s.shutdown(socket.SHUT_WR)
                data = b""
                while True:  # to the end: the connection is closed after the answer
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            assert data.startswith(answer), (body[:30], data)
            if answer.endswith(b"422 "):
                assert data.endswith(b"\r\n\r\n") and b"Content-Length: 0" in data, data
            else:
                assert data.endswith(b"\r\n\r\n" + REFUSED), data
    relay.wait_log("[api] handleGetLiveURL failed, read request body: ")


def test_one_mib_body_is_read_and_a_longer_one_refused(api):
    body = json.dumps(live_body()).encode()
    exact = body[:-1] + b" " * ((1 << 20) - len(body)) + b"}"
    assert len(exact) == 1 << 20
    status, r, data = api.raw(LIVE, exact)
    assert json.loads(data)["code"] == 1000
    # The connection stays usable after a body at the cap; one byte more ends it after a 422.
    status, r, data = api.raw(LIVE, exact[:-1] + b" }")
    assert (status, data) == (422, b"")
    assert r.will_close


def test_play_urls_from_the_sections_of_their_scheme(relay, api):
    z, w = relay.cfg["zlmp_service"], relay.cfg["wsserver"]
    cases = [
        (LIVE, "zlmp", "zlmp", "live", (z["external_ip"], z["lan_addr"], z["listening_port"])),
        (LIVE, "Wss", "wss", "live", (w["external_ip"], w["lan_addr"], w["listening_port"])),
        (VOD, "WS", "ws", "vod", (w["external_ip"], w["lan_addr"], w["listening_port"])),
        (TALK, "ZLMP", "zlmp", "talk", (z["external_ip"], z["lan_addr"], z["listening_port"])),
    ]
    for path, proto, scheme, mode, (pub, lan, port) in cases:
        body = live_body("dev-" + mode, protocol_type=proto, vod_type="file", file="/f")
        a = api.post(path, body)
        assert a["code"] == 1000 and a["msg"] == "success", a
        t = body["url_token"]
        assert a["data"] == {"url": "%s://%s:%d/%s/dev-%s?token=%s" % (scheme, pub, port, mode, mode, t),
                             "inner_url": "%s://%s:%d/%s/dev-%s?token=%s" % (scheme, lan, port, mode, mode, t)}


def test_registration_without_urls_and_the_same_token_twice(relay, api):
    r = redis_or_skip()
    body = live_body(need_create_url=False, url_expire_seconds=77)
    assert api.post(LIVE, body) == {"code": 1000, "msg": "success", "data": NO_URLS}
    stored = json.loads(r.get("PAAS:URL:KORVA:" + body["url_token"]))
    assert stored["url_params"]["play_mode"] == "live" and stored["url_params"]["live"]["device_id"] == "cam1"
    assert 0 < r.ttl("PAAS:URL:KORVA:" + body["url_token"]) <= 77
    # Every refusal of the cache is 1006: already added, expired, badly signed.
    for b in (body, live_body(url_token=short_token(expire_in=-10)), live_body(url_token=short_token(key="x")),
              live_body(url_token="not-a-short-token")):
        assert api.post(LIVE, b) == {"code": 1006, "msg": "server internal error", "data": NO_URLS}
    log = relay.wait_log("[api] handleGetLiveURL saveToken failed cam1-1 invalid token", 3)
    assert "[api] saveToken AddToken failed, token already added" in log
    assert "[api] handleGetLiveURL saveToken failed cam1-1 token already added" in log


def test_a_registration_refused_by_select_writes_nothing(tmp_path, dev_agent, korva):
    from korva_procs import Redis
    private = Redis(tmp_path, extra=["--user", "nosel", "on", ">pw", "~*", "&*", "+@all", "-select"])
    try:
        agent = dev_agent()
        cfg = base_config(tmp_path, agent.sock)
        cfg["enable_url_short_token"] = True
        cfg["redis"] = {"ip": "127.0.0.1", "port": private.port, "username": "nosel", "password": "pw"}
        k = korva(cfg)
        k.wait_started()
        a = Api(cfg["http"]["listening_port"])
        body = live_body("nosel1")
        assert a.post(LIVE, body) == {"code": 1006, "msg": "server internal error", "data": NO_URLS}
        log = k.wait_log("[urlTokenRedisCache]add redis.SELECT failed NOPERM")
        assert "redis.SET failed" not in log
        assert redis.Redis(host="127.0.0.1", port=private.port).keys("PAAS:URL:KORVA:*") == []
        a.conn.close()
        assert k.stop() == 0
    finally:
        private.stop()


def test_routes_methods_and_keep_alive(relay, api):
    status, r, data = api.raw("/v1/paas/korva/nothing", {})
    assert (status, data) == (404, b"404 page not found\n")
    status, r, data = api.raw(LIVE, b"", method="GET")
    assert status == 405
    # All of the above went over one connection.
    assert api.post(DISCONNECT, {"channels": []}) == {"code": 1000, "msg": "success", "data": {"closed": 0}}


def test_a_waiting_viewer_is_woken_by_the_registration_and_plays(relay, api):
    src = relay.source()
    body = live_body("wake1", inner_addr=src.addr)
    waiting = lambda: val(scrape(relay.cfg["trace_port"]), "korva_short_token_lookups_waiting")  # noqa: E731
    wait_for(lambda: waiting() == 0, 15, "no lookup of an earlier test waiting")
    v = relay.viewer()
    v.handshake("live", "wake1", body["url_token"])
    # The lookup finds nothing in Redis, then waits (up to 10 s) for a registration on this
    # node: register once it waits.
    wait_for(lambda: waiting() == 1, 10, "the lookup waiting")
    assert api.post(LIVE, body)["code"] == 1000
    first = v.until(FRAME)
    assert first[0][0] == HANDSHAKE_RES
    v.close()
    log = relay.wait_log("wake1 wait over, retry get from memory cache")
    assert log.index("wake1 need to wait") < log.index("[api] handleGetLiveURL wake1-1 success")


def test_disconnect_by_channel_and_user(relay, api):
    src = relay.source()

    def viewer(channel, user):
        body = live_body("dis1", channel_id=channel, user_id=user, inner_addr=src.addr)
        assert api.post(LIVE, body)["code"] == 1000
        v = relay.viewer()
        v.handshake("live", "dis1", body["url_token"])
        v.until(FRAME)
        return v

    a, b, other = viewer(5, "ua"), viewer(5, "ub"), viewer(6, "ua")
    req = {"channels": [None, {"device_id": "dis1", "channel_id": 5, "user_id": "ua"}]}
    kicked = lambda: val(scrape(relay.cfg["trace_port"]), "korva_sessions_ended_total", reason="kicked")  # noqa: E731
    before = kicked()
    assert api.post(DISCONNECT, req) == {"code": 1000, "msg": "success", "data": {"closed": 1}}
    a.closed_within()
    assert b.until(FRAME) and other.until(FRAME)
    assert api.post(DISCONNECT, {"channels": [{"device_id": "dis1", "channel_id": 5, "user_id": ""}]})["data"] == {
        "closed": 1}
    b.closed_within()
    assert other.until(FRAME)
    other.close()
    # A kick is a stop reason of its own; the viewer that left by itself is the client's.
    wait_for(lambda: kicked() == before + 2, 15, "two sessions ended as kicked")
    log = relay.wait_log("[mqMsgHandlerVodDisconect] HandleVodDisconect dis1 5 \n")
    assert "[ZLMPConnManager]DisconnectConn deviceID dis1 channelID 5 steamID ua success" in log
    assert "[mqMsgHandlerVodDisconect] HandleVodDisconect dis1 5 ua\n" in log


def test_korva_api_tool_registers_and_plays(relay):
    src = relay.source()
    base = ["/usr/bin/python3", str(API_TOOL), "--url", "http://127.0.0.1:%d" % relay.api_port, "--key", KEY]
    out = subprocess.run(base + ["live-url", "tool1", "--inner", src.addr, "--channel", "2", "--print", "url"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    url = out.stdout.strip()
    assert url.startswith("zlmp://zlmp.example.net:%d/live/tool1?token=" % relay.port)
    token = url.split("token=")[1]
    TOKENS.append(token)
    v = relay.viewer()
    v.handshake("live", "tool1", token)
    assert v.until(FRAME)[0][0] == HANDSHAKE_RES
    out = subprocess.run(base + ["disconnect", "tool1", "--channel", "2"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and json.loads(out.stdout)["code"] == 1000, out
    v.closed_within()
    # A route by its name, as the README shows it; an unknown one is a usage error.
    body = json.dumps(live_body("tool2"))
    out = subprocess.run(base + ["call", "get_live_url", "--data", body], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and json.loads(out.stdout)["code"] == 1000, out
    out = subprocess.run(base + ["call", "get_nothing", "--data", "{}"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 2 and "unknown route 'get_nothing'" in out.stderr, out
    # A refused answer is printed and fails the command.
    out = subprocess.run(base[:-1] + ["wrong-key", "call", "disconnect", "--data", "{}"], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 1 and json.loads(out.stdout)["code"] == 2000


def test_logs_hold_no_token(relay):
    relay.korva.stop()  # every record flushed
    text = relay.log() + read(relay.tmp / "log" / "stack.log")
    assert TOKENS
    for t in TOKENS:
        assert t not in text
        sig = t.split(".")[-1]
        assert not sig or sig not in text  # not even a signature


# ---------------------------------------------------------------------------------------
# Start-up: plain HTTP or HTTPS by the address and the certificate, 501 without short
# tokens, and the end of the process when the listener cannot start.


def make_cert(tmp):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp / "api.key"),
                    "-out", str(tmp / "api.crt"), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    return str(tmp / "api.crt"), str(tmp / "api.key")


def start(tmp, dev_agent, korva, http_cfg, **top):
    agent = dev_agent()
    cfg = base_config(tmp, agent.sock)
    cfg["http"].update(http_cfg)
    cfg.update(top)
    k = korva(cfg)
    return k, cfg


def test_plain_on_loopback_with_a_certificate_and_501_without_short_tokens(tmp_path, dev_agent, korva):
    cert, key = make_cert(tmp_path)
    k, cfg = start(tmp_path, dev_agent, korva, {"cert_path": cert, "key_path": key})
    k.wait_started()
    port = cfg["http"]["listening_port"]
    wait_for(lambda: api_port_open(port), what="API listener")
    a = Api(port)
    for path in (LIVE, VOD, DOWNLOAD, TALK):
        status, r, data = a.raw(path, live_body())
        assert (status, data) == (501, b""), path
    assert a.post(DISCONNECT, {"channels": [{"device_id": "x", "channel_id": 1, "user_id": ""}]})["code"] == 1000
    no_header = b'{"code":2000,"msg":"invalid token: no authorization header","data":null}\n'
    assert a.raw(LIVE, live_body(), auth=None)[2] == no_header  # the bearer check comes first
    stack = wait_for(lambda: (lambda s: s if "http server 127.0.0.1:%d started" % port in s else None)(k.stack_log))
    assert "API service started successfully" in stack
    assert "starHttpsServer" not in stack


def test_https_on_another_address(tmp_path, dev_agent, korva):
    redis_or_skip()
    cert, key = make_cert(tmp_path)
    k, cfg = start(tmp_path, dev_agent, korva, {"lan_addr": "localhost", "cert_path": cert, "key_path": key},
                   enable_url_short_token=True)
    k.wait_started()
    port = cfg["http"]["listening_port"]
    wait_for(lambda: api_port_open(port), what="API listener")
    a = Api(port, host="localhost", cafile=cert)
    b = live_body()
    assert a.post(LIVE, b)["code"] == 1000
    assert a.post(LIVE, b)["code"] == 1006  # and keep-alive over TLS
    # No plain HTTP there.
    p = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        p.request("POST", LIVE, body=b"{}")
        p.getresponse().read()
    stack = wait_for(lambda: (lambda s: s if "starHttpsServer server localhost:%d started" % port in s else None)(
        k.stack_log))
    assert "starHttpsServer started successfully" in stack
    assert k.stop() == 0
    assert "starHttpsServer CertPath %s KeyPath %s\n" % (cert, key) in k.stdout


def test_listener_and_certificate_failures_end_the_process(tmp_path, dev_agent, korva):
    cert, key = make_cert(tmp_path)
    busy = __import__("socket").socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    used = busy.getsockname()[1]
    cases = [
        ({"listening_port": used}, "listen tcp 127.0.0.1:%d: bind: " % used),
        ({"lan_addr": "localhost", "listening_port": used, "cert_path": cert, "key_path": key},
         "starHttpsServer tls.Listen failed, listen tcp localhost:%d: bind: " % used),
        ({"lan_addr": "localhost", "cert_path": cert, "key_path": str(tmp_path / "missing.key")},
         "starHttpsServer certloader.LoadFromPemFile open %s" % (tmp_path / "missing.key")),
    ]
    try:
        for http_cfg, text in cases:
            k, cfg = start(tmp_path, dev_agent, korva, http_cfg)
            assert k.finish(30) == 1
            assert text in k.stack_log, k.stack_log
    finally:
        busy.close()


def test_connections_beyond_http_max_connections_are_closed_at_their_accept(tmp_path, dev_agent, korva):
    k, cfg = start(tmp_path, dev_agent, korva, {"max_connections": 3})
    k.wait_started()
    port = cfg["http"]["listening_port"]
    held = [Api(port) for _ in range(3)]
    for a in held:
        assert a.post(DISCONNECT, {"channels": []})["code"] == 1000  # kept alive, each
    for _ in range(3):
        extra = Api(port)
        with pytest.raises((ConnectionError, http.client.HTTPException, OSError)):
            extra.post(DISCONNECT, {"channels": []})
        extra.conn.close()
    held.pop().conn.close()

    def served():
        try:
            return Api(port).post(DISCONNECT, {"channels": []})["code"] == 1000
        except (ConnectionError, http.client.HTTPException, OSError):
            return False  # the closed one's place is not free yet
    wait_for(served, 30, "a place again once one closed")
    assert k.stop() == 0
    log = read(tmp_path / "log" / "korva.log")
    assert "[api]accept *.*.0.1:" in log and "refused, too many connections (limit 3;" in log
