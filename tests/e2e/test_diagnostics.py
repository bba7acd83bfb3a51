"""The diagnostics listener's answers, byte for byte where they are fixed: every path and
method it knows and does not know, each answer the connection's last."""
import json
import socket

import pytest

from conftest import DevAgent, Korva, base_config, free_port, wait_for, write_config
from korva_procs import port_open

INDEX = ("korva diagnostics\n/metrics       Prometheus metrics\n/debug/vars    process figures as JSON\n"
         "/debug/status  /proc/self/status\n")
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
