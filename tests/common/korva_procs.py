"""Process helpers shared by the process-level tests (tests/e2e), the benchmark scenarios
(bench/scenarios) and scripts/soak: free loopback ports, waiting, what /proc says of a
process, and the peers korva runs beside: zlmp-source (the inner server) and a private
redis-server, each stoppable, killable and restartable on the same port. Every process
started here is stopped by its own pid."""
import codecs
import fcntl
import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import tempfile
import time


def _port_range():
    """The loopback ports outside the kernel's ephemeral range (where it picks the local
    ports of outgoing connections and of a bind to port 0): the larger side of it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    below, above = (10000, low), (high + 1, 65536)
    return below if below[1] - below[0] >= above[1] - above[0] else above


# Ports handed out by this process, each with the lock that claims it (see free_port).
_handed_out = {}
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "korva-test-ports")


def _claim(port):
    """Claims `port` for this process among every user of free_port on the host (other
    workers, other test runs beside this one): an flock on a file named after it, held until
    this process ends. False when another process holds it."""
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    fd = os.open(os.path.join(_PORT_LOCKS, str(port)), os.O_CREAT | os.O_RDWR, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _handed_out[port] = fd
    return True


def free_port():
    """A loopback port that nothing is bound to and that no other user of free_port on this
    host has been given: drawn at random outside the ephemeral range (where the kernel picks
    the local ports of outgoing connections and of a bind to port 0), claimed with a lock file
    that this process holds until it ends, so a port handed out but not bound yet cannot go to
    another worker, another test run on the same host, or an outgoing connection. Under
    pytest-xdist each worker draws from its own slice of the range, so the workers of one run
    seldom even try the same port."""
    low, high = _port_range()
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    count, index = 1, 0
    if worker.startswith("gw"):
        count = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")))
        index = int(worker[2:]) % count
    size = (high - low) // count
    base = low + index * size
    if len(_handed_out) > size // 2:
        # Long since bound or closed: give the oldest half back.
        for port in list(_handed_out)[:len(_handed_out) // 2]:
            os.close(_handed_out.pop(port))
    for _ in range(4 * size):
        port = base + random.randrange(size)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if _claim(port):
            return port
    raise RuntimeError(f"no free port in {base}-{base + size - 1}")


def handed_out(port):
    """Whether free_port gave `port` to this process."""
    return port in _handed_out


class WaitTimeout(AssertionError, RuntimeError):
    """A wait that ran out: an assertion for the tests, a runtime error for the scripts."""


def wait_for(pred, timeout=30.0, what="condition", step=0.05):
    """The first true value of `pred()` within `timeout` seconds, or WaitTimeout."""
    end = time.time() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.time() >= end:
            raise WaitTimeout("timed out waiting for " + what)
        time.sleep(step)


class LogTail:
    """The text a log file has had so far, read incrementally: each `text()` reads only the
    bytes written since the last one. `path` may be a link that the writer moves to a new
    file when it rolls its log over (korva.log): the rest of the old file is read first, then
    the new one from its start, so the text is every record in order."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self._text = ""
        self._file = None
        self._inode = None
        self._decoder = None

    def _drain(self):
        chunk = self._file.read()
        if chunk:
            self._text += self._decoder.decode(chunk)

    def text(self):
        while True:
            if self._file is None:
                try:
                    self._file = open(self.path, "rb")
                except FileNotFoundError:
                    break
                self._inode = os.fstat(self._file.fileno()).st_ino
                self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
            self._drain()
            try:
                if os.stat(self.path).st_ino == self._inode:
                    break
            except FileNotFoundError:
                break
            self._drain()  # rolled over: what the old file got last, then the new file
            self._file.close()
            self._file = None
        return self._text

    def wait_for(self, text, count=1, timeout=30):
        """The text once it holds `text` at least `count` times."""
        return wait_for(lambda: (lambda t: t if t.count(text) >= count else None)(self.text()), timeout,
                        what="%d x %r in %s" % (count, text, self.path.name))

    def close(self):
        if self._file:
            self._file.close()
            self._file = None


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def _sockets(pid):
    """(local port, state) of each TCP socket (IPv4 and IPv6) a process holds: its sockets in
    /proc/PID/fd as /proc/PID/net/tcp* show them (state 0A: listening, 01: established)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return []
    out = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                for line in list(f)[1:]:
                    fields = line.split()
                    if fields[9] in inodes:
                        out.append((int(fields[1].rsplit(":", 1)[1], 16), fields[3]))
        except OSError:
            pass
    return out


def listening(pid):
    """The TCP ports a process listens on."""
    return {port for port, state in _sockets(pid) if state == "0A"}


def accepted(pid, port):
    """How many connections a process holds that it accepted on `port` (any state but
    listening)."""
    return len([1 for p, state in _sockets(pid) if p == port and state != "0A"])


def cpu_seconds(pid):
    """utime + stime of all the threads of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    """Resident memory of a process (VmRSS), KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    """Open descriptors of a process."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def sanitized(binary):
    """The sanitizer runtime a binary links (asan, tsan), or None. Their allocators keep
    freed memory on purpose, so resident-memory targets mean nothing there."""
    try:
        out = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for name in ("asan", "tsan", "msan"):
        if f"lib{name}" in out:
            return name
    return None


class Proc:
    """A child process, stopped by its pid (SIGTERM, then SIGKILL after `timeout`). `wrap`
    goes before its command (`ip netns exec NAME`, which execs it: the pid stays its own)."""

    def __init__(self, name, args, wrap=(), **kw):
        self.name = name
        self.args = [str(a) for a in (*wrap, *args)]
        self.kw = kw
        self.proc = subprocess.Popen(self.args, **kw)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            self.proc.send_signal(sig)

    def kill(self):
        """SIGKILL, and wait for it."""
        if self.alive():
            self.proc.kill()
        self.proc.wait()

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # A stopped (SIGSTOP) child never ends on SIGTERM; it was killed above.
        return self.proc.returncode


class Source(Proc):
    """zlmp-source, the inner server. Control commands go to its standard input; the first
    line of its standard output names the address it listens on. `restart` brings up a
    new one on the same address (after a kill, say)."""

    def __init__(self, bin_dir, *opts, listen="127.0.0.1:0", record=None, wrap=()):
        self.bin_dir = bin_dir
        self.opts = [str(o) for o in opts]
        self.record = record
        self.wrap = wrap
        self._start(listen)

    def _start(self, listen):
        args = [os.path.join(str(self.bin_dir), "zlmp-source"), "--listen", listen, *self.opts]
        if self.record:
            args += ["--record", str(self.record)]
        super().__init__("zlmp-source", args, wrap=self.wrap, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, bufsize=1)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError(f"zlmp-source did not start: {line!r}")
        self.addr = line.split()[1]
        self.port = int(self.addr.rsplit(":", 1)[1])

    def command(self, cmd):
        """One control command and its answer line."""
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def status(self):
        """{"links": open links, "streaming": those streaming}."""
        answer = self.command("status")
        if not answer.startswith("ok status "):
            raise RuntimeError(f"zlmp-source status: {answer!r}")
        return json.loads(answer[len("ok status "):])

    def restart(self):
        """A new zlmp-source on the same address, once this one has ended."""
        self.stop()
        self._start(self.addr)


class Redis(Proc):
    """A private redis-server on a free loopback port, without persistence. `kill` and
    `restart` (same port, empty again), `pause` and `resume` (SIGSTOP, SIGCONT) make an
    outage. `head` goes before the options (a sentinel's configuration file and --sentinel),
    `extra` after them; `host` and `wrap` place it elsewhere (a network namespace)."""

    def __init__(self, workdir=None, port=None, head=(), extra=(), host="127.0.0.1", wrap=()):
        self.port = port or free_port()
        self.host = host
        self.wrap = wrap
        self.dir = tempfile.mkdtemp(prefix="redis-", dir=workdir)
        self.head = [str(a) for a in head]
        self.extra = [str(a) for a in extra]
        self._start()

    def _start(self):
        super().__init__("redis-server", ["redis-server", *self.head, "--port", self.port, "--bind", self.host,
                                          "--save", "", "--appendonly", "no", "--dir", self.dir, "--logfile",
                                          f"{self.dir}/redis.log", *self.extra],
                         wrap=self.wrap, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: port_open(self.port, self.host) or not self.alive(), 10, what="redis-server")
        if not self.alive():
            raise RuntimeError("redis-server did not start; see " + self.dir + "/redis.log")

    def pause(self):
        self.signal(signal.SIGSTOP)

    def resume(self):
        self.signal(signal.SIGCONT)

    def restart(self):
        self.kill()
        self._start()

    def stop(self, timeout=10):
        self.resume()
        return super().stop(timeout)


def redis_cli(port, *args, host="127.0.0.1", password=None):
    """redis-cli's raw answer to one command, without the final newline."""
    auth = ["-a", password, "--no-auth-warning"] if password else []
    out = subprocess.run(["redis-cli", "-h", host, "-p", str(port), *auth, "--raw", *map(str, args)],
                         capture_output=True, text=True, timeout=30).stdout
    return out.rstrip("\n")


class SentinelGroup:
    """A Redis master, its replica and three sentinels that watch it under `name`, each a
    private process on a loopback port of its own. The sentinels take the master for down
    1 s after it stops answering and fail over to the replica. Once started, every process
    is up, the replica in sync, and each sentinel knows the replica and the two others
    (waited for on what the servers answer). `host`, `wrap` and `ports` (master, replica, three
    sentinels) place the group elsewhere (a network namespace of its own); with `password`
    every server and sentinel asks for it (off loopback Redis takes no client without one)."""

    def __init__(self, workdir, name="korva-test", host="127.0.0.1", wrap=(), ports=None, password=None):
        self.name = name
        self.host = host
        self.password = password
        auth = ["--requirepass", password, "--masterauth", password] if password else []
        ports = list(ports or [None] * 5)
        self.master = Redis(workdir, ports[0], extra=["--repl-diskless-sync-delay", 0, *auth], host=host, wrap=wrap)
        self.replica = Redis(workdir, ports[1], extra=["--replicaof", host, self.master.port, *auth], host=host,
                             wrap=wrap)
        self.sentinels = []

        def cli(port, *args):
            return redis_cli(port, *args, host=host, password=password)

        try:
            # Started after the replica's link is up, a sentinel finds it in the master's first answer.
            wait_for(lambda: "state=online" in cli(self.master.port, "INFO", "replication"), 20, "the replica in sync")
            for port in ports[2:]:
                port = port or free_port()
                conf = os.path.join(self.master.dir, f"sentinel-{port}.conf")
                with open(conf, "w") as f:
                    f.write(f"sentinel monitor {name} {host} {self.master.port} 2\n"
                            f"sentinel down-after-milliseconds {name} 1000\n"
                            f"sentinel failover-timeout {name} 3000\n")
                    if password:
                        f.write(f"sentinel auth-pass {name} {password}\nrequirepass {password}\n"
                                f"sentinel sentinel-pass {password}\n")
                self.sentinels.append(Redis(workdir, port=port, head=[conf, "--sentinel"], host=host, wrap=wrap))
            replica = f"{host}:{self.replica.port}\n"
            for s in self.sentinels:
                wait_for(lambda: cli(s.port, "SENTINEL", "ckquorum", name).startswith("OK 3 ")
                         and replica in cli(s.port, "SENTINEL", "replicas", name), 20,
                         "sentinel %d ready" % s.port)
        except BaseException:
            self.stop()
            raise

    @property
    def addresses(self):
        """The sentinels as redis.sentinels takes them."""
        return ",".join("%s:%d" % (self.host, s.port) for s in self.sentinels)

    def named(self, sentinel=0):
        """The port the sentinel names as the master's, or None."""
        answer = redis_cli(self.sentinels[sentinel].port, "SENTINEL", "get-master-addr-by-name", self.name,
                           host=self.host, password=self.password).split()
        return int(answer[1]) if len(answer) == 2 else None

    def stop(self):
        for p in [*self.sentinels, self.replica, self.master]:
            p.stop()
