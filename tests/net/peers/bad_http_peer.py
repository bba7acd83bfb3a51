#!/usr/bin/python3
"""An HTTP server that misbehaves the way a broken agent can, for the HTTP client's and the
usage reports' tests. Prints "listening 127.0.0.1:PORT" once it accepts; serves every
connection in a thread of its own, in one of these modes:

  endless     200, no length (the body ends with the connection), then data without end
  trickle     200 with a length of 1000, then one byte every 100 ms
  silent      reads the request, never answers
  slow:S      answers 200 {"code":0,"msg":"ok"} after S seconds

Ends on SIGTERM.
"""
import signal
import socket
import sys
import threading
import time


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, mode):
    with conn:
        try:
            if read_head(conn) is None:
                return
            if mode == "endless":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
                block = b"x" * 65536
                while True:
                    conn.sendall(block)
            elif mode == "trickle":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
                for _ in range(1000):
                    conn.sendall(b" ")
                    time.sleep(0.1)
            elif mode == "silent":
                while conn.recv(65536):
                    pass
            elif mode.startswith("slow:"):
                time.sleep(float(mode[5:]))
                body = b'{"code":0,"msg":"ok"}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                             b"Connection: close\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass  # the client gave up


def main():
    mode = sys.argv[1]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1024)
    print("listening 127.0.0.1:%d" % srv.getsockname()[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
