"""Registration of the korva process with the dev agent's HTTP API, and the dev agent's HTTP half."""
import datetime
import json
import os
import subprocess
import urllib.error
import urllib.request

import jwt
import pytest

from conftest import DEV_AGENT, KORVA, base_config, free_port, read, scrape, val, wait_for, write_config

KEY = "test-secret"  # base_config's jwt.secret, decrypted


def requests_of(path):
    text = read(path)
    # Whole lines only: the agent may be writing the last one now.
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]


def rfc3339(s):
    return datetime.datetime.fromisoformat(s).timestamp()


def registers():
    try:
        return b"/v1/service/korva/register" in KORVA.read_bytes()
    except OSError:
        return False


@pytest.mark.skipif(not registers(), reason="the korva binary does not start the registration yet")
def test_korva_registers_every_five_seconds(tmp_path, dev_agent, korva):
    cfg = base_config(tmp_path, str(tmp_path / "agent.sock"))
    cfg["wsserver"]["ws_listening_port"] = free_port()
    port = cfg["agent_api_service"]["listening_port"]
    log = tmp_path / "requests.jsonl"
    dev_agent("--http", "127.0.0.1:%d" % port, "--jwt-key", KEY, "--requests", str(log))
    k = korva(cfg)
    k.wait_started()
    got = wait_for(lambda: (lambda r: r if len(r) >= 2 else None)(requests_of(log)), timeout=60,
                   what="two registrations")
    first, second = got[0], got[1]
    for r in (first, second):
        assert r["path"] == "/v1/service/korva/register" and r["method"] == "POST"
        assert r["auth"] == "ok", r["auth"]
        assert r["status"] == 200
        assert r["headers"]["Content-Type"] == "application/json"
        assert list(r["claims"]) == ["zlsExp", "zlsIat", "zlsIss"]
        assert rfc3339(r["claims"]["zlsExp"]) - rfc3339(r["claims"]["zlsIat"]) == 120
    # Every 5 s: never sooner; later only by the exchange itself (a margin for a busy host).
    assert 4.9 <= second["unix"] - first["unix"] < 5 + 3
    body = first["body"]
    assert list(body) == sorted(body)
    assert body == {
        "service_name": "KORVA",
        "service_id": body["service_id"],
        "service_ip": cfg["wsserver"]["wan_addr"],
        "idc_id": cfg["idc_id"],
        "local_http_ip": cfg["http"]["lan_addr"],
        "local_http_port": str(cfg["http"]["listening_port"]),
        "operator": cfg["isp_operator"],
        "payload": "0.00",
        "addr": cfg["wsserver"]["external_ip"],
        "lan_addr": cfg["wsserver"]["lan_addr"],
        "addr_type": "2",
        "zlmp_tcp_port": str(cfg["zlmp_service"]["listening_port"]),
        "wss_tcp_port": str(cfg["wsserver"]["listening_port"]),
        "ws_tcp_port": str(cfg["wsserver"]["ws_listening_port"]),
        "node_type": "1",
    }
    assert k.stop() == 0
    first_mac = [line for line in k.stderr.splitlines() if " mac " in line and line.split()[-1].count(":") == 5]
    assert first_mac and first_mac[0].split()[-1] == body["service_id"]


@pytest.mark.skipif(not registers(), reason="the korva binary does not start the registration yet")
def test_korva_retries_every_second_while_the_agent_is_down(tmp_path, dev_agent, korva):
    cfg = base_config(tmp_path, str(tmp_path / "agent.sock"))
    cfg["trace_port"] = free_port()
    port = cfg["agent_api_service"]["listening_port"]
    dev_agent()  # decrypt socket only: nothing listens on the HTTP port yet
    k = korva(cfg)
    k.wait_started()
    wait_for(lambda: val(scrape(cfg["trace_port"]), "korva_agent_registrations_total", result="failed") >= 3,
             timeout=60, what="three failed registrations")
    # Each failure is logged three times: by the loop, by doWrite and by the HTTP client.
    k.wait_log("[PayloadReporterV2]Start failed, ", 3)
    assert k.log.count("[PayloadReporterV2]doWrite RegisterService failed, ") >= 3
    assert k.log.count("[QuibAgentClientWrapper]doHttpRequest failed, url http://127.0.0.1:%d"
                       "/v1/service/korva/register, " % port) >= 3
    log = tmp_path / "requests.jsonl"
    http = subprocess.Popen(["/usr/bin/python3", str(DEV_AGENT), "--http", "127.0.0.1:%d" % port, "--jwt-key", KEY,
                             "--requests", str(log)], stderr=subprocess.DEVNULL)
    try:
        got = wait_for(lambda: (lambda r: r if len(r) >= 2 else None)(requests_of(log)), timeout=60,
                       what="registrations once the agent is up")
        assert [r["status"] for r in got[:2]] == [200, 200]
        assert 4.9 <= got[1]["unix"] - got[0]["unix"] < 5 + 3
    finally:
        http.terminate()
        http.wait(5)
    assert k.stop() == 0


def test_dev_agent_takes_its_settings_from_a_korva_config(tmp_path):
    """Both halves from a korva configuration: socket path, HTTP address and the decrypted key."""
    cfg = base_config(tmp_path, str(tmp_path / "agent.sock"))
    path = tmp_path / "korva.yaml"
    write_config(path, cfg)
    port = cfg["agent_api_service"]["listening_port"]
    log = tmp_path / "requests.jsonl"
    agent = subprocess.Popen(["/usr/bin/python3", str(DEV_AGENT), "--config", str(path), "--requests", str(log)],
                             stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(cfg["quib_agent"]["sock"]), what="decrypt socket")
        now = datetime.datetime.now().astimezone().replace(microsecond=0)

        def post(key, exp_in=120):
            claims = {"zlsExp": (now + datetime.timedelta(seconds=exp_in)).isoformat(), "zlsIat": now.isoformat(),
                      "zlsIss": "korva"}
            req = urllib.request.Request("http://127.0.0.1:%d/v1/media/data_usage/report" % port,
                                         data=b'{"deviceSn":"d"}', method="POST",
                                         headers={"Authorization": "Bearer " + jwt.encode(claims, key, "HS256"),
                                                  "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=5) as resp:
                    return resp.status, json.loads(resp.read())
            except urllib.error.HTTPError as e:
                return e.code, json.loads(e.read())

        status = wait_for(lambda: _try(post, KEY), what="HTTP API up")
        assert status == (200, {"code": 0, "msg": "ok"})
        assert post("other-key")[0] == 401
        assert post(KEY, exp_in=-5)[0] == 401  # zlsExp has passed
        got = requests_of(log)
        assert [r["auth"] for r in got] == ["ok", got[1]["auth"], "bad token: zlsExp has passed"]
        assert got[0]["body"] == {"deviceSn": "d"} and got[0]["claims"]["zlsIss"] == "korva"
        assert "Authorization" not in got[0]["headers"]  # the token itself is not written down
    finally:
        agent.terminate()
        agent.wait(5)


def _try(post, key):
    try:
        return post(key)
    except OSError:
        return None
