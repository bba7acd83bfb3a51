"""Process-level test helpers: the real korva binary, the real dev agent, real files."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import urllib.request

import pytest
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "common"))
# The helpers shared with the benchmark scenarios and scripts/soak.
from korva_procs import LogTail, free_port, handed_out, listening, wait_for  # noqa: E402,F401

BUILD = pathlib.Path(os.environ.get("KORVA_BUILD_DIR", ROOT / "build" / "asan"))
KORVA = pathlib.Path(os.environ.get("KORVA_KORVA", BUILD / "korva"))
BIN = pathlib.Path(os.environ.get("KORVA_BIN_DIR", BUILD / "bin"))
DEV_AGENT = ROOT / "tools" / "korva-dev-agent" / "korva-dev-agent"


def stop_process(proc):
    """SIGTERM, then SIGKILL if it has not ended within 5 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read(path):
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


class DevAgent:
    def __init__(self, tmp, *extra):
        self.sock = str(tmp / "agent.sock")
        self.proc = subprocess.Popen([sys.executable if False else "/usr/bin/python3", str(DEV_AGENT),
                                      "--sock", self.sock, *extra],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(self.sock), 30, what="dev agent socket")

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def dev_agent(tmp_path):
    agents = []

    def start(*extra):
        a = DevAgent(tmp_path, *extra)
        agents.append(a)
        return a

    yield start
    for a in agents:
        a.stop()


def scrape(port):
    """korva's /metrics on its diagnostics listener (trace_port), read with prometheus_client's
    parser: {(name, sorted labels): value}."""
    from prometheus_client.parser import text_string_to_metric_families
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = r.read().decode()
    samples = {}
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def val(m, name, **labels):
    return m.get((name, tuple(sorted(labels.items()))), 0)


def total(m, name, **labels):
    """The sum over every sample of `name` whose labels include `labels`."""
    want = set(labels.items())
    return sum(v for (n, ls), v in m.items() if n == name and want <= set(ls))


def base_config(tmp_path, agent_sock):
    """A complete local-mode configuration on loopback, with its own ports and directories."""
    log_dir = tmp_path / "log"
    log_dir.mkdir(exist_ok=True)
    return {
        "log": {"level": 1, "path": str(log_dir), "size": 16},
        "configuration_center": "local",
        "enable_report_bandwidth": False,
        "enable_url_short_token": False,
        "wsserver": {"listening_ip": "127.0.0.1", "listening_port": free_port(), "ws_listening_port": 0,
                     "external_ip": "127.0.0.1", "wan_addr": "127.0.0.1", "lan_addr": "127.0.0.1",
                     "cert_path": "", "key_path": "", "key_password": ""},
        "zlmp_service": {"listening_ip": "127.0.0.1", "listening_port": free_port(), "external_ip": "127.0.0.1",
                         "wan_addr": "127.0.0.1", "lan_addr": "127.0.0.1"},
        "http": {"lan_addr": "127.0.0.1", "listening_port": free_port()},
        "trace_port": 0,
        "idc_id": "test",
        "isp_operator": "loopback",
        "quib_agent": {"sock": agent_sock},
        "agent_api_service": {"listening_ip": "127.0.0.1", "listening_port": free_port()},
        "paas_elb_addr": "127.0.0.1:1",
        "jwt": {"secret": "ENC(dGVzdC1zZWNyZXQ=)"},  # "test-secret"
        "redis": {"ip": "127.0.0.1", "port": int(os.environ.get("KORVA_TEST_REDIS_PORT", "6379"))},
    }


def write_config(path, cfg):
    pathlib.Path(path).write_text(yaml.safe_dump(cfg, sort_keys=False))


class Korva:
    """A running korva process with its configuration file and directories; its logs are read
    as they grow (`log`: the records through the korva.log link, `stack_log`). Given the
    configuration it was started from (`cfg`), `wait_started` starts it again when another
    process took a port that free_port gave it before korva could bind it: that port gets a
    fresh one (in `cfg` too, where the test reads its ports from), the failed try's log files
    move into a folder of their own."""

    def __init__(self, config_path, log_dir, env=None, args=(), cfg=None):
        self.config_path = str(config_path)
        self.log_dir = pathlib.Path(log_dir)
        self.cfg = cfg
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.args = args
        self._start()

    def _start(self):
        self._stack = LogTail(self.log_dir / "stack.log")
        self._log = LogTail(self.log_dir / "korva.log")
        self.proc = subprocess.Popen([str(KORVA), "-c", self.config_path, *self.args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env)

    @property
    def stack_log(self):
        return self._stack.text()

    @property
    def log(self):
        return self._log.text()

    def wait_log(self, text, count=1, timeout=30):
        """The log once it holds `text` `count` times (records reach the file within 5 s)."""
        return self._log.wait_for(text, count, timeout)

    def wait_stack_log(self, text, timeout=30):
        return self._stack.wait_for(text, 1, timeout)

    def _ports(self):
        """The ports korva listens on by its (local) configuration; none known otherwise."""
        c = self.cfg
        if c is None or c.get("configuration_center") != "local":
            return set()
        ports = {c["zlmp_service"]["listening_port"], c["http"]["listening_port"]}
        if c["wsserver"].get("cert_path"):
            ports.add(c["wsserver"]["listening_port"])
        if c.get("trace_port"):
            ports.add(c["trace_port"])
        return ports

    def wait_started(self, timeout=60):
        """Until korva has said it started and listens on every port of its configuration
        (as /proc shows its sockets), or has ended."""
        for _ in range(4):
            wait_for(lambda: ("service Start success" in self.stack_log and self._ports() <= listening(self.proc.pid))
                     or self.proc.poll() is not None, timeout, what="korva start")
            if self.proc.poll() is None:
                return
            taken = self._port_taken()
            if taken is None:
                break
            self.finish()
            self._restart_on_a_fresh_port(taken)
        assert self.proc.poll() is None, self.finish()

    def _port_taken(self):
        if self.cfg is None:
            return None
        for m in re.finditer(r"listen tcp [^ ]+:(\d+): bind: address already in use", self.stack_log, re.I):
            if handed_out(int(m.group(1))):
                return int(m.group(1))
        return None

    def _restart_on_a_fresh_port(self, taken):
        fresh = free_port()

        def replace(node):
            for key, value in node.items():
                if isinstance(value, dict):
                    replace(value)
                elif value == taken and isinstance(value, int):
                    node[key] = fresh

        replace(self.cfg)
        write_config(self.config_path, self.cfg)
        moved = self.log_dir / ("port-%d-was-taken" % taken)
        moved.mkdir()
        for f in self.log_dir.iterdir():
            if f.is_file() or f.is_symlink():
                f.rename(moved / f.name)
        self._stack.close()
        self._log.close()
        self._start()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.finish(timeout)

    def finish(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        self.stdout, self.stderr = out.decode(errors="replace"), err.decode(errors="replace")
        return self.proc.returncode


@pytest.fixture
def korva(tmp_path):
    started = []

    def start(cfg, env=None, args=()):
        path = tmp_path / "korva.yaml"
        write_config(path, cfg)
        k = Korva(path, cfg["log"]["path"], env=env, args=args, cfg=cfg)
        started.append(k)
        return k

    yield start
    for k in started:
        if k.proc.poll() is None:
            k.proc.kill()
            k.proc.wait()


@pytest.hookimpl(tryfirst=True)  # before xdist's own, which reads the group marks
def pytest_collection_modifyitems(items):
    """Under pytest-xdist (--dist loadgroup) the tests sharing a module-scoped fixture (one
    korva for the module) run on one worker, in their order: some read what the earlier ones
    left in that korva's logs. Those groups are the longest units of work, so they go first,
    the largest first, and the single tests fill in beside them."""
    groups = {}
    for item in items:
        ours = [defs[-1] for defs in item._fixtureinfo.name2fixturedefs.values() if defs and defs[-1].baseid]
        if any(d.scope != "function" for d in ours):
            item.add_marker(pytest.mark.xdist_group(item.module.__name__))
            groups[item.module.__name__] = groups.get(item.module.__name__, 0) + 1
    if os.environ.get("PYTEST_XDIST_WORKER"):
        items.sort(key=lambda i: -groups[i.module.__name__] if i.get_closest_marker("xdist_group") else 0)
