"""Operations: the systemd unit (systemd-analyze verify), the readiness notices korva sends
to systemd's notify socket, the Debian packages that scripts/package makes (unpacked with
dpkg-deb into a temporary root, the daemon started from there against the dev agent), and
the Grafana dashboard's expressions against the metrics korva exports."""
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

import pytest
import yaml

from conftest import BUILD, KORVA, ROOT, DevAgent, Korva, base_config, free_port, read, wait_for, write_config

UNIT = ROOT / "packaging" / "korva.service"
DASHBOARD = ROOT / "packaging" / "grafana-korva.json"


def unit_settings():
    out = {}
    for line in UNIT.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="no systemd-analyze")
def test_unit_verifies(tmp_path):
    s = unit_settings()
    assert s["Type"] == "notify" and s["User"] == "korva" and s["ProtectSystem"] == "strict"
    assert "/var/log/korva" in s["ReadWritePaths"].split() and s["LogsDirectory"] == "korva"
    assert int(s["LimitNOFILE"]) >= 200000  # the capacity table's viewers, a descriptor each
    assert s["ExecStart"] == "/usr/bin/korva -c /etc/korva/config.yaml"
    # verify checks that ExecStart is an executable: the built binary stands in for the
    # installed one (no running systemd is needed).
    copy = tmp_path / "korva.service"
    copy.write_text(UNIT.read_text().replace("ExecStart=/usr/bin/korva", "ExecStart=%s" % KORVA))
    r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr == "" and r.stdout == "", r.stderr
    # and it does speak up about a broken one
    copy.write_text(copy.read_text().replace("Type=notify", "Type=notfy"))
    r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    assert "Failed to parse service type" in r.stderr


def test_ready_once_started_and_stopping_on_sigterm(tmp_path, dev_agent, korva):
    """Type=notify: READY=1 only after "service Start success", STOPPING=1 after SIGTERM,
    on the datagram socket named by NOTIFY_SOCKET, as systemd would receive them."""
    path = str(tmp_path / "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(60)  # an ASan korva on a busy host can take a while to start
    try:
        agent = dev_agent()
        k = korva(base_config(tmp_path, agent.sock), env={"NOTIFY_SOCKET": path})
        msg = sock.recv(4096).decode()
        assert msg == "READY=1"
        assert "service Start success" in k.stack_log
        k.proc.send_signal(signal.SIGTERM)
        msg = sock.recv(4096).decode()
        assert msg == "STOPPING=1"
        assert k.finish() == 0
        assert "Got signal: terminated" in k.stack_log
    finally:
        sock.close()


def test_packages_unpack_and_the_daemon_runs_from_them(tmp_path):
    out = tmp_path / "debs"
    r = subprocess.run([str(ROOT / "scripts" / "package"), "--no-build", "--quick", "--build-dir", str(BUILD),
                        "--out", str(out)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    debs = {p.name.split("_")[0]: p for p in out.glob("*.deb")}
    assert set(debs) == {"korva", "korva-tools"}
    info = subprocess.run(["dpkg-deb", "-I", str(debs["korva"])], capture_output=True, text=True).stdout
    assert "adduser" in info and "conffiles" in info and "postinst" in info
    conffiles = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(debs["korva"])], capture_output=True).stdout
    assert b"/etc/korva/config.yaml" in conffiles
    root = tmp_path / "root"
    for deb in debs.values():
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    for f in ("usr/bin/korva", "etc/korva/config.yaml", "lib/systemd/system/korva.service", "usr/bin/zlmp-play",
              "usr/bin/zlmp-source", "usr/bin/korva-dev-agent", "usr/bin/korva-api", "usr/bin/korva-config-center",
              "usr/share/korva/web-viewer/index.html", "usr/share/korva/grafana-korva.json"):
        assert (root / f).exists(), f
    assert (root / "var/log/korva").is_dir()
    assert (root / "lib/systemd/system/korva.service").read_text() == UNIT.read_text()

    # The packaged configuration is config/local.yaml with the installed paths.
    cfg = yaml.safe_load((root / "etc/korva/config.yaml").read_text())
    local = yaml.safe_load((ROOT / "config/local.yaml").read_text())
    assert cfg["log"]["path"] == "/var/log/korva" and cfg["apollo"]["cache_dir"] == "/var/lib/korva/apollo"
    assert cfg["quib_agent"]["sock"].startswith("/run/korva/")
    for key in ("zlmp_service", "http", "jwt", "wsserver", "trace_port"):
        assert cfg[key] == local[key], key

    # Run it from the root: the packaged dev agent, the packaged korva with the packaged
    # configuration moved to this run's ports and directories, the packaged viewer.
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    cfg["log"]["path"] = str(log_dir)
    cfg["quib_agent"]["sock"] = str(tmp_path / "agent.sock")
    cfg["zlmp_service"]["listening_port"] = free_port()
    cfg["http"]["listening_port"] = free_port()
    cfg["trace_port"] = free_port()
    cfg["agent_api_service"]["listening_port"] = free_port()
    write_config(tmp_path / "korva.yaml", cfg)
    agent = subprocess.Popen(["/usr/bin/python3", str(root / "usr/bin/korva-dev-agent"), "--sock",
                              cfg["quib_agent"]["sock"]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    source = subprocess.Popen([str(root / "usr/bin/zlmp-source"), "--listen", "127.0.0.1:0", "--no-stdin"],
                              stdout=subprocess.PIPE, text=True)
    k = None
    try:
        wait_for(lambda: os.path.exists(cfg["quib_agent"]["sock"]), what="packaged dev agent")
        camera = source.stdout.readline().split()[1]
        k = subprocess.Popen([str(root / "usr/bin/korva"), "-c", str(tmp_path / "korva.yaml")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for(lambda: "service Start success" in read(log_dir / "stack.log") or k.poll() is not None, 60,
                 what="packaged korva start")
        assert k.poll() is None, read(log_dir / "stack.log")
        secret = "korva-demo-secret"  # jwt.secret of config/local.yaml, decrypted by the agent
        play = subprocess.run([str(root / "usr/bin/zlmp-play"), "zlmp://127.0.0.1:%d/live/cam1" %
                               cfg["zlmp_service"]["listening_port"], "--make-token", "--key", secret, "--inner", camera,
                               "--duration", "2", "--json", "-q"], capture_output=True, text=True, timeout=60)
        out = json.loads(play.stdout)
        assert out["handshakes"] == 1 and out["aggregate"]["all"]["frames"] > 0, play.stderr
        text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % cfg["trace_port"], timeout=10).read().decode()
        assert 'korva_sessions_started_total{mode="live",transport="zlmp"} 1' in text
    finally:
        for p in (k, source, agent):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    assert k.returncode == 0


def dashboard_expressions():
    d = json.loads(DASHBOARD.read_text())
    exprs = [t["expr"] for p in d["panels"] for t in p.get("targets", [])]
    exprs += [v["query"]["query"] if isinstance(v.get("query"), dict) else v["query"]
              for v in d["templating"]["list"] if v["type"] == "query"]
    return d, exprs


PROMQL_WORDS = {"sum", "by", "rate", "irate", "increase", "histogram_quantile", "label_values", "without", "avg",
                "max", "min", "le", "instance", "mode", "transport", "reason", "kind", "result", "route", "code",
                "refused", "accepted", "bool", "on", "ignoring"}


def test_dashboard_expressions_name_exported_metrics(tmp_path, dev_agent, korva):
    """Every metric name in the dashboard's expressions is one korva's /metrics lists (a
    histogram's _bucket, _sum and _count included), and every label it filters or groups
    by is one that metric carries."""
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["trace_port"] = free_port()
    k = korva(cfg)
    k.wait_started()
    from prometheus_client.parser import text_string_to_metric_families
    text = wait_for(lambda: urllib.request.urlopen("http://127.0.0.1:%d/metrics" % cfg["trace_port"],
                                                   timeout=5).read().decode(), what="metrics")
    labels = {}
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            labels.setdefault(s.name, set()).update(s.labels)
    d, exprs = dashboard_expressions()
    assert len(exprs) >= 10
    titles = " ".join(p["title"].lower() for p in d["panels"])
    for topic in ("viewers", "throughput", "dropped", "set-up", "token"):
        assert topic in titles, topic
    used = set()
    for e in exprs:
        plain = re.sub(r'"[^"]*"', '""', e)  # label values and regexes
        plain = re.sub(r"\[[^\]]*\]", "", plain)  # range selectors
        for name in re.findall(r"[a-zA-Z_:][a-zA-Z0-9_:]*", plain):
            if name in PROMQL_WORDS or name.startswith("$") or name.isdigit():
                continue
            assert name in labels, "%s in %s is not exported" % (name, e)
            used.add(name)
        for metric, selector in re.findall(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{([^}]*)\}", e):
            for label in re.findall(r"([a-zA-Z_]+)\s*=~?", selector):
                assert label == "instance" or label in labels[metric], (metric, label)
        for group in re.findall(r"by \(([^)]*)\)", e):
            for label in [g.strip() for g in group.split(",")]:
                assert label == "le" or any(label in labels[n] for n in used), (label, e)
    assert {"korva_sessions_open", "korva_viewer_bytes_total", "korva_viewer_frames_dropped_total",
            "korva_sessions_started_total", "korva_token_checks_total"} <= used
    k.stop()
