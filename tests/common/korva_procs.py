"""Process helpers shared by the process-level tests (tests/e2e), the benchmark scenarios
(bench/scenarios) and scripts/soak: free loopback ports, waiting, what /proc says of a
process, and the peers korva runs beside: zlmp-source (the inner server) and a private
redis-server, each stoppable, killable and restartable on the same port. Every process
started here is stopped by its own pid."""
import json
import os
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


_handed_out = set()


def free_port():
    """A loopback port that nothing is bound to. Under pytest-xdist each worker draws ports
    at random from its own slice of the ports outside the ephemeral range, never one it
    handed out before: a port handed out but not bound yet cannot go to another worker, to
    another test of the same worker or to an outgoing connection, and seldom to another run
    on the same host."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    if not worker.startswith("gw"):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port
    count = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")))
    low, high = _port_range()
    size = (high - low) // count
    base = low + int(worker[2:]) % count * size
    if len(_handed_out) > size // 2:
        _handed_out.clear()  # long since bound or closed
    for _ in range(4 * size):
        port = base + random.randrange(size)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise RuntimeError(f"no free port in {base}-{base + size - 1}")


class WaitTimeout(AssertionError, RuntimeError):
    """A wait that ran out: an assertion for the tests, a runtime error for the scripts."""


def wait_for(pred, timeout=10.0, what="condition", step=0.05):
    """The first true value of `pred()` within `timeout` seconds, or WaitTimeout."""
    end = time.time() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.time() >= end:
            raise WaitTimeout("timed out waiting for " + what)
        time.sleep(step)


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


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
    """A child process, stopped by its pid (SIGTERM, then SIGKILL after `timeout`)."""

    def __init__(self, name, args, **kw):
        self.name = name
        self.args = [str(a) for a in args]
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

    def __init__(self, bin_dir, *opts, listen="127.0.0.1:0", record=None):
        self.bin_dir = bin_dir
        self.opts = [str(o) for o in opts]
        self.record = record
        self._start(listen)

    def _start(self, listen):
        args = [os.path.join(str(self.bin_dir), "zlmp-source"), "--listen", listen, *self.opts]
        if self.record:
            args += ["--record", str(self.record)]
        super().__init__("zlmp-source", args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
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
    outage."""

    def __init__(self, workdir=None, port=None):
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="redis-", dir=workdir)
        self._start()

    def _start(self):
        super().__init__("redis-server", ["redis-server", "--port", self.port, "--bind", "127.0.0.1", "--save", "",
                                          "--appendonly", "no", "--dir", self.dir, "--logfile",
                                          f"{self.dir}/redis.log"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: port_open(self.port) or not self.alive(), 10, what="redis-server")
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
