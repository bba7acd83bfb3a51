"""korva's resident memory around a burst of sessions that wait for their first frame:
before, while they wait, and after they have all closed. The inner server (zlmp-source
with --fps 0) answers every pull and sends no frame.

  /usr/bin/python3 bench/scenarios/session_memory.py --build build/rel -n 3000 --mode vod
  ... --env LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2     (another allocator)
  ... --env GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072          (an allocator setting)
"""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import procs  # noqa: E402


rss_kb, fds = procs.rss_kb, procs.fd_count


def wait(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.2)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/rel")
    ap.add_argument("-n", type=int, default=3000)
    ap.add_argument("--mode", default="vod", choices=["live", "vod"])
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for korva")
    ap.add_argument("--after", default="1,10,30", help="seconds after the last close to read RSS at")
    ap.add_argument("--rounds", type=int, default=1, help="bursts one after the other")
    ap.add_argument("--trim-probe", action="store_true", help="then malloc_trim(0) through gdb, and RSS again")
    a = ap.parse_args()
    build = pathlib.Path(a.build).resolve()
    env = dict(os.environ)
    for kv in a.env:
        k, v = kv.split("=", 1)
        env[k] = v
    work = tempfile.mkdtemp(prefix="korva-mem-")
    src = procs.Source(build / "bin", "--fps", "0", "--threads", "4")
    k = procs.Korva(build / "korva", work, env=env)
    try:
        time.sleep(2)
        for r in range(a.rounds):
            burst(a, build, k, src, env)
    finally:
        k.stop()
        src.stop()


def burst(a, build, k, src, env):
    if True:
        base_fds = fds(k.pid)
        before = rss_kb(k.pid)
        play = subprocess.Popen([str(build / "bin" / "zlmp-play"), f"zlmp://{k.addr}/{a.mode}/mem-cam", "-n", str(a.n),
                                 "--make-token", "--key", procs.SECRET, "--inner", src.addr, "--threads", "4",
                                 "--ping-interval", "0", "--duration", "25", "--json", "-q"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A vod session holds its client socket and a link of its own upstream.
        want = base_fds + a.n * (2 if a.mode == "vod" else 1)
        ok = wait(lambda: fds(k.pid) >= want, 60)
        time.sleep(1)
        during = rss_kb(k.pid)
        opened = fds(k.pid) - base_fds
        play.send_signal(signal.SIGTERM)
        play.wait(60)
        closed_at = time.time() if wait(lambda: fds(k.pid) <= base_fds + 2, 60) else None
        after = []
        for s in [float(x) for x in a.after.split(",")]:
            if closed_at is None:
                after.append(None)
                continue
            time.sleep(max(0.0, closed_at + s - time.time()))
            after.append(rss_kb(k.pid))
        if a.trim_probe:
            # What the allocator would give back if asked (a malloc_trim from outside).
            subprocess.run(["gdb", "-p", str(k.pid), "-batch", "-ex", "call (int)malloc_trim(0)"],
                           capture_output=True, timeout=60)
            time.sleep(1)
            after.append(rss_kb(k.pid))
        label = " ".join(a.env) or "as built"
        print(f"{label}: {a.n} {a.mode} sessions ({'all' if ok else 'not all'} up, {opened} descriptors); "
              f"RSS MiB before {before / 1024:.0f}, waiting {during / 1024:.0f}, after close " +
              ", ".join(f"{s}s {v / 1024:.0f}" if v is not None else f"{s}s ?" for s, v in
                        zip(a.after.split(",") + ["trim"], after)))


if __name__ == "__main__":
    main()
