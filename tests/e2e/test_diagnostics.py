"""The diagnostics listener's answers, byte for byte where they are fixed: every path and
method it knows and does not know, each answer the connection's last."""
import json
import socket

import pytest

from conftest import DevAgent, Korva, base_config, free_port, wait_for, write_config
from korva_procs import port_open

INDEX = ("korva diagnostics\n/metrics       Prometheus metrics\n/debug/vars    process figures as JSON\n"
         "/debug/status  /proc/self/status\n/healthz       alive\n/readyz        ready to take viewers (503 and why, "
         "if not)\n/streams       the live streams, their viewers, bytes and drops (JSON)\n")
NOT_FOUND = "404 page not found\n"


def exchange(port, request):
    """Sends `request` and reads until the server closes: status, headers, body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    assert int(headers["content-length"]) == len(body), data
    return lines[0], headers, body.decode()


@pytest.fixture(scope="module")
def listener(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("diagnostics")
    agent = DevAgent(tmp)
    cfg = base_config(tmp, agent.sock)
    cfg["trace_port"] = free_port()
    write_config(tmp / "korva.yaml", cfg)
    k = Korva(tmp / "korva.yaml", cfg["log"]["path"])
    try:
        k.wait_started()
        wait_for(lambda: port_open(cfg["trace_port"]), what="diagnostics listener")
        yield k, cfg["trace_port"]
    finally:
        k.stop()
        agent.stop()


# (request line, status line, content type or None, body or None when it varies)
CASES = [
    ("GET / HTTP/1.1", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", INDEX),
    ("GET /debug HTTP/1.1", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", INDEX),
    ("GET /debug/ HTTP/1.1", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", INDEX),
    ("GET /debug/vars HTTP/1.1", "HTTP/1.1 200 OK", "application/json", None),
    ("GET /debug/status HTTP/1.1", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", None),
    ("GET /metrics HTTP/1.1", "HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", None),
    ("GET /healthz HTTP/1.1", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", "ok\n"),
    ("GET /streams HTTP/1.1", "HTTP/1.1 200 OK", "application/json", '{"streams":[]}\n'),
    # paths are matched as written: no query, no other spelling
    ("GET /metrics?x=1 HTTP/1.1", "HTTP/1.1 404 Not Found", None, NOT_FOUND),
    ("GET //metrics HTTP/1.1", "HTTP/1.1 404 Not Found", None, NOT_FOUND),
    ("GET /debug/vars/ HTTP/1.1", "HTTP/1.1 404 Not Found", None, NOT_FOUND),
    ("GET /nothing HTTP/1.1", "HTTP/1.1 404 Not Found", None, NOT_FOUND),
    # any other method, on any path
    ("POST /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", None, "method not allowed\n"),
    ("HEAD / HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", None, "method not allowed\n"),
    ("DELETE /nothing HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", None, "method not allowed\n"),
    ("GET /debug/vars HTTP/1.0", "HTTP/1.0 200 OK", "application/json", None),
]


@pytest.mark.parametrize("line,status,ctype,body", CASES, ids=[c[0] for c in CASES])
def test_diagnostics_answers(listener, line, status, ctype, body):
    k, port = listener
    # The client asks to keep the connection; the answer is its last all the same.
    got_status, headers, got_body = exchange(port, line + "\r\nHost: x\r\nConnection: keep-alive\r\n"
                                             "Content-Length: 0\r\n\r\n")
    assert got_status == status
    assert headers.get("content-type") == ctype
    if line.endswith("HTTP/1.1"):
        assert headers["connection"] == "close"
    else:
        assert "connection" not in headers
    if body is not None:
        assert got_body == body
    path = line.split()[1]
    if path == "/debug/vars":
        assert json.loads(got_body)["pid"] == k.proc.pid
    if path == "/debug/status":
        assert "\nPid:\t%d\n" % k.proc.pid in got_body


def get(port, path):
    status, headers, body = exchange(port, "GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path)
    return int(status.split()[1]), body


def test_ready_streams_and_the_drain(tmp_path):
    """/readyz names what keeps the node from taking viewers (here the agent, until it
    answers); /streams counts a live stream's viewers; SIGUSR2 drains: no new viewer, not
    ready, and the viewer playing plays on until SIGTERM."""
    import signal

    import korva_procs
    from conftest import BIN
    from test_faults import Viewer, play_token

    agent = DevAgent(tmp_path)
    cfg = base_config(tmp_path, agent.sock)
    cfg["trace_port"] = free_port()
    write_config(tmp_path / "korva.yaml", cfg)
    k = Korva(tmp_path / "korva.yaml", cfg["log"]["path"], cfg=cfg)
    src = korva_procs.Source(BIN, "--fps", 10, "--gop", 10, "--bitrate", 200000)
    http_agent = None
    try:
        k.wait_started()
        tp, zport = cfg["trace_port"], cfg["zlmp_service"]["listening_port"]
        # Nothing answers on the agent's port yet: not ready, and why.
        code, body = wait_for(lambda: (lambda r: r if r[0] == 503 else None)(get(tp, "/readyz")), 30, "not ready")
        assert body == "agent: the last registration failed\n", body
        (tmp_path / "http").mkdir()
        http_agent = DevAgent(tmp_path / "http", "--http", "127.0.0.1:%d" % cfg["agent_api_service"]["listening_port"],
                              "--jwt-key", "test-secret")
        wait_for(lambda: get(tp, "/readyz") == (200, "ready\n"), 30, "ready once the agent answers")

        v = Viewer(zport)
        v.handshake("streamcam", play_token(src, "streamcam"))
        assert v.read_until(lambda v: v.frames > 0, 30)
        # The session counts what it sent once the write is done: a frame can reach the
        # viewer before that.
        streams = wait_for(lambda: (lambda j: j["streams"] if j["streams"] and j["streams"][0]["bytes"] > 0 else None)(
            json.loads(get(tp, "/streams")[1])), 30, "the stream listed with what it sent")
        assert [(s["stream"], s["viewers"]) for s in streams] == [("streamcam-1-0", 1)]
        assert streams[0]["bytes"] > 0 and streams[0]["frames"] > 0

        k.proc.send_signal(signal.SIGUSR2)
        wait_for(lambda: get(tp, "/readyz") == (503, "draining: no new viewers are accepted\n"), 30, "draining")
        wait_for(lambda: not port_open(zport), 30, "the ZLMP listener closed")
        frames = v.frames
        assert v.read_until(lambda v: v.frames > frames + 5, 30)  # plays on
        assert get(tp, "/healthz") == (200, "ok\n")
        v.close()
        assert k.stop() == 0
        assert "Got signal: user defined signal 2, draining" in k.stack_log
    finally:
        if k.proc.poll() is None:
            k.proc.kill()
        src.stop()
        agent.stop()
        if http_agent:
            http_agent.stop()
