#!/usr/bin/python3
"""Writes the Redis reply target's seeds: the bytes a real redis-server sends back to
korva's commands (the SELECT pairs of a registration, a lookup and a claim, PING, a
refused AUTH, ROLE, a subscription), each behind the target's three plan bytes, and a few
replies no server sends (an array announced at 2^31 - 1 elements, an empty error, too
deep a nesting, one reply too many). Starts its own redis-server on a free port."""
import os
import sys
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from seed_files import write  # noqa: E402

TARGET = os.path.basename(HERE)
RECORD = open(os.path.join(HERE, "..", "playurl_json", "corpus", "cached_live"), "rb").read().strip()
CLAIM = b"local v = redis.call('GET', KEYS[1]) if not v then return -1 end return 1"


def command(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def exchange(port, commands, replies):
    """Sends the commands at once and reads until `replies` replies have come."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"".join(command(*c) for c in commands))
    got = b""
    s.settimeout(0.2)
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            part = s.recv(65536)
        except socket.timeout:
            if got:
                break
            continue
        if not part:
            break
        got += part
    s.close()
    return got


def plan(auth, calls):
    """The plan bytes: calls is a list of reply counts (1 or 2)."""
    single = sum(1 << i for i, n in enumerate(calls) if n == 1)
    return bytes([(1 if auth else 0) | ((len(calls) - 1) << 1), single, 15])




def main():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no"], stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        key = b"korva:url_token:u1_1800000000_abc"
        write(TARGET, "registration", plan(False, [2]) + exchange(port, [("SELECT", 0), ("SET", key, RECORD, "EX", 60)], 2))
        write(TARGET, "lookup_pipelined", plan(False, [2, 2, 1]) + exchange(
            port, [("SELECT", 0), ("GET", key), ("SELECT", 0), ("GET", b"missing"), ("PING",)], 5))
        write(TARGET, "claim", plan(False, [2]) + exchange(port, [("SELECT", 0), ("EVAL", CLAIM, 1, key)], 2))
        write(TARGET, "refused_auth", plan(True, [1]) + exchange(port, [("AUTH", "nobody", "wrong"), ("PING",)], 2))
        write(TARGET, "command_error", plan(False, [2]) + exchange(port, [("SELECT", 0), ("SET", key, "v", "EX", 0)], 2))
        write(TARGET, "role", plan(False, [1]) + exchange(port, [("ROLE",)], 1))
        write(TARGET, "subscription", plan(False, [1, 1]) + exchange(port, [("SUBSCRIBE", "+switch-master"), ("PING",)], 2))
    finally:
        server.terminate()
        server.wait()
    write(TARGET, "huge_array", plan(False, [2]) + b"+OK\r\n*2147483647\r\n")
    write(TARGET, "empty_error", plan(False, [2]) + b"+OK\r\n-\r\n")
    write(TARGET, "too_deep", plan(False, [1]) + b"*1\r\n" * 9 + b":1\r\n")
    write(TARGET, "one_reply_too_many", plan(False, [1]) + b"+PONG\r\n+PONG\r\n")


if __name__ == "__main__":
    main()
