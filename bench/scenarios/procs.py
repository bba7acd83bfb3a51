"""Processes of the load scenarios: the simulated camera, korva with its dev agent, the
writev floor, haproxy, redis-server, and the zlmp-play and api_load load generators. Everything listens on loopback
ports chosen here; every process started is stopped by its own pid."""
import json
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "common"))
# The helpers shared with the process-level tests and scripts/soak.
from korva_procs import (Proc, Redis, Source, cpu_seconds, fd_count, free_port, port_open,  # noqa: E402,F401
                         rss_kb, wait_for)

DEV_AGENT = ROOT / "tools" / "korva-dev-agent" / "korva-dev-agent"
SECRET = "korva-bench-secret"


def _listening_line(p, what):
    line = p.proc.stdout.readline()
    if not line.startswith("listening "):
        p.stop()
        raise RuntimeError(f"{what} did not start: {line!r}")
    return line.split()[1]


class Floor(Proc):
    def __init__(self, bench_dir, *opts):
        super().__init__("fanout_floor", [bench_dir / "fanout_floor", "--listen", "127.0.0.1:0", *opts],
                         stdout=subprocess.PIPE, text=True)
        self.addr = _listening_line(self, "fanout_floor")


class Haproxy(Proc):
    """haproxy in TCP mode relaying one backend, Debian's defaults otherwise."""

    def __init__(self, backend, workdir, threads=None):
        self.port = free_port()
        cfg = pathlib.Path(workdir) / "haproxy.cfg"
        glob = f"  nbthread {threads}\n" if threads else ""
        cfg.write_text(
            "global\n" + glob + "  maxconn 4000\n"
            "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n  timeout server 120s\n"
            f"frontend zlmp\n  bind 127.0.0.1:{self.port}\n  default_backend source\n"
            f"backend source\n  server s1 {backend}\n")
        super().__init__("haproxy", ["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
        wait_for(lambda: port_open(self.port) or not self.alive(), 10, "haproxy")
        if not self.alive():
            raise RuntimeError("haproxy did not start: " + self.proc.stderr.read().decode(errors="replace"))
        self.addr = f"127.0.0.1:{self.port}"


def make_cert(workdir):
    """A self-signed RSA 2048 certificate for 127.0.0.1 and its key: (cert path, key path)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="cert-", dir=workdir))
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    return str(cert), str(key)


class Korva:
    """korva in local mode with a dev agent beside it, in a directory of its own."""

    def __init__(self, korva_bin, workdir, log_level=1, env=None, redis_port=None, ws_cert=None, reports=False,
                 zlmp=None):
        """With `redis_port`, short tokens are on, on that redis-server. With `ws_cert` (cert
        and key paths), the WebSocket listener runs too, on `ws_addr`. With `reports`, usage
        reports are on and the dev agent serves its HTTP API (registrations and reports).
        `zlmp`: further zlmp_service keys."""
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="korva-", dir=workdir))
        sock = self.dir / "agent.sock"
        agent_port = free_port()
        http = ["--http", f"127.0.0.1:{agent_port}", "--jwt-key", SECRET] if reports else []
        self.agent = Proc("korva-dev-agent", ["/usr/bin/python3", DEV_AGENT, "--sock", sock, *http],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: sock.exists(), 10, "dev agent socket")
        self.port = free_port()
        self.api_port = free_port()
        log_dir = self.dir / "log"
        log_dir.mkdir()
        enc = subprocess.run(["/usr/bin/python3", DEV_AGENT, "encrypt", SECRET], capture_output=True,
                             text=True, check=True).stdout.strip()
        cfg = {
            "log": {"level": log_level, "path": str(log_dir), "size": 256},
            "configuration_center": "local",
            "enable_report_bandwidth": reports,
            "enable_url_short_token": redis_port is not None,
            "wsserver": {"listening_ip": "127.0.0.1", "listening_port": free_port(), "ws_listening_port": 0,
                         "external_ip": "127.0.0.1", "wan_addr": "127.0.0.1", "lan_addr": "127.0.0.1",
                         "cert_path": ws_cert[0] if ws_cert else "", "key_path": ws_cert[1] if ws_cert else "",
                         "key_password": ""},
            # All the load comes from one address, set up 200 viewers at a time.
            "zlmp_service": {"listening_ip": "127.0.0.1", "listening_port": self.port,
                             "external_ip": "127.0.0.1", "wan_addr": "127.0.0.1", "lan_addr": "127.0.0.1",
                             "max_pending_per_ip": 4096, **(zlmp or {})},
            "http": {"lan_addr": "127.0.0.1", "listening_port": self.api_port},
            "trace_port": 0,
            "idc_id": "bench",
            "isp_operator": "loopback",
            "quib_agent": {"sock": str(sock)},
            "agent_api_service": {"listening_ip": "127.0.0.1", "listening_port": agent_port},
            "paas_elb_addr": "127.0.0.1:1",
            "jwt": {"secret": enc},
            "redis": {"ip": "127.0.0.1", "port": redis_port or 6379},
        }
        path = self.dir / "korva.yaml"
        # JSON is YAML: no YAML writer needed.
        path.write_text(json.dumps(cfg, indent=1))
        self.stack_log = log_dir / "stack.log"
        self.korva = Proc("korva", [korva_bin, "-c", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, cwd=self.dir, env=env)
        self.pid = self.korva.pid
        try:
            wait_for(lambda: self._started() or not self.korva.alive(), 20, "korva start")
        except RuntimeError:
            pass
        if not self.korva.alive() or not self._started():
            self.stop()
            raise RuntimeError("korva did not start; see " + str(self.stack_log))
        self.addr = f"127.0.0.1:{self.port}"
        self.ws_addr = None
        if ws_cert:
            ws_port = cfg["wsserver"]["listening_port"]
            wait_for(lambda: port_open(ws_port) or not self.korva.alive(), 10, "korva's WebSocket listener")
            self.ws_addr = f"127.0.0.1:{ws_port}"

    def _started(self):
        try:
            return "service Start success" in self.stack_log.read_text(errors="replace")
        except FileNotFoundError:
            return False

    def stop(self):
        """korva's exit status."""
        status = self.korva.stop()
        self.agent.stop()
        return status


def play(bin_dir, url, n, *opts, timeout=600):
    """Runs zlmp-play with --json and returns its object (or raises with its stderr)."""
    args = [bin_dir / "zlmp-play", url, "-n", n, "--json", *opts]
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    if not r.stdout.strip():
        raise RuntimeError(f"zlmp-play gave nothing (status {r.returncode}): {r.stderr[-2000:]}")
    out = json.loads(r.stdout)
    out["_status"] = r.returncode
    out["_stderr"] = r.stderr  # the --interval lines, when asked for
    return out


def perf_works():
    """Whether perf can sample a process here (software clock events suffice)."""
    try:
        r = subprocess.run(["perf", "record", "-e", "cpu-clock", "-o", "/dev/null", "--", "true"],
                           capture_output=True, timeout=20)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class PerfShares:
    """perf record -e cpu-clock on one process from `delay` s on for `seconds` s; Shares()
    then gives the share of its samples per shared object ("libcrypto.so.3": 0.31, ...)."""

    def __init__(self, pid, delay, seconds, workdir):
        self.data = pathlib.Path(tempfile.mkdtemp(prefix="perf-", dir=workdir)) / "perf.data"
        self.args = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "-p", str(pid), "-o", str(self.data),
                     "--", "sleep", str(seconds)]
        self.proc = None
        self.timer = __import__("threading").Timer(delay, self._start)
        self.timer.start()

    def _start(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def Shares(self):
        self.timer.join()
        if self.proc is None:
            return {}
        self.proc.wait(120)
        r = subprocess.run(["perf", "report", "-i", str(self.data), "--sort", "dso", "--stdio", "--percent-limit",
                            "0.1"], capture_output=True, text=True, timeout=120)
        out = {}
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0].endswith("%"):
                out[parts[1]] = float(parts[0][:-1]) / 100
        return out


def redis_set_rate(port, clients, requests):
    """redis-benchmark -t set at `clients` connections: SET requests per second."""
    r = subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-t", "set", "-n", str(requests),
                        "-c", str(clients), "-q"], capture_output=True, text=True, timeout=600)
    for line in r.stdout.replace("\r", "\n").splitlines():
        if line.startswith("SET:") and "requests per second" in line:
            return float(line.split()[1])
    raise RuntimeError("redis-benchmark gave no SET rate: " + r.stdout[-500:] + r.stderr[-500:])


def api_load(bench_dir, port, key, clients, seconds, warmup):
    """Runs api_load and returns its JSON object."""
    args = [bench_dir / "api_load", "--port", port, "--key", key, "--clients", clients, "--seconds", seconds,
            "--warmup", warmup]
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600)
    if not r.stdout.strip():
        raise RuntimeError(f"api_load gave nothing (status {r.returncode}): {r.stderr[-2000:]}")
    return json.loads(r.stdout)
