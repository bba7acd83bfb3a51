"""The process-level scenarios: live fan-out (korva beside the writev floor), live fan-out
over wss (beside the same fan-out over TCP), vod 1:1 (korva beside haproxy), vod and download
of the largest messages, session set-up rate, and the play-URL API (beside redis-benchmark). Each returns table rows:
(scenario, case, figure, korva, reference, ratio, target, ok)."""
import os
import re
import statistics
import subprocess
import tempfile
import time

import procs

STREAM = ["--bitrate", 4000000, "--fps", 25, "--gop", 50]


class Ctx:
    def __init__(self, build, seconds, warmup, log_level, play_threads, log, slow=0):
        self.bin = build / "bin"
        self.bench = build / "bench"
        self.korva_bin = build / "korva"
        self.seconds = seconds
        self.warmup = warmup
        self.log_level = log_level
        self.play_threads = play_threads
        self.slow = slow  # viewers per fan-out point that stop reading for a while
        self.log = log
        self.work = tempfile.mkdtemp(prefix="korva-bench-")
        self.results = {}
        self.korva_missing = None  # why korva cannot be measured, once found out

    def korva_available(self):
        return self.korva_bin.exists()


def row(scenario, case, figure, korva, ref=None, ratio=None, target="", ok=None):
    return {"scenario": scenario, "case": case, "figure": figure, "korva": korva, "reference": ref,
            "ratio": ratio, "target": target, "ok": ok}


def _ratio(a, b):
    if a is None or b is None or not b:
        return None
    return a / b


def _window(ctx, warmup=None):
    w = ctx.warmup if warmup is None else warmup
    return ["--warmup", w, "--duration", w + ctx.seconds]


# Live viewers joining a shared stream each ask the inner server for an I frame, which it
# sends at its next frame: while 2000 viewers set up, nearly every frame is an I frame and
# the stream is several times its rate. Here (6 cores, load 15 to 20) that is over within
# about 1 s per 500 viewers after the last has joined; the window opens after it, for the
# floor too.
def _fanout_warmup(ctx, n):
    return max(ctx.warmup, 4 + n / 500)


def _start_korva(ctx, source_addr):
    """A fresh korva, or the reason there is none. A korva whose ZLMP port does not answer
    a handshake (its stream server not built yet) counts as none."""
    if ctx.korva_missing:
        return None, ctx.korva_missing
    if not ctx.korva_available():
        ctx.korva_missing = "no korva binary"
        return None, ctx.korva_missing
    try:
        k = procs.Korva(ctx.korva_bin, ctx.work, ctx.log_level)
    except RuntimeError as e:
        ctx.korva_missing = str(e)
        return None, ctx.korva_missing
    probe = procs.play(ctx.bin, f"zlmp://{k.addr}/live/probe-cam", 1, "--make-token", "--key", procs.SECRET,
                       "--inner", source_addr, "--handshake-timeout", 3, "--duration", 1)
    if probe["handshakes"] != 1:
        k.stop()
        ctx.korva_missing = "korva answers no ZLMP handshake (%s)" % probe["per_viewer"][0]["end_reason"]
        return None, ctx.korva_missing
    return k, None


def _fanout_figures(out):
    keep = out["aggregate"]["keeping_up"]
    t = out.get("target", {})
    return {
        "gbit_s": out["aggregate"]["all"]["mbit_s"] / 1000,
        "cpu_per_gbit": t.get("cpu_s_per_gbit"),
        "cpu_s": t.get("cpu_s"),
        "lost": keep["gaps"],
        "slow_lost": out["aggregate"]["stalled"]["gaps"],
        "bad": keep["bad_frames"],
        "p50": keep["latency"]["p50_ms"],
        "p99": keep["latency"]["p99_ms"],
        "max": keep["latency"]["max_ms"],
        "start_p99": keep["latency_frame_start"]["p99_ms"],
        "rss_per_viewer_kb": t.get("rss_kb_per_viewer"),
        "handshakes": out["handshakes"],
        "viewers": out["viewers"],
        "play_cpu_per_gbit": out["self_cpu_s"] / max(out["aggregate"]["all"]["bytes"] * 8 / 1e9, 1e-9),
    }


def _slow_opts(ctx, n, warmup=None):
    """The first `slow` viewers stall for half the window, from its start on."""
    k = min(ctx.slow, n - 1)
    if k <= 0:
        return []
    return ["--stall-viewers", k, "--stall-after", ctx.warmup if warmup is None else warmup,
            "--stall-for", ctx.seconds / 2]


def cpu_window(ctx, seconds=1.5, warmup=1):
    """How far the CPU figures can be trusted on this host, this run: zlmp-play's --cpu-pid
    read over its window on a process that spins (a whole core when the host has one for
    it), beside the window it was asked for, with one viewer of the floor's stream."""
    spin = procs.Proc("spin", ["/usr/bin/python3", "-c", "while True: pass"])
    floor = procs.Floor(ctx.bench, *STREAM, "--threads", 1)
    try:
        out = procs.play(ctx.bin, f"zlmp://{floor.addr}/live/bench-cam", 1, "--token", "floor", "--no-key",
                         "--cpu-pid", spin.pid, "--warmup", warmup, "--duration", warmup + seconds)
    finally:
        floor.stop()
        spin.stop()
    w, cpu = out["window_s"], out["target"]["cpu_s"]
    ctx.results["cpu_window"] = {"window_s": w, "cpu_s": cpu, "self_cpu_s": out["self_cpu_s"]}
    case = f"{seconds:g} s window, a spinning process"
    return [
        row("calibration", case, "zlmp-play's window s (asked for)", w, seconds, _ratio(w, seconds),
            f"{seconds:g} to {seconds + 0.2:g}", seconds <= w <= seconds + 0.2),
        row("calibration", case, "its CPU over the window, cores (--cpu-pid)", _ratio(cpu, w), None, None,
            "0.9 to 1.05 (less: the host is busy, CPU figures of this run run low)",
            0.9 <= (_ratio(cpu, w) or 0) <= 1.05),
        row("calibration", case, "zlmp-play's own core-s over the window", out["self_cpu_s"], None, None, "< 0.5",
            out["self_cpu_s"] < 0.5),
    ]


def fanout(ctx, counts):
    rows = cpu_window(ctx)
    src = procs.Source(ctx.bin, *STREAM, "--threads", 2)
    try:
        for n in counts:
            warmup = _fanout_warmup(ctx, n)
            ctx.log(f"fan-out: {n} viewers, floor")
            floor = procs.Floor(ctx.bench, *STREAM, "--threads", 4)
            try:
                out = procs.play(ctx.bin, f"zlmp://{floor.addr}/live/bench-cam", n, "--token", "floor", "--no-key",
                                 "--threads", ctx.play_threads, "--cpu-pid", floor.pid, *_window(ctx, warmup),
                                 *_slow_opts(ctx, n, warmup))
            finally:
                floor.stop()
            f = _fanout_figures(out)
            ctx.results.setdefault("fanout", {}).setdefault(n, {})["floor"] = f
            ctx.log(f"fan-out: {n} viewers, korva")
            k, why = _start_korva(ctx, src.addr)
            kf = None
            if k:
                try:
                    out = procs.play(ctx.bin, f"zlmp://{k.addr}/live/bench-cam", n, "--make-token", "--key",
                                     procs.SECRET, "--inner", src.addr, "--threads", ctx.play_threads,
                                     "--cpu-pid", k.pid, *_window(ctx, warmup), *_slow_opts(ctx, n, warmup))
                finally:
                    k.stop()
                kf = _fanout_figures(out)
                ctx.results["fanout"][n]["korva"] = kf
            else:
                ctx.results["fanout"][n]["korva"] = {"not_run": why}
            g = (lambda key: kf[key]) if kf else (lambda key: None)
            slow = len(_slow_opts(ctx, n)) and min(ctx.slow, n - 1)
            case = f"{n} viewers" + (f" ({slow} slow)" if slow else "")
            cpg = g("cpu_per_gbit")
            ratio = _ratio(cpg, f["cpu_per_gbit"])
            rows += [
                row("live fan-out", case, "core-s per delivered Gbit (korva / floor)", cpg, f["cpu_per_gbit"], ratio,
                    "ratio <= 1.3", None if kf is None or n < 500 else ratio <= 1.3),
                row("live fan-out", case, "delivered Gbit/s", g("gbit_s"), f["gbit_s"], _ratio(g("gbit_s"), f["gbit_s"])),
                row("live fan-out", case, "frames lost, viewers keeping up", g("lost"), f["lost"], None, "0",
                    None if kf is None else kf["lost"] == 0 and kf["handshakes"] == n),
                *([row("live fan-out", case, "frames dropped for the slow viewers", g("slow_lost"), f["slow_lost"])]
                  if slow else []),
                row("live fan-out", case, "latency p50 ms", g("p50"), f["p50"]),
                row("live fan-out", case, "latency p99 ms", g("p99"), f["p99"], None, "<= 1.5 floor + 1",
                    None if kf is None or n < 500 else kf["p99"] <= 1.5 * f["p99"] + 1),
                row("live fan-out", case, "latency p99 to frame start ms", g("start_p99"), f["start_p99"]),
                row("live fan-out", case, "resident memory per viewer KiB", g("rss_per_viewer_kb"), None, None,
                    "<= 16" if n >= 1000 else "",
                    None if kf is None or n < 1000 or g("rss_per_viewer_kb") is None else g("rss_per_viewer_kb") <= 16),
                row("live fan-out", case, "zlmp-play core-s per Gbit", g("play_cpu_per_gbit"), f["play_cpu_per_gbit"]),
            ]
            if not kf:
                first = next(r for r in rows if r["case"] == case)
                first["korva"] = "not run: " + why
    finally:
        src.stop()
    return rows


# The set-up of n viewers (handshakes, then each viewer's first burst) is caught up on
# within about this long here, over wss, at a load of 10 on 15 cores: the warm-up of the
# wss scenario is at least this, over TCP too so that both windows start alike.
def _wss_warmup(ctx, n):
    return max(ctx.warmup, 4 + n / 30)


# Drained: every viewer playing and the frames' latency p99 under this, each second from
# then on until the window opens.
DRAINED_P99_MS = 100


def _drained_at(out, n, warmup):
    """When the set-up was caught up on (seconds into the run, from zlmp-play's --interval
    lines), or None when it was not by the time the window opened."""
    at = None
    for line in out.get("_stderr", "").splitlines():
        m = re.match(r"\s*([\d.]+)s\s+viewers (\d+)/\d+ .* p99 ([\d.]+) ms", line)
        if not m:
            continue
        t, playing, p99 = float(m[1]), int(m[2]), float(m[3])
        if t > warmup:
            break
        if playing == n and p99 < DRAINED_P99_MS:
            at = at if at is not None else t - 1
        else:
            at = None
    return at


def wss_fanout(ctx, counts):
    """Live fan-out to the same viewer counts over wss and over TCP, each through a fresh
    korva with the same stream: CPU per delivered Gbit of both, and where the wss CPU goes
    (perf, when it can sample here)."""
    rows = []
    if not ctx.korva_available():
        return [row("wss fan-out", "-", "not run", "no korva binary")]
    cert = procs.make_cert(ctx.work)
    perf = procs.perf_works()
    src = procs.Source(ctx.bin, *STREAM, "--threads", 2)
    try:
        for n in counts:
            figures = {}
            shares = {}
            warmup = _wss_warmup(ctx, n)
            for proto in ("tcp", "wss"):
                ctx.log(f"wss fan-out: {n} viewers over {proto}")
                k = procs.Korva(ctx.korva_bin, ctx.work, ctx.log_level, ws_cert=cert)
                try:
                    if proto == "tcp":
                        url, tls = f"zlmp://{k.addr}/live/bench-cam", []
                    else:
                        url, tls = f"wss://{k.ws_addr}/live/bench-cam", ["--ca", cert[0]]
                    sampler = procs.PerfShares(k.pid, warmup, ctx.seconds, ctx.work) if perf and \
                        proto == "wss" else None
                    out = procs.play(ctx.bin, url, n, "--make-token", "--key", procs.SECRET, "--inner", src.addr,
                                     "--threads", ctx.play_threads, "--cpu-pid", k.pid, *tls, "--interval", 1,
                                     "--warmup", warmup, "--duration", warmup + ctx.seconds)
                    if sampler:
                        shares = sampler.Shares()
                finally:
                    k.stop()
                figures[proto] = _fanout_figures(out)
                figures[proto]["drained_at"] = _drained_at(out, n, warmup)
            ctx.results.setdefault("wss_fanout", {})[n] = {**figures, "perf_shares": shares}
            t, w = figures["tcp"], figures["wss"]
            ratio = _ratio(w["cpu_per_gbit"], t["cpu_per_gbit"])
            case = f"{n} viewers"
            tls_share = (shares.get("libcrypto.so.3", 0) + shares.get("libssl.so.3", 0)) if shares else None
            drained = lambda f: f["drained_at"] is not None  # noqa: E731
            rows += [
                row("wss fan-out", case, f"set-up caught up on, s into the run (window from {warmup:.0f} s)",
                    w["drained_at"], t["drained_at"], None, f"< {warmup:.0f}", drained(w) and drained(t)),
                row("wss fan-out", case, "core-s per delivered Gbit (wss / tcp)", w["cpu_per_gbit"],
                    t["cpu_per_gbit"], ratio, "ratio <= 1.3", None if ratio is None else ratio <= 1.3),
                row("wss fan-out", case, "delivered Gbit/s", w["gbit_s"], t["gbit_s"], _ratio(w["gbit_s"], t["gbit_s"])),
                row("wss fan-out", case, "frames lost, viewers keeping up", w["lost"], t["lost"], None, "0",
                    w["lost"] == 0 and w["handshakes"] == n and t["lost"] == 0),
                row("wss fan-out", case, "latency p50 ms", w["p50"], t["p50"], None, "< 1000 both",
                    0 < w["p50"] < 1000 and 0 < t["p50"] < 1000),
                row("wss fan-out", case, "latency p99 ms", w["p99"], t["p99"]),
                row("wss fan-out", case, "resident memory per viewer KiB", w["rss_per_viewer_kb"],
                    t["rss_per_viewer_kb"]),
                row("wss fan-out", case, "TLS share of korva's CPU (perf: libcrypto + libssl)",
                    tls_share if perf else "perf cannot sample here"),
                row("wss fan-out", case, "kernel share of korva's CPU (perf)",
                    shares.get("[kernel.kallsyms]") if shares else None),
                row("wss fan-out", case, "zlmp-play core-s per Gbit", w["play_cpu_per_gbit"], t["play_cpu_per_gbit"]),
            ]
    finally:
        src.stop()
    return rows


def vod(ctx, playbacks):
    rows = []
    src = procs.Source(ctx.bin, *STREAM, "--fast", "--threads", 4)
    window = ["--warmup", 2, "--duration", 2 + ctx.seconds]
    common = ["--make-token", "--key", procs.SECRET, "--inner", src.addr, "--threads", ctx.play_threads,
              "--gaps", "gop", "--gop", 50, *window]

    def play_through(relay):
        # The playbacks through one relay; the source's own CPU shows whether it was the limit.
        c0 = procs.cpu_seconds(src.pid)
        t0 = time.time()
        out = procs.play(ctx.bin, f"zlmp://{relay.addr}/vod/bench-cam", playbacks, "--cpu-pid", relay.pid, *common)
        src_cores = (procs.cpu_seconds(src.pid) - c0) / (time.time() - t0)
        return {"gbit_s": out["aggregate"]["all"]["mbit_s"] / 1000, "cpu_per_gbit": out["target"]["cpu_s_per_gbit"],
                "gaps": out["aggregate"]["all"]["gaps"], "source_cores": src_cores, "handshakes": out["handshakes"]}

    try:
        ctx.log(f"vod: {playbacks} playbacks through haproxy")
        hap = procs.Haproxy(src.addr, ctx.work)
        try:
            h = play_through(hap)
        finally:
            hap.stop()
        ctx.results["vod_haproxy"] = h
        ctx.log(f"vod: {playbacks} playbacks through korva")
        k, why = _start_korva(ctx, src.addr)
        kv = None
        if k:
            try:
                kv = play_through(k)
            finally:
                k.stop()
            ctx.results["vod_korva"] = kv
        else:
            ctx.results["vod_korva"] = {"not_run": why}
        g = (lambda key: kv[key]) if kv else (lambda key: None)
        case = f"{playbacks} playbacks"
        rows += [
            row("vod 1:1", case, "aggregate Gbit/s (korva / haproxy)", g("gbit_s") if kv else "not run: " + why,
                h["gbit_s"], _ratio(g("gbit_s"), h["gbit_s"]), ">= haproxy",
                None if kv is None else kv["gbit_s"] >= h["gbit_s"]),
            row("vod 1:1", case, "core-s per Gbit", g("cpu_per_gbit"), h["cpu_per_gbit"],
                _ratio(g("cpu_per_gbit"), h["cpu_per_gbit"]), "<= haproxy",
                None if kv is None else kv["cpu_per_gbit"] <= h["cpu_per_gbit"]),
            row("vod 1:1", case, "frames missing", g("gaps"), h["gaps"], None, "0",
                None if kv is None else kv["gaps"] == 0),
            row("vod 1:1", case, "zlmp-source cores busy", g("source_cores"), h["source_cores"]),
        ]
    finally:
        src.stop()
    return rows


# Every frame an I frame whose body is the 1 MiB limit (the source caps it there): one
# such message fills a whole write, and one at a time fits a viewer's 1.5 MiB queue.
LARGEST = ["--fps", 25, "--gop", 1, "--bitrate", 2000000000, "--no-audio"]


def largest(ctx, playbacks, seconds=4):
    """Vod and download of the largest messages: `playbacks` at once through one korva, each
    `seconds` of a stream of LARGEST, from a source that sends it as fast as the path takes
    it (fast: the viewers read as fast as they can) or at its 25 frames a second (paced).
    Every frame must arrive: each viewer counts its frames against the `seconds` x 25 the
    source sent, then the source ends the stream."""
    rows = []
    for pacing in ("fast", "paced"):
        src = procs.Source(ctx.bin, *LARGEST, *(["--fast"] if pacing == "fast" else []), "--duration", seconds,
                           "--threads", 4)
        try:
            for mode in ("vod", "download"):
                ctx.log(f"largest: {playbacks} {mode} playbacks, {pacing}")
                k, why = _start_korva(ctx, src.addr)
                case = f"{playbacks} {mode}, 1 MiB frames, {pacing}"
                if not k:
                    rows.append(row("largest messages", case, "frames arrived", "not run: " + why))
                    continue
                try:
                    out = procs.play(ctx.bin, f"zlmp://{k.addr}/{mode}/big-cam", playbacks, "--make-token", "--key",
                                     procs.SECRET, "--inner", src.addr, "--threads", ctx.play_threads, "--cpu-pid",
                                     k.pid, "--gaps", "gop", "--gop", 1, timeout=120 + 10 * seconds)
                finally:
                    k.stop()
                a = out["aggregate"]["all"]
                sent = playbacks * seconds * 25
                fig = {"gbit_s": a["mbit_s"] / 1000, "cpu_per_gbit": out["target"].get("cpu_s_per_gbit"),
                       "frames": a["frames"], "sent": sent, "bad": a["bad_frames"]}
                ctx.results.setdefault("largest", {})[f"{mode}_{pacing}"] = fig
                rows += [
                    row("largest messages", case, "frames arrived / sent", f"{a['frames']} / {sent}", None, None,
                        "all", a["frames"] == sent and a["bad_frames"] == 0),
                    row("largest messages", case, "aggregate Gbit/s", fig["gbit_s"]),
                    row("largest messages", case, "core-s per Gbit", fig["cpu_per_gbit"]),
                ]
        finally:
            src.stop()
    return rows


def stall(ctx, viewers, stalled, stall_seconds, rounds=2, tail=10):
    """Slow viewers beside viewers that keep up: N live viewers of one 4 Mbit/s stream, once
    all reading (the baseline) and once with K of them not reading for S seconds from the
    window's start (long enough to fill their caches and socket buffers, so the drop policy
    runs), each on a fresh korva over the same window of S seconds and a `tail` after them (in
    which a stalled viewer still connected reads again); `rounds` such pairs, one
    after the other, so that load from elsewhere on the host meets both kinds alike. What the
    others see: frames lost (target 0) and their latency p99, the median of the rounds (target
    within 20 % of the baseline's)."""
    rows = []
    src = procs.Source(ctx.bin, *STREAM, "--threads", 2)
    case = f"{viewers} viewers, {stalled} stalled {stall_seconds:g} s"
    runs = {"baseline": [], "stalled": []}
    try:
        for r in range(rounds):
            for label, k_stalled in (("baseline", 0), ("stalled", stalled)):
                ctx.log(f"stall: round {r + 1}, {viewers} viewers, {k_stalled} stalled for {stall_seconds:g} s")
                k, why = _start_korva(ctx, src.addr)
                if not k:
                    ctx.results["stall"] = {"not_run": why}
                    return [row("slow viewers", case, "frames lost, viewers keeping up", "not run: " + why)]
                stall_opts = (["--stall-viewers", k_stalled, "--stall-after", ctx.warmup, "--stall-for",
                               stall_seconds] if k_stalled else [])
                try:
                    out = procs.play(ctx.bin, f"zlmp://{k.addr}/live/bench-cam", viewers, "--make-token", "--key",
                                     procs.SECRET, "--inner", src.addr, "--threads", ctx.play_threads, "--cpu-pid",
                                     k.pid, "--warmup", ctx.warmup, "--duration", ctx.warmup + stall_seconds + tail,
                                     *stall_opts)
                finally:
                    k.stop()
                # From korva's own log (session names can repeat: count lines): the sessions
                # whose cache filled up (the drop policy's first line, once per session) and
                # those a write time-out ended.
                log = "".join(f.read_text(errors="replace") for f in sorted((k.dir / "log").glob("20*.log")))
                keep, slow = out["aggregate"]["keeping_up"], out["aggregate"]["stalled"]
                closed = [v for v in out["per_viewer"] if v["state"] != "playing"]
                runs[label].append({
                    "lost": keep["gaps"], "bad": keep["bad_frames"], "p50": keep["latency"]["p50_ms"],
                    "p99": keep["latency"]["p99_ms"], "max": keep["latency"]["max_ms"], "frames": keep["frames"],
                    "handshakes": out["handshakes"], "slow_frames": slow["frames"], "slow_lost": slow["gaps"],
                    "closed": len(closed), "closed_stalled": len([v for v in closed if v["stalls"]]),
                    "dropping_sessions": log.count("cache is full, discard P Frame"),
                    "write_timeouts": len([ln for ln in log.splitlines()
                                           if "sendData failed" in ln and "i/o timeout" in ln]),
                    "cpu_per_gbit": out.get("target", {}).get("cpu_s_per_gbit"),
                    "cpu_s": out.get("target", {}).get("cpu_s")})
    finally:
        src.stop()
    ctx.results["stall"] = runs
    med = lambda label, key: statistics.median(x[key] for x in runs[label])  # noqa: E731
    tot = lambda label, key: sum(x[key] for x in runs[label])  # noqa: E731
    ratio = _ratio(med("stalled", "p99"), med("baseline", "p99"))
    per_round = " / ".join(f"{s['p99'] / b['p99']:.2f}" for b, s in zip(runs["baseline"], runs["stalled"]))
    all_up = all(x["handshakes"] == viewers for label in runs for x in runs[label])
    rows += [
        row("slow viewers", case, f"frames lost, viewers keeping up, {rounds} rounds (stalled runs / baselines)",
            tot("stalled", "lost"), tot("baseline", "lost"), None, "0",
            tot("stalled", "lost") == 0 and tot("baseline", "lost") == 0 and all_up),
        row("slow viewers", case, "latency p99 ms, viewers keeping up (median of the rounds)", med("stalled", "p99"),
            med("baseline", "p99"), ratio, "ratio <= 1.2", ratio is not None and ratio <= 1.2),
        row("slow viewers", case, "latency p99 ratio, each round", per_round),
        row("slow viewers", case, "latency p50 ms, viewers keeping up (median)", med("stalled", "p50"),
            med("baseline", "p50"), _ratio(med("stalled", "p50"), med("baseline", "p50"))),
        row("slow viewers", case, "latency max ms, viewers keeping up (median)", med("stalled", "max"),
            med("baseline", "max")),
        row("slow viewers", case, "sessions whose cache filled up (drop policy ran), per run",
            med("stalled", "dropping_sessions"), med("baseline", "dropping_sessions")),
        row("slow viewers", case, "frames missing at stalled viewers that read again (the drop policy ran)",
            tot("stalled", "slow_lost"), None, None, "> 0", tot("stalled", "slow_lost") > 0),
        row("slow viewers", case, "stalled viewers closed by korva, per run (its write time-outs)",
            f"{med('stalled', 'closed_stalled'):g} of {stalled} ({med('stalled', 'write_timeouts'):g})"),
        row("slow viewers", case, "viewers keeping up closed", tot("stalled", "closed") - tot("stalled", "closed_stalled"),
            tot("baseline", "closed"), None, "0",
            tot("stalled", "closed") == tot("stalled", "closed_stalled") and tot("baseline", "closed") == 0),
        row("slow viewers", case, "core-s per delivered Gbit (median)", med("stalled", "cpu_per_gbit"),
            med("baseline", "cpu_per_gbit"), _ratio(med("stalled", "cpu_per_gbit"), med("baseline", "cpu_per_gbit"))),
        row("slow viewers", case, "korva core-s over the window (median)", med("stalled", "cpu_s"),
            med("baseline", "cpu_s"), _ratio(med("stalled", "cpu_s"), med("baseline", "cpu_s"))),
    ]
    return rows


def setup(ctx, sessions, concurrency, handshake_sessions):
    rows = []
    src = procs.Source(ctx.bin, *STREAM, "--fast", "--threads", 4)
    try:
        k, why = _start_korva(ctx, src.addr)
        if not k:
            ctx.results["setup"] = {"not_run": why}
            return [row("session set-up", f"{sessions} sessions", "set-ups per second to first frame",
                        "not run: " + why)]
        try:
            for mode in ("vod", "live"):
                ctx.log(f"set-up: {sessions} {mode} sessions, {concurrency} at a time")
                c0 = procs.cpu_seconds(k.pid)
                out = procs.play(ctx.bin, f"zlmp://{k.addr}/{mode}/bench-cam", sessions, "--make-token", "--key",
                                 procs.SECRET, "--inner", src.addr, "--first-frame-only", "--concurrency",
                                 concurrency, "--threads", ctx.play_threads, "--duration", 60)
                cpu = procs.cpu_seconds(k.pid) - c0
                s = out["setup"]
                r = {"rate": s["rate_per_s"], "p50": s["to_first_frame"]["p50_ms"],
                     "p99": s["to_first_frame"]["p99_ms"], "first_frames": s["first_frames"],
                     "cpu_ms_per_session": cpu * 1000 / max(s["first_frames"], 1)}
                ctx.results.setdefault("setup", {})[mode] = r
                case = f"{sessions} {mode}, {concurrency} at a time"
                rows += [
                    row("session set-up", case, "set-ups per second to first frame", r["rate"], None, None,
                        "", None if r["first_frames"] == sessions else False),
                    row("session set-up", case, "to first frame p50 / p99 ms", f"{r['p50']:.1f} / {r['p99']:.1f}"),
                    row("session set-up", case, "korva core-ms per session", r["cpu_ms_per_session"]),
                ]
            rows += _setup_to_answer(ctx, k, src, handshake_sessions, concurrency)
        finally:
            k.stop()
    finally:
        src.stop()
    return rows


def _setup_to_answer(ctx, k, src, sessions, concurrency):
    """Live sessions that each leave at their handshake answer: the set-up itself (token
    check, the session, its seat at the shared puller, the encrypted media password queued),
    without the wait for the next I frame."""
    ctx.log(f"set-up: {sessions} live sessions to the handshake answer, {concurrency} at a time")
    c0 = procs.cpu_seconds(k.pid)
    out = procs.play(ctx.bin, f"zlmp://{k.addr}/live/bench-cam", sessions, "--make-token", "--key", procs.SECRET,
                     "--inner", src.addr, "--handshake-only", "--concurrency", concurrency, "--threads",
                     ctx.play_threads, "--ping-interval", 0, "--duration", 300)
    cpu = procs.cpu_seconds(k.pid) - c0
    s = out["setup"]
    r = {"rate": s["accepted_rate_per_s"], "p50": s["to_handshake"]["p50_ms"], "p99": s["to_handshake"]["p99_ms"],
         "accepted": s["accepted"], "span_s": s["accepted_span_s"],
         "cpu_ms_per_session": cpu * 1000 / max(s["accepted"], 1)}
    ctx.results.setdefault("setup", {})["live_to_answer"] = r
    case = f"{sessions} live, {concurrency} at a time"
    all_in = r["accepted"] == sessions
    return [
        row("session set-up", case, "set-ups per second to the handshake answer", r["rate"], None, None,
            "at least 5000", all_in and r["rate"] >= 5000),
        row("session set-up", case, "to the handshake answer p50 / p99 ms", f"{r['p50']:.2f} / {r['p99']:.2f}"),
        row("session set-up", case, "korva core-ms per session (to the handshake answer)", r["cpu_ms_per_session"],
            None, None, "at most 0.5", all_in and r["cpu_ms_per_session"] <= 0.5),
    ]


def api(ctx, client_counts):
    """get_live_url with a new short token per request from C keep-alive clients (api_load),
    against a fresh korva on a private redis-server; beside it redis-benchmark -t set at the
    same concurrency on the same server, in the same run."""
    rows = []
    if not (ctx.bench / "api_load").exists():
        return [row("play-URL API", "-", "get_live_url requests/s", "not run: api_load not built")]
    redis = procs.Redis(ctx.work)
    try:
        if not ctx.korva_available():
            return [row("play-URL API", "-", "get_live_url requests/s", "not run: no korva binary")]
        k = procs.Korva(ctx.korva_bin, ctx.work, ctx.log_level, redis_port=redis.port)
        try:
            procs.wait_for(lambda: procs.port_open(k.api_port), 10, "the API listener")
            for c in client_counts:
                ctx.log(f"api: redis-benchmark -t set -c {c}")
                ref = procs.redis_set_rate(redis.port, c, 100000 if c == 1 else 400000)
                ctx.log(f"api: get_live_url from {c} clients")
                c0 = procs.cpu_seconds(k.pid)
                out = procs.api_load(ctx.bench, k.api_port, procs.SECRET, c, ctx.seconds, 1)
                cpu = procs.cpu_seconds(k.pid) - c0
                out["redis_set_rps"] = ref
                out["cpu_ms_per_request"] = cpu * 1000 / max(out["all_requests"], 1)
                ctx.results.setdefault("api", {})[c] = out
                case = f"{c} client" + ("s" if c != 1 else "")
                target = c == 16
                ratio = _ratio(out["rps"], ref)
                rows += [
                    row("play-URL API", case, "get_live_url requests/s (korva / redis SET)", out["rps"], ref, ratio,
                        ">= 0.4" if target else "", (ratio >= 0.4 and out["errors"] == 0) if target else None),
                    row("play-URL API", case, "latency p50 / p99 ms", f"{out['p50_ms']:.2f} / {out['p99_ms']:.2f}",
                        None, None, "p99 < 5" if target else "", out["p99_ms"] < 5 if target else None),
                    row("play-URL API", case, "korva core-ms per request", out["cpu_ms_per_request"]),
                ]
        finally:
            k.stop()
    finally:
        redis.stop()
    return rows


def micro(ctx, min_time):
    """Every Google Benchmark program of bench/*/ but the floor, with a private
    redis-server for those that need one."""
    rows = []
    try:
        redis = procs.Redis(ctx.work)
        env = dict(os.environ, KORVA_BENCH_REDIS_PORT=str(redis.port))
    except (OSError, RuntimeError) as e:
        ctx.log(f"micro: no redis-server ({e}); the benchmarks that need one skip")
        redis, env = None, dict(os.environ)
    try:
        return _micro(ctx, min_time, rows, env)
    finally:
        if redis:
            redis.stop()


def _micro(ctx, min_time, rows, env):
    import json
    import subprocess
    for exe in sorted(ctx.bench.iterdir()):
        if not exe.is_file() or not os.access(exe, os.X_OK) or exe.name in ("fanout_floor", "api_load"):
            continue
        ctx.log(f"micro: {exe.name}")
        r = subprocess.run([str(exe), "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
                           capture_output=True, text=True, timeout=600, env=env)
        try:
            data = json.loads(r.stdout)
        except json.JSONDecodeError:
            rows.append(row("micro", exe.name, "failed", f"status {r.returncode}"))
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            if b.get("error_occurred"):
                rows.append(row("micro", exe.name, b["name"], "skipped: " + b.get("error_message", "")))
                continue
            extra = []
            for key, v in b.items():
                if key in ("name", "family_index", "per_family_instance_index", "run_name", "run_type",
                           "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
                           "time_unit", "label", "error_occurred", "error_message"):
                    continue
                if isinstance(v, (int, float)):
                    extra.append(f"{key} {_num(v)}")
            value = f"{_num(b['real_time'])} {b['time_unit']}"
            if extra:
                value += " (" + ", ".join(extra) + ")"
            rows.append(row("micro", exe.name, b["name"], value))
    return rows


def _num(v):
    if isinstance(v, float):
        if abs(v) >= 1e9:
            return f"{v / 1e9:.2f}G"
        if abs(v) >= 1e6:
            return f"{v / 1e6:.2f}M"
        if abs(v) >= 1e4:
            return f"{v / 1e3:.1f}k"
        return f"{v:.3g}"
    return str(v)


def faststart(ctx, joiners, streams):
    """Viewers joining a started live stream: the H.264 test clip (an I frame every 2 s) from
    a camera that answers key-frame requests only with its next regular I frame, one viewer
    watching all along, and `joiners` viewers joining one by one at random moments, each
    leaving at its first frame. The figure is each joiner's time from its handshake answer to
    its first I frame (its first picture), with the group-of-pictures cache on (4096 KiB) and
    off. Then the cache's cost: korva's resident memory with `streams` live streams of one
    viewer each, on and off."""
    import random
    from concurrent.futures import ThreadPoolExecutor

    import clips  # tests/common, on the path through procs

    if not ctx.korva_available():
        return [row("fast start", "", "handshake answer to first picture", "not run: no korva binary")]
    clip = clips.clip(ctx.bin.parent / "test-clips", size="640x360", fps=25, gop=50, seconds=4)
    gop_kib = clip.stat().st_size / 2 / 1024  # the clip is two groups
    rows = []
    src = procs.Source(ctx.bin, "--h264", clip, "--iframe-on-request", "off", "--threads", 4)
    res = ctx.results.setdefault("faststart", {"gop_kib": gop_kib})
    play = [str(ctx.bin / "zlmp-play")]
    try:
        for kib in (4096, 0):
            case = f"cache {kib} KiB" if kib else "cache off"
            k = procs.Korva(ctx.korva_bin, ctx.work, ctx.log_level, zlmp={"gop_cache_kib": kib})
            watchers = []
            try:
                def watch(device):
                    args = play + [f"zlmp://{k.addr}/live/{device}", "--make-token", "--key", procs.SECRET,
                                   "--inner", src.addr, "--duration", 3600, "-q"]
                    watchers.append(subprocess.Popen([str(x) for x in args], stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.DEVNULL))

                # Memory: the streams play three groups (6 s), korva's RSS before and after.
                rss0 = procs.rss_kb(k.pid)
                for i in range(streams):
                    watch(f"mem-cam-{i}")
                time.sleep(8)
                rss1 = procs.rss_kb(k.pid)
                ctx.log(f"faststart {case}: {streams} streams, rss {rss0} -> {rss1} KiB")
                r = {"rss_kib_before": rss0, "rss_kib_streams": rss1}

                # Joiners, one stream.
                url = f"zlmp://{k.addr}/live/fast-cam"
                watch("fast-cam")
                time.sleep(3)
                span = joiners * 0.15
                starts = sorted(random.uniform(0, span) for _ in range(joiners))
                t0 = time.monotonic()

                def join(at):
                    time.sleep(max(0, t0 + at - time.monotonic()))
                    out = procs.play(ctx.bin, url, 1, "--make-token", "--key", procs.SECRET, "--inner", src.addr,
                                     "--first-frame-only", "--duration", 15, "--ping-interval", 0)
                    return out["per_viewer"][0]["first_picture_ms"]

                ctx.log(f"faststart {case}: {joiners} viewers joining over {span:.0f} s")
                with ThreadPoolExecutor(max_workers=24) as pool:
                    got = sorted(x for x in pool.map(join, starts) if x is not None and x >= 0)
                q = lambda p: got[min(len(got) - 1, int(p * len(got)))] if got else None  # noqa: E731
                r.update({"joined": len(got), "p50_ms": q(0.5), "p99_ms": q(0.99), "max_ms": got[-1] if got else None})
                res[kib] = r
                rows.append(row("fast start", f"{case}, {joiners} joiners", "answer to first picture p50 / p99 ms",
                                f"{r['p50_ms']:.1f} / {r['p99_ms']:.1f}" if got else "-", None, None,
                                "p99 < 50 ms" if kib else "", (len(got) == joiners and r["p99_ms"] < 50) if kib
                                else None))
            finally:
                for w in watchers:
                    w.terminate()
                for w in watchers:
                    w.wait()
                k.stop()
        on, off = res.get(4096, {}), res.get(0, {})
        if on and off:
            cost = ((on["rss_kib_streams"] - on["rss_kib_before"]) -
                    (off["rss_kib_streams"] - off["rss_kib_before"])) / streams
            res["cost_kib_per_stream"] = cost
            rows.append(row("fast start", f"{streams} streams, group of {gop_kib:.0f} KiB",
                            "cache's resident memory per stream, KiB", cost))
    finally:
        src.stop()
    return rows
