"""Start-up, stop and configuration of the korva process."""
import os
import re
import datetime
import signal
import socket
import subprocess

import pytest

from conftest import KORVA, Korva, base_config, read, wait_for, write_config


def test_start_and_sigterm(tmp_path, dev_agent, korva):
    agent = dev_agent()
    k = korva(base_config(tmp_path, agent.sock))
    k.wait_started()
    assert k.stop(signal.SIGTERM) == 0
    # Before the redirect, lines reach the original standard error; after it, "stack.log"
    # and the original standard error (a terminal, the journal).
    assert "Service Version 1.0.18.20240426-1.0.1.20250312, Starttime " in k.stderr
    assert "LoadConfigFromLocal success" in k.stderr
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d mac \d+ \S+ ", k.stderr, re.M)
    assert "LoadConfigFromLocal success" not in k.stack_log
    stack = k.stack_log
    assert "service Start success" in stack and "service Start success" in k.stderr
    assert "Exit..." in k.stderr
    assert re.search(r"\d\d:\d\d:\d\d Got signal: terminated\n.*\d\d:\d\d:\d\d Exit\.\.\.\n", stack)
    log = k.log
    assert re.search(r"INFO main\.cpp:\d+: Exit\.\.\.\n", log)
    assert re.search(r"INFO main\.cpp:\d+: Service Version 1\.0\.18\.20240426-1\.0\.1\.20250312", log)
    assert os.path.islink(k.log_dir / "korva.log")
    assert oct(os.stat(k.log_dir / "stack.log").st_mode & 0o777) == oct(0o600 & ~_umask())


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


def test_sigint_reports_interrupt(tmp_path, dev_agent, korva):
    agent = dev_agent()
    k = korva(base_config(tmp_path, agent.sock))
    k.wait_started()
    assert k.stop(signal.SIGINT) == 0
    assert "Got signal: interrupt" in k.stack_log


def test_bad_configuration_fails_without_stack_log(tmp_path, dev_agent, korva):
    agent = dev_agent()
    cases = [
        ({"zlmp_service": {"listening_ip": ","}}, "LoadConfigFromLocal Failed: listening_ip is empty\n"),
        ({"log": {"level": "x", "path": str(tmp_path / "log")}}, "LoadConfigFromLocal Failed: yaml: unmarshal errors"),
    ]
    for change, text in cases:
        cfg = base_config(tmp_path, agent.sock)
        cfg.update(change)
        k = korva(cfg)
        assert k.finish() == 1
        assert k.stdout.startswith(text), k.stdout
        assert not (tmp_path / "log" / "stack.log").exists()
        assert not list((tmp_path / "log").glob("*.log"))


def test_agent_failure_logs_to_the_fallback_directory(tmp_path, dev_agent, korva):
    fallback = tmp_path / "tmpdir"
    fallback.mkdir()
    agent = dev_agent("--error", "5:cannot decrypt")
    k = korva(base_config(tmp_path, agent.sock), env={"TMPDIR": str(fallback)})
    assert k.finish() == 1
    assert k.stdout == "LoadConfigFromLocal Failed: 5: cannot decrypt\n"
    assert "[config] fillConfigDefaultFromLocal quibAgentClient.DecryptApolloProperties failed, 5: cannot decrypt" in k.stderr
    logged = read(fallback / "korva.log")
    assert "WARN quib_agent_client.cpp" in logged and "DecryptApolloProperties failed, 5: cannot decrypt" in logged

    agent.stop()  # no agent at all
    k = korva(base_config(tmp_path, str(tmp_path / "nobody.sock")), env={"TMPDIR": str(fallback)})
    assert k.finish() == 1
    assert k.stdout.startswith("LoadConfigFromLocal Failed: dial unix ")


def test_only_local_exactly_is_local_mode(tmp_path, dev_agent, korva):
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["configuration_center"] = "Local"  # only "local" exactly is local mode
    cfg["apollo"] = {"app_id": "korva", "cluster": "default", "namespaces": ["zlmp_service"],
                     "cache_dir": str(tmp_path / "missing"), "meta_addr": "127.0.0.1:1"}
    k = korva(cfg)
    assert k.finish() == 1
    assert "load config faild, open %s/.korva_default: No such file or directory" % (tmp_path / "missing") in k.stack_log


def test_log_level_followed_at_run_time(tmp_path, dev_agent, korva):
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    k = korva(cfg)
    k.wait_started()
    cfg["log"]["level"] = 0
    changed = datetime.datetime.now()
    write_config(k.config_path, cfg)
    line = "[configMonitorWrapper]doCheckLogLevel log level change, old:1, new:0"
    k.wait_log(line)
    assert k.stop() == 0
    m = re.search(r"^(\d\d-\d\d \d\d:\d\d:\d\d\.\d+) +\d+ INFO monitor\.cpp:\d+:  " + re.escape(line) + "$", k.log,
                  re.M)
    assert m, k.log
    seen = datetime.datetime.strptime("%d-%s" % (changed.year, m.group(1)), "%Y-%m-%d %H:%M:%S.%f")
    # The file is read every 2 s, so the change shows at the next reading: not before the
    # change, within the 2 s and a margin for a busy host after it.
    assert 0 <= (seen - changed).total_seconds() <= 2 + 3, (changed, seen)


def test_unknown_keys_are_named_at_start(tmp_path, dev_agent, korva):
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["trace_prot"] = 18092  # misspelt: the diagnostics listener would stay off in silence
    cfg["log"]["sise"] = 3
    k = korva(cfg)
    k.wait_started()
    assert k.stop() == 0
    for key in ("trace_prot", "log.sise"):
        assert "[config] unknown key %s in %s, ignored" % (key, k.config_path) in k.stderr, k.stderr[-2000:]
    assert k.stderr.count("unknown key") == 2  # the test's own configuration has no others


def test_version_starts_nothing(tmp_path):
    r = subprocess.run([str(KORVA), "--version"], capture_output=True, text=True, cwd=tmp_path, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert re.fullmatch(r"korva \d+(\.\d+)+-\d+(\.\d+)+\n", r.stdout), r.stdout
    assert list(tmp_path.iterdir()) == []  # no log, no stack.log


def test_command_line():
    r = subprocess.run([str(KORVA), "-nosuchflag"], capture_output=True, text=True)
    assert r.returncode == 2
    assert "flag provided but not defined: -nosuchflag" in r.stderr and "Usage of korva:" in r.stderr
    r = subprocess.run([str(KORVA), "-h"], capture_output=True, text=True)
    assert r.returncode == 0 and "-c string" in r.stderr and "-log_dir string" in r.stderr


@pytest.mark.parametrize("lan_addr", ["127.0.0.1", "localhost"])
def test_diagnostics_listener(tmp_path, dev_agent, korva, lan_addr):
    import json
    import urllib.request
    from conftest import free_port
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["trace_port"] = free_port()
    cfg["http"]["lan_addr"] = lan_addr  # the API's address too
    k = korva(cfg)
    k.wait_started()
    url = "http://127.0.0.1:%d/debug/vars" % cfg["trace_port"]
    body = wait_for(lambda: _get(url), what="diagnostics listener")
    vars_ = json.loads(body)
    assert vars_["pid"] == k.proc.pid and vars_["threads"] >= 2 and vars_["rss_kib"] > 0
    assert k.stop() == 0


def test_an_empty_lan_addr_is_every_interface_for_the_diagnostics_listener(tmp_path, dev_agent, korva):
    # The port held on another loopback address, bound but never listening: only a listener
    # on every interface collides with it, and the start then ends before the API (on the
    # same empty address) opens.
    from conftest import free_port
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["http"]["lan_addr"] = ""
    with socket.socket() as held:
        held.bind(("127.0.0.2", free_port()))
        cfg["trace_port"] = held.getsockname()[1]
        k = korva(cfg)
        assert k.finish(timeout=30) == 1, k.stderr[-2000:]
    failed = "service Start failed, http.lan_addr/trace_port: listen tcp :%d: bind: Address already in use" % (
        cfg["trace_port"])
    assert failed in k.stderr and failed in k.stack_log, k.stderr[-2000:]
    assert "service Start success" not in k.stderr


def _get(url):
    import urllib.request
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            return r.read().decode()
    except OSError:
        return None


def test_short_tokens_need_redis_at_start(tmp_path, dev_agent, korva):
    import pytest
    from conftest import free_port
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["enable_url_short_token"] = True
    cfg["redis"] = {"ip": "127.0.0.1", "port": free_port()}  # nothing listens there
    k = korva(cfg)
    assert k.finish() == 1
    failed = "ping redis failed, error: redis 127.0.0.1:%d: " % cfg["redis"]["port"]
    assert failed in k.stack_log and failed in k.stderr  # the journal sees why
    assert "Service Version" in k.log  # flushed on the way out, not lost with the buffer
    port = os.environ.get("KORVA_TEST_REDIS_PORT")
    if not port:
        pytest.skip("KORVA_TEST_REDIS_PORT not set (scripts/test starts a redis-server)")
    cfg["redis"]["port"] = int(port)
    k = korva(cfg)
    k.wait_started()
    assert k.stop() == 0


def test_short_tokens_through_sentinels_need_one_to_answer_at_start(tmp_path, dev_agent, korva):
    """With redis.sentinels set, redis.ip and port are not used: a Redis that answers there
    does not keep the start from failing when no sentinel answers."""
    from conftest import free_port
    agent = dev_agent()
    cfg = base_config(tmp_path, agent.sock)
    cfg["enable_url_short_token"] = True
    ports = [free_port(), free_port()]  # nothing listens there
    cfg["redis"]["sentinels"] = ",".join("127.0.0.1:%d" % p for p in ports)
    cfg["redis"]["master_name"] = "m"
    k = korva(cfg)
    assert k.finish() == 1
    failed = ("ping redis failed, error: redis sentinels of m: 127.0.0.1:%d: Connection refused; "
              "127.0.0.1:%d: Connection refused" % tuple(ports))
    assert failed in k.stack_log and failed in k.stderr


def test_logtostderr_reaches_the_terminal(tmp_path, dev_agent, korva):
    agent = dev_agent()
    k = korva(base_config(tmp_path, agent.sock), args=["-logtostderr"])
    k.wait_started()
    assert k.stop() == 0
    assert re.search(r"INFO main\.cpp:\d+: Exit\.\.\.\n", k.stderr), k.stderr[-2000:]
    assert "Exit..." not in k.log  # instead of the file, not as well


# A listener whose port is held by another process: every start ends with status 1, names
# the key and the address, and never says it started (systemd is told nothing).
LISTENERS = {
    "zlmp": ("zlmp_service", "zlmp_service.listening_ip/listening_port: "),
    "api": ("http", "http.lan_addr/http.listening_port: "),
    "wss": ("wsserver", "wsserver.listening_ip/listening_port: startTLSServer tls.Listen failed, "),
    "diagnostics": (None, "http.lan_addr/trace_port: "),
}


@pytest.mark.parametrize("listener", sorted(LISTENERS))
def test_a_held_port_fails_the_start_every_time(tmp_path, dev_agent, korva, listener):
    from test_ws_server import make_cert

    section, named = LISTENERS[listener]
    agent = dev_agent()
    cert, key = make_cert(tmp_path)
    for i in range(20):
        run = tmp_path / str(i)
        run.mkdir()
        cfg = base_config(run, agent.sock)
        cfg["wsserver"].update({"cert_path": str(cert), "key_path": str(key)})  # every listener there is
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            if section:
                cfg[section]["listening_port"] = held.getsockname()[1]
            else:
                cfg["trace_port"] = held.getsockname()[1]
            k = korva(cfg)
            assert k.finish(timeout=30) == 1, (i, k.stderr[-2000:])
        address = "127.0.0.1:%d" % (cfg[section]["listening_port"] if section else cfg["trace_port"])
        failed = "service Start failed, %slisten tcp %s: bind: Address already in use" % (named, address)
        assert failed in k.stderr and failed in k.stack_log, (i, k.stderr[-2000:])
        assert "service Start success" not in k.stderr
        assert "AddressSanitizer" not in k.stderr + k.stack_log


def test_a_directory_as_the_configuration_file_is_a_read_error(tmp_path, dev_agent, korva):
    conf = tmp_path / "conf.d"
    conf.mkdir()
    (tmp_path / "log").mkdir()
    k = Korva(conf, tmp_path / "log")
    assert k.finish() == 1
    assert k.stdout == "LoadConfigFromLocal Failed: read %s: Is a directory\n" % conf, k.stdout

    # The monitor of a running korva: its two records per check, and the level stays.
    agent = dev_agent()
    k = korva(base_config(tmp_path, agent.sock))
    k.wait_started()
    os.remove(k.config_path)
    os.mkdir(k.config_path)
    failed = "doCheck fail, read %s: Is a directory" % k.config_path
    k.wait_log("[configMonitorWrapper]doCheck " + failed)
    log = k.wait_log("[configMonitorWrapper]Start " + failed)
    assert "log level change" not in log
    assert k.stop() == 0


@pytest.mark.parametrize("threshold,to_stderr", [("info", True), ("warn", False), ("-1", True), ("+1", True),
                                                 ("2", False), ("7", False), ("2147483648", None), ("x", None)])
def test_stderrthreshold_takes_a_name_or_a_number(tmp_path, dev_agent, korva, threshold, to_stderr):
    agent = dev_agent()
    k = korva(base_config(tmp_path, agent.sock), args=["-stderrthreshold", threshold])
    if to_stderr is None:
        assert k.finish() == 2
        assert 'invalid value "%s" for flag -stderrthreshold' % threshold in k.stderr, k.stderr[-2000:]
        return
    k.wait_started()
    assert k.stop() == 0
    assert bool(re.search(r"INFO main\.cpp:\d+: Exit\.\.\.\n", k.stderr)) == to_stderr, k.stderr[-2000:]
    assert "Exit..." in k.log  # as well as the file
