"""GET /metrics on the diagnostics listener after a scripted mix of sessions: a live viewer
through a short token registered over the API, a refused token, a viewer that stops reading
and loses frames to the drop policy, a vod playback, registrations and usage reports to the
dev agent. The text is read with prometheus_client's parser (Debian's
python3-prometheus-client), the viewers' side with zlmp-play's own counts."""
import json
import os
import subprocess
import threading
import time

import jwt
import pytest

from conftest import (BIN, KORVA, DevAgent, Korva, base_config, free_port, read, scrape, total, val, wait_for,
                      write_config)
from test_api import LIVE, Api, bearer, live_body, redis_or_skip
from test_zlmp_server import KEY, Source

PLAY = BIN / "zlmp-play"
REGISTER, REPORT = "/v1/service/korva/register", "/v1/media/data_usage/report"

pytestmark = pytest.mark.skipif(not (KORVA.exists() and PLAY.exists()), reason="korva or zlmp-play not built")


def play(url, *args, timeout=60):
    r = subprocess.run([str(PLAY), url, "--json", "-q", *map(str, args)], capture_output=True, text=True,
                       timeout=timeout)
    return json.loads(r.stdout), r


def play_token(src, device, mode="live"):
    c = {"device_id": device, "channel_id": 1, "user_id": "u1", "access_mode": "zlmp", "inner_addr": src.addr,
         "tenant_id": "t1", "expire_time": int(time.time()) + 600}
    if mode == "live":
        c["stream_type"] = 0
    else:
        c.update({"type": "file", "file": "/rec/a.zav", "start_pos": 0})
    return jwt.encode(c, KEY, algorithm="HS256")


def agent_requests(path, log):
    out = []
    for line in read(log).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return [r for r in out if r.get("path") == path and r.get("status", 200) == 200]


@pytest.fixture
def node(tmp_path):
    redis_or_skip()
    procs = []
    agent_port = free_port()
    requests = tmp_path / "requests.jsonl"
    agent = DevAgent(tmp_path, "--http", "127.0.0.1:%d" % agent_port, "--jwt-key", KEY, "--requests", str(requests))
    procs.append(agent)
    cfg = base_config(tmp_path, agent.sock)
    cfg.update({"enable_url_short_token": True, "enable_report_bandwidth": True, "trace_port": free_port()})
    cfg["agent_api_service"]["listening_port"] = agent_port
    cfg["wsserver"]["ws_listening_port"] = free_port()
    write_config(tmp_path / "korva.yaml", cfg)
    k = Korva(tmp_path / "korva.yaml", cfg["log"]["path"], cfg=cfg)
    procs.append(k)
    k.wait_started()
    k.cfg, k.requests, k.tmp = cfg, requests, tmp_path
    yield k
    for p in reversed(procs):
        p.stop()
    for s in getattr(k, "sources", []):
        s.stop()


def test_metrics_count_a_scripted_session_mix(node):
    tp, zport = node.cfg["trace_port"], node.cfg["zlmp_service"]["listening_port"]
    m0 = scrape(tp)
    for name in ("korva_sessions_open", "korva_pullers_open", "korva_viewer_bytes_total",
                 "korva_viewer_frames_dropped_total", "korva_sessions_ended_total"):
        assert total(m0, name) == 0, name
    live_src = Source(node.tmp, "--fps", "25", "--gop", "25", "--bitrate", "2000000")
    fast_src = Source(node.tmp, "--fps", "25", "--gop", "50", "--bitrate", "40000000")
    vod_password = "vod-media-pass"
    vod_src = Source(node.tmp, "--fps", "25", "--gop", "10", "--bitrate", "1000000", "--duration", "2",
                     "--password", vod_password)
    node.sources = [live_src, fast_src, vod_src]

    # The back end registers a live URL, and once more with a bearer token of another key.
    api = Api(node.cfg["http"]["listening_port"])
    body = live_body("mcam", inner_addr=live_src.addr)
    assert api.post(LIVE, body)["code"] == 1000
    assert api.post(LIVE, live_body("mcam"), auth="Bearer " + bearer(key="another-key"))["code"] == 2000

    # A refused play token.
    out, r = play("zlmp://127.0.0.1:%d/live/mcam?token=a.b.c" % zport, "--no-key", "--handshake-timeout", 3,
                  "--duration", 3)
    assert out["handshakes"] == 0, r.stderr

    # The live viewer through the short token; scraped while it plays.
    result = {}
    # Each live viewer is the only one of its stream, so no key-frame request shortens a group
    # of pictures: the frames missing are counted from the groups (not from the frames' timing,
    # which a busy host upsets).
    t = threading.Thread(target=lambda: result.update(live=play(
        "zlmp://127.0.0.1:%d/live/mcam?token=%s" % (zport, body["url_token"]), "--duration", 4, "--gaps", "gop",
        "--gop", 25)[0]))
    t.start()
    playing = wait_for(lambda: (lambda m: m if val(m, "korva_sessions_open", mode="live", transport="zlmp") == 1
                                else None)(scrape(tp)), what="the live session open")
    assert val(playing, "korva_pullers_open", mode="live") == 1
    fills = val(playing, "korva_viewer_queue_fill_bytes_count")
    assert fills >= 1 and val(playing, "korva_viewer_queue_fill_bytes_bucket", le="+Inf") == fills
    after = scrape(tp)  # this scrape sampled one open session: one more observation
    assert val(after, "korva_viewer_queue_fill_bytes_count") == fills + 1

    # A viewer that stops reading a 40 Mbit/s stream for 3 s, with a small receive buffer.
    slow, r = play("zlmp://127.0.0.1:%d/live/fastcam?token=%s" % (zport, play_token(fast_src, "fastcam")),
                   "--no-key", "--rcvbuf", 65536, "--stall-viewers", 1, "--stall-after", 0.5, "--stall-for", 3,
                   "--duration", 8, "--gaps", "gop", "--gop", 50)
    assert slow["handshakes"] == 1, r.stderr
    # A vod playback of 2 s of recording, which the inner server then ends.
    vod, r = play("zlmp://127.0.0.1:%d/vod/vcam?token=%s" % (zport, play_token(vod_src, "vcam", "vod")),
                  "--no-key", "--duration", 20)
    assert vod["handshakes"] == 1 and vod["per_viewer"][0]["end_reason"] != "", r.stderr
    t.join()
    assert result["live"]["handshakes"] == 1

    m = wait_for(lambda: (lambda m: m if total(m, "korva_sessions_open") == 0 and total(
        m, "korva_pullers_open") == 0 else None)(scrape(tp)), what="every session closed")
    assert val(m, "korva_sessions_started_total", mode="live", transport="zlmp") == 2
    assert val(m, "korva_sessions_started_total", mode="vod", transport="zlmp") == 1
    assert total(m, "korva_sessions_started_total") == 3
    # The two live viewers left by themselves. One that leaves while korva is writing to it
    # (the stalled one, its socket full) ends with that write failing: a failed send.
    left = val(m, "korva_sessions_ended_total", reason="client")
    assert left + val(m, "korva_sessions_ended_total", reason="send_failed") == 2 and left >= 1
    assert val(m, "korva_sessions_ended_total", reason="upstream") == 1
    assert total(m, "korva_sessions_ended_total") == 3
    assert val(m, "korva_token_checks_total", kind="short", result="accepted") == 1
    assert val(m, "korva_token_checks_total", kind="play", result="accepted") == 2
    assert val(m, "korva_token_checks_total", kind="play", result="refused") == 1
    assert val(m, "korva_token_checks_total", kind="short", result="refused") == 0
    assert val(m, "korva_api_requests_total", route=LIVE, code="1000") == 1
    assert val(m, "korva_api_requests_total", route=LIVE, code="2000") == 1
    assert total(m, "korva_api_requests_total") == 2
    assert val(m, "korva_short_token_cache_entries") == 1
    assert val(m, "korva_redis_round_trips_total", result="ok") >= 1
    assert val(m, "korva_redis_round_trips_total", result="failed") == 0

    # Bytes and frames: what the viewers got is what korva counts, but for what was on its
    # way to a viewer that hung up.
    views = [result["live"], slow, vod]
    got = lambda o, k: o["per_viewer"][0]["counts"][k]  # noqa: E731
    assert val(m, "korva_viewer_frames_total", mode="vod") == got(vod, "frames")
    # (the handshake answer goes to the viewer outside its queue)
    assert 0 < got(vod, "bytes") - val(m, "korva_viewer_bytes_total", mode="vod") < 2048
    live_frames = got(result["live"], "frames") + got(slow, "frames")
    assert val(m, "korva_viewer_frames_total", mode="live") >= live_frames
    assert val(m, "korva_viewer_bytes_total", mode="live") >= got(result["live"], "bytes") // 2
    # The drops are the slow viewer's only, and it saw them as gaps.
    assert got(slow, "gaps") > 0 and got(result["live"], "gaps") == 0 and got(vod, "gaps") == 0
    dropped = val(m, "korva_viewer_frames_dropped_total", mode="live")
    assert dropped >= got(slow, "gaps")
    assert val(m, "korva_viewer_frames_dropped_total", mode="vod") == 0
    assert all(v["handshakes"] == 1 for v in views)

    # Registrations and usage reports, as the agent received them.
    def agent_counts():
        m = scrape(tp)
        reg, rep = agent_requests(REGISTER, node.requests), agent_requests(REPORT, node.requests)
        ok = (val(m, "korva_agent_registrations_total", result="ok") == len(reg) >= 1 and
              val(m, "korva_usage_reports_total", result="ok") == len(rep) >= 3)
        return m if ok else None
    m = wait_for(agent_counts, timeout=60, what="the agent's requests counted")
    # The usage reports count the media sent, not the media password (6 bytes of header and
    # the password, in clear to a viewer without a key) that goes through the same queue.
    vod_reports = [r["body"] for r in agent_requests(REPORT, node.requests) if r["body"]["deviceSn"] == "vcam"]
    assert len(vod_reports) == 2
    assert sum(r["payload"] for r in vod_reports) == val(m, "korva_viewer_bytes_total", mode="vod") - 6 - len(
        vod_password)
    assert val(m, "korva_agent_registrations_total", result="failed") == 0

    # The process figures, beside what /proc says.
    pid = node.proc.pid
    assert val(m, "process_threads") == int([line.split()[1] for line in open("/proc/%d/status" % pid)
                                             if line.startswith("Threads:")][0])
    assert abs(val(m, "process_open_fds") - len(os.listdir("/proc/%d/fd" % pid))) <= 4
    assert val(m, "process_resident_memory_bytes") > 1e6 and val(m, "process_cpu_seconds_total") > 0
    assert val(m, "process_max_fds") > 0
