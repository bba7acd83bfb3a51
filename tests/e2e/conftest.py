"""Process-level test helpers: the real korva binary, the real dev agent, real files."""
import os
import pathlib
import signal
import subprocess
import sys

import pytest
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "common"))
# The helpers shared with the benchmark scenarios and scripts/soak.
from korva_procs import free_port, wait_for  # noqa: E402,F401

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
        wait_for(lambda: os.path.exists(self.sock), what="dev agent socket")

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
    """A running korva process with its configuration file and directories."""

    def __init__(self, config_path, log_dir, env=None, args=()):
        self.config_path = str(config_path)
        self.log_dir = pathlib.Path(log_dir)
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen([str(KORVA), "-c", self.config_path, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e)

    @property
    def stack_log(self):
        return read(self.log_dir / "stack.log")

    @property
    def log(self):
        return read(self.log_dir / "korva.log")

    def wait_started(self, timeout=20):
        wait_for(lambda: "service Start success" in self.stack_log or self.proc.poll() is not None, timeout,
                 what="korva start")
        assert self.proc.poll() is None, self.finish()

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.finish(timeout)

    def finish(self, timeout=20):
        out, err = self.proc.communicate(timeout=timeout)
        self.stdout, self.stderr = out.decode(errors="replace"), err.decode(errors="replace")
        return self.proc.returncode


@pytest.fixture
def korva(tmp_path):
    started = []

    def start(cfg, env=None, args=()):
        path = tmp_path / "korva.yaml"
        write_config(path, cfg)
        k = Korva(path, cfg["log"]["path"], env=env, args=args)
        started.append(k)
        return k

    yield start
    for k in started:
        if k.proc.poll() is None:
            k.proc.kill()
            k.proc.wait()


def pytest_configure(config):
    config.addinivalue_line("markers", "alone: measures CPU time or keeping up at full rate, so it runs when no "
                            "other test does (scripts/test runs these after the others, one at a time)")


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
