#!/usr/bin/env python3
"""A korva fleet on one host: three korva nodes sharing a Redis master with its replica and
three sentinels, one simulated inner server (zlmp-source) and a development agent per node.

With network namespaces (as root), every node, the Redis group and the inner server has a
namespace and an address of its own on one bridge (kfleet0, 10.77.0.0/24), so one node can be
cut off from Redis with nftables in its namespace. With --loopback every process listens on
127.0.0.1 (no privileges; the cut is then not possible).

The scenarios register requests through one node's play-URL API and play them through the
others with zlmp-play, make a fault, and print what they measured as a table:

  plays        requests registered through n1, each played through n2 and n3
  cut          n2 cut off from Redis: its lookups refused within the Redis limit, the
               requests it holds in memory still play, and it recovers after the cut
  master-kill  the Redis master killed under registrations and viewers: time until
               registrations succeed again, registrations lost, viewers dropped
  node-kill    n2 killed under viewers on every node: the viewers on n1 and n3 lose nothing

scripts/fleet builds the binaries and runs this; tests/e2e/test_fleet.py runs the loopback
form."""
import argparse
import base64
import datetime
import hashlib
import hmac
import http.client
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import jwt
import redis
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "common"))
import korva_procs as kp  # noqa: E402

KEY = "korva-demo-secret"  # jwt.secret of config/local.yaml: the bearer and short-token key
MASTER = "korva-fleet"  # the master's name at the sentinels
# The Redis group's password (servers and sentinels alike): off loopback Redis takes no client
# without one. The nodes get it encrypted, as the agent decrypts it.
REDIS_PASSWORD = "korva-fleet-redis"
NODES = ("n1", "n2", "n3")
LIVE = "/v1/paas/media/device/get_live_url"
REDIS_LIMIT = 5.0  # korva's time limit of one Redis call, in seconds


# --- where the processes live ------------------------------------------------------------

class Loopback:
    """Every host is 127.0.0.1; ports are free loopback ports."""
    namespaces = False

    def setup(self):
        pass

    def teardown(self):
        pass

    def addr(self, host):
        return "127.0.0.1"

    def wrap(self, host):
        return ()

    def port(self, wanted):
        return kp.free_port()


class Namespaces:
    """A network namespace per host, each with a veth on the bridge kfleet0."""
    namespaces = True
    BRIDGE = "kfleet0"
    NET = "10.77.0"
    HOSTS = {"redis": 2, "camera": 3, "n1": 11, "n2": 12, "n3": 13}

    @staticmethod
    def _ip(*args, check=True):
        return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)

    def setup(self):
        self.teardown()  # what a run that did not end cleanly left behind
        self._ip("link", "add", self.BRIDGE, "type", "bridge")
        self._ip("addr", "add", f"{self.NET}.1/24", "dev", self.BRIDGE)
        self._ip("link", "set", self.BRIDGE, "up")
        for host, n in self.HOSTS.items():
            ns = "kfl-" + host
            self._ip("netns", "add", ns)
            self._ip("link", "add", "kfv-" + host, "type", "veth", "peer", "name", "eth0", "netns", ns)
            self._ip("link", "set", "kfv-" + host, "master", self.BRIDGE, "up")
            self._ip("-n", ns, "addr", "add", f"{self.NET}.{n}/24", "dev", "eth0")
            self._ip("-n", ns, "link", "set", "eth0", "up")
            self._ip("-n", ns, "link", "set", "lo", "up")

    def teardown(self):
        for host in self.HOSTS:
            self._ip("netns", "del", "kfl-" + host, check=False)
        self._ip("link", "del", self.BRIDGE, check=False)

    def addr(self, host):
        return f"{self.NET}.{self.HOSTS[host]}"

    def wrap(self, host):
        return ("ip", "netns", "exec", "kfl-" + host)

    def port(self, wanted):
        return wanted

    def cut(self, host, addr):
        """Drops every packet between `host` and `addr` (nftables in host's namespace)."""
        rules = (f"table inet kfleet {{\n"
                 f"  chain out {{ type filter hook output priority 0; ip daddr {addr} drop; }}\n"
                 f"  chain in {{ type filter hook input priority 0; ip saddr {addr} drop; }}\n"
                 f"}}\n")
        subprocess.run([*self.wrap(host), "nft", "-f", "-"], input=rules, text=True, check=True)

    def heal(self, host):
        subprocess.run([*self.wrap(host), "nft", "delete", "table", "inet", "kfleet"], check=True)


# --- the fleet ---------------------------------------------------------------------------

def short_token(expire_in=600):
    u = uuid.uuid4().hex
    expire = int(time.time()) + expire_in
    sig = hmac.new(KEY.encode(), ("%s_%d_" % (u, expire)).encode(), hashlib.sha256).hexdigest()
    return "%s_%d_%s" % (u, expire, sig)


def bearer():
    exp = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=120)
    return jwt.encode({"zlsExp": exp.strftime("%Y-%m-%dT%H:%M:%SZ")}, KEY, algorithm="HS256")


class Node:
    """One korva process with its development agent, its configuration and its ports."""

    def __init__(self, fleet, name):
        self.fleet, self.name = fleet, name
        net = fleet.net
        self.addr = net.addr(name)
        self.dir = fleet.dir / name
        (self.dir / "log").mkdir(parents=True, exist_ok=True)
        self.port = net.port(18554)
        self.api_port = net.port(18090)
        self.trace_port = net.port(18092)
        cfg = yaml.safe_load((ROOT / "config" / "local.yaml").read_text())
        cfg["log"]["path"] = str(self.dir / "log")
        cfg["enable_url_short_token"] = True
        cfg["enable_report_bandwidth"] = False
        for section, port in (("zlmp_service", self.port), ("wsserver", net.port(18443))):
            cfg[section].update(listening_ip=self.addr, listening_port=port, external_ip=self.addr,
                                wan_addr=self.addr, lan_addr=self.addr)
        cfg["http"].update(lan_addr=self.addr, listening_port=self.api_port)
        cfg["trace_port"] = self.trace_port
        cfg["agent_api_service"].update(listening_ip=self.addr, listening_port=net.port(18091))
        cfg["quib_agent"]["sock"] = str(self.dir / "agent.sock")
        cfg["idc_id"] = "fleet-" + name
        secret = "ENC(%s)" % base64.b64encode(REDIS_PASSWORD.encode()).decode()
        cfg["redis"].update(sentinels=fleet.redis.addresses, master_name=MASTER, password=secret,
                            sentinel_password=secret)
        self.config = self.dir / "korva.yaml"
        self.config.write_text(yaml.safe_dump(cfg, sort_keys=False))
        self.agent = kp.Proc("korva-dev-agent", ["/usr/bin/python3", ROOT / "tools/korva-dev-agent/korva-dev-agent",
                                                 "--sock", self.dir / "agent.sock"],
                             stdout=subprocess.DEVNULL, stderr=open(self.dir / "dev-agent.log", "w"))
        self.proc = None
        try:
            kp.wait_for(lambda: (self.dir / "agent.sock").exists(), 30, "the dev agent of " + name)
            self.start()
        except BaseException:
            self.stop()  # not in the fleet's list yet: nobody else would stop it
            raise

    def start(self):
        stack = self.dir / "log" / "stack.log"
        since = stack.stat().st_size if stack.exists() else 0
        self.proc = kp.Proc("korva", [self.fleet.korva, "-c", self.config], wrap=self.fleet.net.wrap(self.name),
                            stdout=open(self.dir / "korva.out", "a"), stderr=subprocess.STDOUT, cwd=self.dir)

        def started():
            if not self.proc.alive():
                raise RuntimeError(f"korva {self.name} ended at start; see {self.dir}/log")
            text = stack.read_bytes()[since:] if stack.exists() else b""
            return b"service Start success" in text and kp.port_open(self.api_port, self.addr) \
                and kp.port_open(self.port, self.addr)

        kp.wait_for(started, 60, "korva " + self.name)

    def kill(self):
        self.proc.kill()

    def stop(self):
        if self.proc:
            self.proc.stop(30)
        self.agent.stop()

    def metric(self, name):
        from prometheus_client.parser import text_string_to_metric_families
        conn = http.client.HTTPConnection(self.addr, self.trace_port, timeout=10)
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
        return sum(s.value for fam in text_string_to_metric_families(text) for s in fam.samples if s.name == name)

    def register(self, device, once=False, api=None):
        """Registers a live request under a new short token through this node's API: (ok,
        token, zlmp URL, seconds taken). `api` reuses a connection (a list of one, or empty)."""
        body = {"device_id": device, "channel_id": 1, "access_mode": "zlmp", "protocol_type": "ZLMP",
                "link_key": "lk", "inner_addr": self.fleet.camera_addr, "inner_url": "", "user_id": "fleet",
                "tenant_id": "t1", "url_expire_seconds": 600, "url_once": once, "url_token": short_token(),
                "need_create_url": True, "max_play_duration": 0, "stream_type": 0}
        began = time.monotonic()
        try:
            if not api:
                api = [http.client.HTTPConnection(self.addr, self.api_port, timeout=15)]
            api[0].request("POST", LIVE, body=json.dumps(body),
                           headers={"Content-Type": "application/json", "Authorization": "Bearer " + bearer()})
            answer = json.loads(api[0].getresponse().read())
            ok = answer.get("code") == 1000
            url = (answer.get("data") or {}).get("url", "")
        except (OSError, http.client.HTTPException, ValueError):
            api.clear()
            ok, url = False, ""
        return ok, body["url_token"], url, time.monotonic() - began

    def url(self, device, token):
        return f"zlmp://{self.addr}:{self.port}/live/{device}?token={token}"


class Fleet:
    """The Redis group, the inner server and the nodes, started in that order; `stop` ends them."""

    def __init__(self, workdir, korva, bin_dir, net):
        self.dir = pathlib.Path(workdir)
        # Absolute: the nodes run in folders of their own.
        self.korva, self.bin_dir, self.net = pathlib.Path(korva).resolve(), pathlib.Path(bin_dir).resolve(), net
        self.redis = self.camera = None
        self.nodes = {}
        net.setup()
        try:
            (self.dir / "redis").mkdir(parents=True, exist_ok=True)
            self.redis = kp.SentinelGroup(self.dir / "redis", MASTER, host=net.addr("redis"), wrap=net.wrap("redis"),
                                          ports=[net.port(p) for p in (6379, 6380, 26379, 26380, 26381)],
                                          password=REDIS_PASSWORD)
            camera = net.addr("camera")
            self.camera = kp.Source(self.bin_dir, "--threads", 2, "--fps", 25, "--gop", 50, "--bitrate", 2000000,
                                    listen=f"{camera}:{net.port(17000)}", wrap=net.wrap("camera"))
            self.camera_addr = self.camera.addr
            for name in NODES:
                self.nodes[name] = Node(self, name)
        except BaseException:
            self.stop()
            raise

    def master(self):
        """A client of the master the sentinels name now."""
        port = self.redis.named(0)
        return redis.Redis(host=self.redis.host, port=port, password=REDIS_PASSWORD, socket_timeout=5)

    def play(self, url, *opts, timeout=120):
        """zlmp-play's JSON summary of `url` with `opts` (its exit status in "exit")."""
        r = subprocess.run([self.bin_dir / "zlmp-play", url, "--json", "-q", *map(str, opts)], capture_output=True,
                           text=True, timeout=timeout)
        try:
            out = json.loads(r.stdout.strip().splitlines()[-1])
        except (IndexError, ValueError):
            out = {"failed": 1, "per_viewer": []}
        out["exit"] = r.returncode
        return out

    def stop(self):
        for node in self.nodes.values():
            node.stop()
        if self.camera:
            self.camera.stop()
        if self.redis:
            self.redis.stop()
        self.net.teardown()


# --- scenarios ---------------------------------------------------------------------------

class Table:
    """Rows of (scenario, figure, value, what is expected, whether it holds)."""

    def __init__(self):
        self.rows = []

    def add(self, scenario, figure, value, expected="", holds=None):
        self.rows.append({"scenario": scenario, "figure": figure, "value": value, "expected": expected,
                          "holds": holds})
        mark = "" if holds is None else ("ok" if holds else "FAILED")
        print(f"  {scenario:<12} {figure:<52} {str(value):>12}  {expected:<22} {mark}", flush=True)

    def failed(self):
        return [r for r in self.rows if r["holds"] is False]


def dropped(summary):
    """Viewers of a zlmp-play run that ended before its duration."""
    views = summary.get("per_viewer", [])
    return summary.get("failed", 0) + sum(1 for v in views if v.get("end_reason") != "duration")


def gaps(summary):
    return summary.get("aggregate", {}).get("all", {}).get("gaps", -1)


def scenario_plays(fleet, table, requests):
    """Requests registered through n1 and played through n2 and n3, each to its first frame."""
    n1 = fleet.nodes["n1"]
    began = time.monotonic()
    regs = [n1.register("fleet-plays") for _ in range(requests)]
    took = time.monotonic() - began
    tokens = [t for ok, t, _, _ in regs if ok]
    table.add("plays", "registrations through n1 (one connection)", f"{len(tokens)}/{requests}", "all", len(tokens) == requests)
    table.add("plays", "registrations per second", "%.0f" % (requests / took))
    for name in ("n2", "n3"):
        node = fleet.nodes[name]
        with ThreadPoolExecutor(8) as pool:
            runs = list(pool.map(lambda t: fleet.play(node.url("fleet-plays", t), "--first-frame-only",
                                                      "--handshake-timeout", 15, timeout=60), tokens))
        played = sum(1 for r in runs if r["exit"] == 0 and r["setup"]["first_frames"] == 1)
        table.add("plays", f"played through {name} to a first frame", f"{played}/{len(tokens)}", "all",
                  played == len(tokens))
        to_first = sorted(r["setup"]["to_first_frame"].get("p50_ms", 0) for r in runs if r["exit"] == 0)
        if to_first:
            table.add("plays", f"time to the first frame through {name}, median ms", "%.1f" % to_first[len(to_first) // 2])


def scenario_cut(fleet, table, seconds=10):
    """n2 cut off from the Redis group's host for `seconds`."""
    net = fleet.net
    n1, n2 = fleet.nodes["n1"], fleet.nodes["n2"]
    held = [n2.register("fleet-cut")[1] for _ in range(3)]  # in n2's memory
    elsewhere = [n1.register("fleet-cut")[1] for _ in range(3)]  # in Redis only, for n2
    net.cut("n2", net.addr("redis"))
    cut_at = time.monotonic()
    try:
        began = time.monotonic()
        r = fleet.play(n2.url("fleet-cut", elsewhere[0]), "--handshake-only", "--handshake-timeout", 20, timeout=60)
        took = time.monotonic() - began
        refused = r["exit"] != 0
        table.add("cut", "a lookup on the cut node refused", "yes" if refused else "no", "yes", refused)
        table.add("cut", "  ... within, s", "%.2f" % took, "<= %.0f + 1" % REDIS_LIMIT, took <= REDIS_LIMIT + 1)
        plays = [fleet.play(n2.url("fleet-cut", t), "--first-frame-only", "--handshake-timeout", 15, timeout=60)
                 for t in held]
        ok = sum(1 for p in plays if p["exit"] == 0)
        table.add("cut", "requests the cut node holds still play", f"{ok}/{len(held)}", "all", ok == len(held))
        others = fleet.play(fleet.nodes["n3"].url("fleet-cut", elsewhere[1]), "--first-frame-only", timeout=60)
        table.add("cut", "the other nodes look up meanwhile", "yes" if others["exit"] == 0 else "no", "yes",
                  others["exit"] == 0)
        time.sleep(max(0.0, seconds - (time.monotonic() - cut_at)))
    finally:
        net.heal("n2")
    healed = time.monotonic()
    recovered = None
    while time.monotonic() - healed < 30:
        ok, token, _, _ = n1.register("fleet-cut")
        began = time.monotonic()
        r = fleet.play(n2.url("fleet-cut", token), "--handshake-only", "--handshake-timeout", 10, timeout=30)
        if ok and r["exit"] == 0:
            recovered = time.monotonic() - healed
            break
        time.sleep(0.1)
    table.add("cut", "lookups on it succeed again after the cut, s",
              "%.2f" % recovered if recovered is not None else "never", "< 2", recovered is not None and recovered < 2)


def scenario_master_kill(fleet, table, viewers, registrars=2):
    """The Redis master killed under registrations through n1, lookups on n2 and live viewers on
    n2 and n3."""
    n1, n2, n3 = (fleet.nodes[n] for n in NODES)
    lasting = 30
    streams = []
    with ThreadPoolExecutor(2) as pool:
        for node in (n2, n3):
            ok, token, _, _ = n1.register("fleet-failover")
            assert ok, "no registration before the kill"
            streams.append(pool.submit(fleet.play, node.url("fleet-failover", token), "-n", viewers, "--duration",
                                       lasting, "--handshake-timeout", 15, timeout=lasting + 60))
        before_kill = [n1.register("fleet-failover")[1] for _ in range(20)]  # looked up on n2 after the kill
        calls, lock, stop = [], threading.Lock(), threading.Event()

        def registering():
            api = []
            while not stop.is_set():
                began = time.monotonic()
                ok, token, _, took = n1.register("fleet-failover", api=api)
                with lock:
                    calls.append((began, took, ok, token))
                if not ok:
                    time.sleep(0.02)

        threads = [threading.Thread(target=registering) for _ in range(registrars)]
        for t in threads:
            t.start()
        try:
            time.sleep(4)
            killed = time.monotonic()
            old = fleet.redis.master.port
            fleet.redis.master.kill()
            kp.wait_for(lambda: fleet.redis.named(0) not in (None, old), 30, "the sentinels' failover")
            kp.wait_for(lambda: n1.metric("korva_redis_master_switches_total") >= 1, 30, "n1 following the master")
            time.sleep(4)
        finally:
            stop.set()
            for t in threads:
                t.join()
        results = [s.result() for s in streams]
    ok_after = [b + took for b, took, ok, _ in calls if ok and b >= killed]
    recovered = min(ok_after) - killed if ok_after else None
    table.add("master-kill", "registrations succeed again after the kill, s",
              "%.2f" % recovered if recovered is not None else "never", "< 10", recovered is not None and recovered < 10)
    longest = max(took for _, took, _, _ in calls)
    table.add("master-kill", "longest registration call, s", "%.2f" % longest, "<= %.0f + 1" % REDIS_LIMIT,
              longest <= REDIS_LIMIT + 1)
    failed = sum(1 for b, _, ok, _ in calls if not ok)
    table.add("master-kill", "registrations refused during the failover", failed)
    acked = [token for _, _, ok, token in calls if ok]
    new = fleet.master()
    lost = sum(1 for token in acked if not new.exists("PAAS:URL:KORVA:" + token))
    table.add("master-kill", f"acknowledged registrations lost (of {len(acked)})", lost)
    played = sum(1 for t in before_kill[:5]
                 if fleet.play(n2.url("fleet-failover", t), "--first-frame-only", timeout=60)["exit"] == 0)
    table.add("master-kill", "requests registered before the kill play on n2", f"{played}/5", "all", played == 5)
    drops = sum(dropped(r) for r in results)
    table.add("master-kill", f"viewers already playing dropped (of {2 * viewers})", drops, "0", drops == 0)
    g = sum(gaps(r) for r in results)
    table.add("master-kill", "frames those viewers missed", g, "0", g == 0)


def scenario_node_kill(fleet, table, viewers):
    """n2 killed under live viewers on every node."""
    n1 = fleet.nodes["n1"]
    lasting = 15
    with ThreadPoolExecutor(3) as pool:
        runs = {}
        for name in NODES:
            ok, token, _, _ = n1.register("fleet-node-kill")
            assert ok, "no registration"
            runs[name] = pool.submit(fleet.play, fleet.nodes[name].url("fleet-node-kill", token), "-n", viewers,
                                     "--duration", lasting, "--handshake-timeout", 15, timeout=lasting + 60)
        time.sleep(5)
        fleet.nodes["n2"].kill()
        results = {name: f.result() for name, f in runs.items()}
    for name in ("n1", "n3"):
        r = results[name]
        table.add("node-kill", f"viewers on {name} dropped (of {viewers})", dropped(r), "0", dropped(r) == 0)
        table.add("node-kill", f"frames the viewers on {name} missed", gaps(r), "0", gaps(r) == 0)
    table.add("node-kill", f"viewers on the killed node ended (of {viewers})", dropped(results["n2"]), str(viewers),
              dropped(results["n2"]) == viewers)
    fleet.nodes["n2"].start()


SCENARIOS = {"plays": scenario_plays, "cut": scenario_cut, "master-kill": scenario_master_kill,
             "node-kill": scenario_node_kill}


def run(workdir, korva, bin_dir, net, names, viewers=20, requests=50):
    """Starts the fleet, runs the scenarios named, stops it: the table."""
    table = Table()
    print("fleet: starting (%s) in %s" % ("network namespaces" if net.namespaces else "loopback", workdir), flush=True)
    fleet = Fleet(workdir, korva, bin_dir, net)
    try:
        where = ", ".join(f"{n} {node.addr}:{node.port} (API {node.api_port})" for n, node in fleet.nodes.items())
        print(f"fleet: nodes {where}; redis master {fleet.redis.host}:{fleet.redis.master.port}, sentinels "
              f"{fleet.redis.addresses}; inner server {fleet.camera_addr}", flush=True)
        for name in names:
            if name == "cut" and not net.namespaces:
                table.add("cut", "(needs network namespaces: not run with --loopback)", "-")
                continue
            args = {"plays": (requests,), "cut": (), "master-kill": (viewers,), "node-kill": (viewers,)}[name]
            SCENARIOS[name](fleet, table, *args)
    finally:
        fleet.stop()
    return table


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loopback", action="store_true", help="every process on 127.0.0.1, no namespaces")
    ap.add_argument("--korva", default=str(ROOT / "build/release/korva"))
    ap.add_argument("--bin-dir", default=str(ROOT / "build/release/bin"), help="zlmp-source and zlmp-play")
    ap.add_argument("--workdir", help="logs and configurations (default: a new folder under build/fleet)")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS), help="comma-separated, from: " + ", ".join(SCENARIOS))
    ap.add_argument("--viewers", type=int, default=20, help="live viewers per node in the fault scenarios")
    ap.add_argument("--requests", type=int, default=50, help="requests registered and played in 'plays'")
    ap.add_argument("--json", help="write the table to this file as JSON")
    a = ap.parse_args()
    names = [n for n in a.scenarios.split(",") if n]
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        ap.error("unknown scenario: " + ", ".join(unknown))
    if not a.loopback and os.geteuid() != 0:
        ap.error("network namespaces need root: run as root, or with --loopback")
    if not a.loopback and not shutil.which("nft"):
        ap.error("nft not found (scripts/install-deps installs nftables)")
    base = ROOT / "build" / "fleet"
    base.mkdir(parents=True, exist_ok=True)
    workdir = a.workdir or tempfile.mkdtemp(prefix=time.strftime("%Y%m%d-%H%M%S-"), dir=base)
    net = Loopback() if a.loopback else Namespaces()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the fleet stops in run's finally
    table = run(workdir, a.korva, a.bin_dir, net, names, a.viewers, a.requests)
    if a.json:
        pathlib.Path(a.json).write_text(json.dumps(table.rows, indent=1))
    failed = table.failed()
    print("fleet: %d figures, %d not as expected; logs in %s" % (len(table.rows), len(failed), workdir))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
