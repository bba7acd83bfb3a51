#!/usr/bin/python3
"""Writes the session commands target's seeds: a playback client's commands as zlmp-play
and the platform's players send them (speed, skip time, playback start, talk), and skip
targets at the edges of what the session reads (too early, out of range, signs)."""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from seed_files import write  # noqa: E402

TARGET = os.path.basename(HERE)
spec = importlib.util.spec_from_file_location("seeds", os.path.join(HERE, "..", "zlmp_common", "make_seeds.py"))
seeds = importlib.util.module_from_spec(spec)
spec.loader.exec_module(seeds)
msg, js = seeds.msg, seeds.js




def skip(t):
    return msg(0x0205, js({"start_time": t}))


def main():
    hs = js({"mode": "playback", "stream_name": "main", "token": "eyJhbGciOiJIUzI1NiJ9.e30.c2ln", "role": 0})
    write(TARGET, "playback", b"".join([
        msg(0x0001, hs), msg(0x0209), msg(0x0201, js({"speed": "2.0"})), skip("1766200000000"),
        msg(0x0401, js({"timeout": 30})), msg(0x020B), msg(0x020C, js({"talk": 1})), msg(0x020E),
        msg(0x0203), msg(0x0207)]))
    write(TARGET, "skip_edges", b"".join(skip(t) for t in (
        "946655999999", "946656000000", "+1766200000000", "+-1", "-1", "", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "0x10", " 1", "1e3")))
    write(TARGET, "speeds", b"".join(msg(0x0201, js({"speed": s})) for s in ("1", "-1", "0.5", "", "16x", "nan")))


if __name__ == "__main__":
    main()
