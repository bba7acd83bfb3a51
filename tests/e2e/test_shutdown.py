"""SIGTERM while korva registers, reports usage and relays sessions of every mode: it stops
accepting, closes the viewers, sends each session's end report (within its limit), stops its
threads and exits 0. Repeated against an agent that answers at once, late, and not in time."""
import json
import signal
import threading
import time

import jwt
import pytest

from conftest import DevAgent, Korva, base_config, read, stop_process, wait_for, write_config
from test_ws_server import WsViewer, make_cert
from test_zlmp_server import FRAME, HANDSHAKE_RES, KEY, KORVA, SOURCE, Source, Viewer

pytestmark = pytest.mark.skipif(not (SOURCE.exists() and KORVA.exists()), reason="korva or zlmp-source not built")

END_REPORTS_LIMIT = 5  # seconds korva gives the end reports at shutdown
STUCK = 60  # seconds the agent takes to answer in the last round

# One session of each mode; a vod and a download viewer that stop reading after their first
# frame, so that korva's writes to them are pending when the signal comes.
SESSIONS = [("live", "sd-live", False), ("vod", "sd-vod", True), ("download", "sd-down", True),
            ("talk", "sd-talk", False)]


class Node:
    """What the viewers need of a relay: its port and the lists they add to."""

    def __init__(self, port):
        self.port = port
        self.client_ports = []
        self.tokens = []


def token(src, device, mode):
    c = {"device_id": device, "channel_id": 1, "user_id": "u-" + device, "access_mode": "zlmp",
         "inner_addr": src.addr, "tenant_id": "t1", "expire_time": int(time.time()) + 600}
    if mode == "live":
        c["stream_type"] = 0
    if mode in ("vod", "download"):
        c.update({"type": "file", "file": "/rec/a.zav", "start_pos": 0})
    return jwt.encode(c, KEY, algorithm="HS256")


def reports(path):
    out = []
    for line in read(path).splitlines():
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if r.get("path") == "/v1/media/data_usage/report":
            out.append(r["body"])
    return out


def one_round(tmp, src, agent_args):
    """The log of a round and the time from SIGTERM to korva's exit."""
    tmp.mkdir()
    requests = tmp / "requests.jsonl"
    cfg = base_config(tmp, str(tmp / "agent.sock"))
    cfg["enable_report_bandwidth"] = True
    # A live viewer over wss besides: the WebSocket server takes part in the shutdown too.
    cert, key = make_cert(tmp)
    cfg["wsserver"].update({"cert_path": cert, "key_path": key})
    agent = DevAgent(tmp, "--http", "127.0.0.1:%d" % cfg["agent_api_service"]["listening_port"], "--jwt-key", KEY,
                     "--requests", str(requests), *agent_args)
    write_config(tmp / "korva.yaml", cfg)
    k = Korva(tmp / "korva.yaml", cfg["log"]["path"], cfg=cfg)
    viewers = []
    try:
        k.wait_started()
        node = Node(cfg["zlmp_service"]["listening_port"])
        node.cert, node.ws_port = cert, cfg["wsserver"]["listening_port"]
        k.wait_stack_log("startTLSServer server 127.0.0.1:%d started" % node.ws_port)
        for mode, device, paused in SESSIONS:
            v = Viewer(node, rcvbuf=4096 if paused else None)
            v.handshake(mode, device, token(src, device, mode))
            viewers.append(v)
        wss = WsViewer(node, "/live/sd-wss?token=" + token(src, "sd-wss", "live"))
        wss.handshake()
        for (mode, _, _), v in zip(SESSIONS, viewers):
            v.until(HANDSHAKE_RES if mode == "talk" else FRAME)
        wss.until(FRAME)
        # The live viewer goes on reading; the others read nothing more.
        reading = threading.Thread(target=lambda: viewers[0].closed_within(60), daemon=True)
        reading.start()
        # Every session's start report has reached the agent; the end reports then cover at
        # least a second, or they would be left out as empty.
        wait_for(lambda: len(reports(requests)) >= len(SESSIONS) + 1, timeout=60, what="the start reports")
        time.sleep(1.2)

        t0 = time.monotonic()
        assert k.stop(signal.SIGTERM, timeout=60) == 0, k.stderr[-3000:]
        took = time.monotonic() - t0
        for v in viewers[1:]:
            assert v.closed_within() is not None
        assert wss.closed_within() is not None
        reading.join(5)

        stack = k.stack_log
        assert stack.index("Got signal: terminated") < stack.index("Exit...")
        log = read(tmp / "log" / "korva.log")
        assert "INFO main.cpp" in log and "Exit..." in log
        assert "[service]Stop viewers closed 5" in log
        assert "[ZLMPWsConnManager]CloseAll closed 1" in log

        got = reports(requests)
        for mode, device, _ in SESSIONS + [("live", "sd-wss", False)]:
            mine = [r["playType"] for r in got if r["deviceSn"] == device]
            assert mine == (["live,start", "live,end"] if mode == "live" else ["deviceVod", "deviceVod"]), (device, mine)
        return log, took
    finally:
        for v in viewers:
            v.close()
        if k.proc.poll() is None:
            k.proc.kill()
            k.proc.wait()
        agent.stop()


def test_sigterm_sends_every_end_report_and_exits_0(tmp_path):
    src = Source(tmp_path, "--fps", "25", "--gop", "25")
    try:
        log, _ = one_round(tmp_path / "prompt", src, [])
        assert "[service]Stop end reports sent" in log
        log, _ = one_round(tmp_path / "late", src, ["--http-delay", "1"])
        assert "[service]Stop end reports sent" in log
        # Answers long after the limit: the reports were received, korva gave them its whole
        # limit (not less) and left without waiting for the answers.
        log, took = one_round(tmp_path / "stuck", src, ["--http-delay", str(STUCK)])
        assert "[service]Stop end reports not all sent within 5 s" in log
        assert END_REPORTS_LIMIT <= took < STUCK, took
    finally:
        stop_process(src.proc)


def test_sighup_reopens_the_logs_and_the_user_signals_are_ignored(tmp_path, dev_agent, korva):
    """logrotate moves the files away and sends SIGHUP: korva writes on in new files; the user
    signals change nothing; SIGTERM still stops it cleanly."""
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    k = korva(cfg)
    k.wait_started()
    log_dir = tmp_path / "log"
    wait_for(lambda: (log_dir / "korva.log").exists(), 10, "the log file")
    first = (log_dir / "korva.log").resolve()
    rotated = tmp_path / "rotated"
    rotated.mkdir()
    first.rename(rotated / first.name)
    (log_dir / "stack.log").rename(rotated / "stack.log")
    for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
        k.proc.send_signal(sig)
    wait_for(lambda: "log files reopened (SIGHUP)" in read(log_dir / "korva.log"), 15, "the new log file")
    assert k.proc.poll() is None
    assert k.stop() == 0
    assert "log files reopened" not in read(rotated / first.name)
    assert "Exit..." in read(log_dir / "stack.log")  # the new stack.log
    assert "Exit..." not in read(rotated / "stack.log")
