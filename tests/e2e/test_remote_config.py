"""Remote mode end to end: the real korva against tools/korva-config-center (the
configuration center's HTTP interface) and tools/korva-dev-agent (decryption, registration),
playing from the real zlmp-source with tokens signed by PyJWT."""
import base64
import datetime
import json
import re
import os
import subprocess
import time

import jwt
import pytest

from conftest import (BIN, KORVA, ROOT, DevAgent, base_config, free_port, listening, read, stop_process, wait_for,
                      write_config)

CENTER = ROOT / "tools" / "korva-config-center" / "korva-config-center"
SOURCE = BIN / "zlmp-source"
PLAY = BIN / "zlmp-play"

pytestmark = pytest.mark.skipif(not (KORVA.exists() and SOURCE.exists() and PLAY.exists()),
                                reason="korva, zlmp-source or zlmp-play not built")

NAMESPACES = ["zlmp_service", "api_service", "websocket_service", "paas.jwt.stream", "global.jwt.interface"]


def enc(text):
    return "ENC(" + base64.b64encode(text.encode()).decode() + ")"


class Center:
    """korva-config-center on a loopback port, serving a YAML file of namespaces."""

    def __init__(self, tmp, namespaces, listen="127.0.0.1:0", hold=2):
        self.file = tmp / "center.yaml"
        write_config(self.file, namespaces)
        self.proc = subprocess.Popen(["/usr/bin/python3", str(CENTER), "--listen", listen, "--hold", str(hold),
                                      str(self.file)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addr = self.proc.stdout.readline().split()[1]
        self.control = self.proc.stdout.readline().split()[1]

    def set(self, ns, key, value):
        # The command-line form, as an operator would use it.
        out = subprocess.run(["/usr/bin/python3", str(CENTER), "set", "--control", self.control, ns, key, value],
                             capture_output=True, text=True, timeout=10)
        assert out.returncode == 0 and out.stdout.strip() == "ok", out.stdout + out.stderr

    def stop(self):
        stop_process(self.proc)


class Source:
    def __init__(self):
        self.proc = subprocess.Popen([str(SOURCE), "--listen", "127.0.0.1:0", "--no-stdin", "--fps", "25",
                                      "--gop", "25"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), line
        self.addr = line.split()[1]

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def peers(tmp_path):
    started = []

    def add(p):
        started.append(p)
        return p

    yield add
    for p in reversed(started):
        p.stop()


def namespaces(zlmp_port, stream_key, iface_key):
    return {
        "zlmp_service": {"listening_port": zlmp_port},
        "api_service": {"listening_port": free_port()},
        "websocket_service": {"listening_port": free_port(), "wan_addr": "198.51.100.20",
                              "key_password": enc("unused")},
        "paas.jwt.stream": {"paas.jwt.stream.secret.current": enc(stream_key),
                            "paas.jwt.stream.secret.old": "stream-key-old"},
        "global.jwt.interface": {"global.jwt.interface.secret.current": iface_key},
    }


def remote_config(tmp_path, agent_sock, center_addr, cache_dir=None):
    cfg = base_config(tmp_path, agent_sock)
    cfg["configuration_center"] = "apollo"
    cfg["jwt"] = {"secret": "not-used-in-remote-mode"}
    cache = cache_dir
    if cache is None:
        cache = tmp_path / "apollo"
        os.makedirs(cache, exist_ok=True)
    cfg["apollo"] = {"app_id": "korva", "cluster": "default", "namespaces": NAMESPACES + ["application"],
                     "cache_dir": str(cache), "meta_addr": center_addr}  # no scheme: http:// is put in front
    return cfg


def token(key, inner, device="cam1"):
    claims = {"device_id": device, "channel_id": 1, "user_id": "u1", "access_mode": "zlmp", "inner_addr": inner,
              "tenant_id": "t1", "expire_time": int(time.time()) + 600, "stream_type": 0}
    return jwt.encode(claims, key, algorithm="HS256")


def plays(port, key, inner):
    """True when a viewer with a token signed with `key` gets a frame through korva (it leaves
    at its first frame; a refused token ends the connection before any)."""
    out = subprocess.run([str(PLAY), "zlmp://127.0.0.1:%d/live/cam1" % port, "--token", token(key, inner),
                          "--first-frame-only", "--handshake-timeout", "30", "--duration", "60", "--json", "-q"],
                         capture_output=True, text=True, timeout=120)
    try:
        res = json.loads(out.stdout)
    except ValueError:
        return False
    return res.get("handshakes") == 1 and res["aggregate"]["all"]["frames"] > 0


def registrations(path):
    out = []
    for line in read(path).splitlines():
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if r.get("path") == "/v1/service/korva/register":
            out.append(r)
    return out


def test_remote_mode_follows_the_center(tmp_path, peers, korva):
    agent_http = free_port()
    requests = tmp_path / "agent-requests.jsonl"
    agent = peers(DevAgent(tmp_path, "--http", "127.0.0.1:%d" % agent_http, "--jwt-key", "iface-key-1",
                           "--requests", str(requests)))
    source = peers(Source())
    zlmp_port = free_port()
    served = namespaces(zlmp_port, "stream-key-1", "iface-key-1")
    center = peers(Center(tmp_path, served))
    cfg = remote_config(tmp_path, agent.sock, center.addr)
    cfg["agent_api_service"]["listening_port"] = agent_http
    cfg["log"]["level"] = 0  # debug records too: the check for secrets below covers them
    k = korva(cfg)
    k.wait_started()
    assert "LoadConfigFromApollo success" in k.stack_log
    # The listener takes the center's port, not the local file's.
    wait_for(lambda: zlmp_port in listening(k.proc.pid), what="the ZLMP listener")
    k.wait_log("[ZLMPServer]start success, started on 127.0.0.1:%d" % zlmp_port)
    assert plays(zlmp_port, "stream-key-1", source.addr)
    assert not plays(zlmp_port, "stream-key-2", source.addr)

    # A new play-stream key is used at once: a token signed with it plays within seconds.
    center.set("paas.jwt.stream", "paas.jwt.stream.secret.current", enc("stream-key-2"))
    wait_for(lambda: plays(zlmp_port, "stream-key-2", source.addr), timeout=60, step=0.2,
             what="the new play-stream key")
    assert plays(zlmp_port, "stream-key-old", source.addr)  # the old key still checks

    # A changed port shows in the next registration (the listener stays where it is); the
    # interface key changes too, but tokens sent to the agent keep the key it knows for ten
    # minutes, so the agent (checking with iface-key-1) still accepts them.
    new_port = free_port()
    center.set("zlmp_service", "listening_port", str(new_port))
    center.set("global.jwt.interface", "global.jwt.interface.secret.current", "iface-key-2")
    wait_for(lambda: any(r["body"]["zlmp_tcp_port"] == str(new_port) for r in registrations(requests)), timeout=60,
             what="a registration with the new port")
    regs = registrations(requests)
    assert all(r["auth"] == "ok" for r in regs), [r["auth"] for r in regs]
    last = regs[-1]["body"]
    assert last["wss_tcp_port"] == str(served["websocket_service"]["listening_port"])
    assert last["local_http_port"] == str(served["api_service"]["listening_port"])
    assert last["service_ip"] == "198.51.100.20"
    claims = regs[-1]["claims"]
    iat = datetime.datetime.fromisoformat(claims["zlsIat"])
    assert datetime.datetime.fromisoformat(claims["zlsExp"]) - iat == datetime.timedelta(seconds=60)

    assert k.stop() == 0
    log = k.log
    assert "[ApolloClient] handleEvent: {Namespace:paas.jwt.stream NotificationID:" in log
    assert re.search(r"INFO apollo_client\.cpp:\d+: \[ApolloClient\] handleEvent namespace paas\.jwt\.stream "
                     r"release \S+ applied\n", log)
    assert "[config] handleLoadNamespaces application handler does not exists" in log
    for secret in ("stream-key-1", "stream-key-2", "iface-key-2"):
        assert secret not in log
    backup = json.loads(read(tmp_path / "apollo" / ".korva_default"))
    assert backup["namespaces"]["zlmp_service"]["configurations"]["listening_port"] == str(new_port)
    assert oct(os.stat(tmp_path / "apollo" / ".korva_default").st_mode & 0o777) == oct(0o600 & ~_umask())


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


def test_remote_mode_starts_from_the_backup_when_the_center_is_down(tmp_path, peers, korva):
    agent = peers(DevAgent(tmp_path))
    source = peers(Source())
    zlmp_port = free_port()
    center = peers(Center(tmp_path, namespaces(zlmp_port, "stream-key-1", "iface-key-1")))
    cfg = remote_config(tmp_path, agent.sock, center.addr)
    k = korva(cfg)
    k.wait_started()
    center.set("paas.jwt.stream", "paas.jwt.stream.secret.current", enc("stream-key-3"))
    wait_for(lambda: "stream-key-3" not in read(tmp_path / "apollo" / ".korva_default") and
             enc("stream-key-3") in read(tmp_path / "apollo" / ".korva_default"), what="backup with the new key")
    assert k.stop() == 0
    center.stop()

    cfg["log"]["path"] = str(tmp_path / "log2")  # this run's records only
    os.makedirs(cfg["log"]["path"])
    k = korva(cfg)
    k.wait_started()
    wait_for(lambda: zlmp_port in listening(k.proc.pid), what="the ZLMP listener")
    assert plays(zlmp_port, "stream-key-3", source.addr)
    log = k.wait_log("[ApolloClient] start namespace paas.jwt.stream from the backup file %s" % (
        tmp_path / "apollo" / ".korva_default"))
    assert "WARN apollo_client.cpp" in log
    assert k.stop() == 0


def test_remote_start_failures(tmp_path, peers, korva):
    agent = peers(DevAgent(tmp_path))
    good = namespaces(free_port(), "k", "i")
    bad_port = dict(good, zlmp_service={"listening_port": "18554x"})
    center = peers(Center(tmp_path, bad_port))
    missing = tmp_path / "no-such-dir"
    cases = [
        # (center address, cache dir, text after "load config faild, ")
        (center.addr, missing, "open %s/.korva_default: No such file or directory" % missing),
        (center.addr, None, 'strconv.Atoi: parsing "18554x": invalid syntax'),
        ("127.0.0.1:%d" % free_port(), tmp_path / "empty", "load namespace zlmp_service: GET "),
    ]
    os.makedirs(tmp_path / "empty", exist_ok=True)
    for addr, cache, text in cases:
        cfg = remote_config(tmp_path, agent.sock, addr, cache_dir=cache)
        k = korva(cfg)
        assert k.finish() == 1
        assert "load config faild, " + text in k.stack_log, k.stack_log
        assert "LoadConfigFromApollo success" not in k.stack_log
