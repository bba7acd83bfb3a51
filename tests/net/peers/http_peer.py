"""Python's http.client as the peer of the HTTP server tests.

  http_peer.py keepalive PORT N            N GETs of /who on one connection: "STATUS BODY" per line
  http_peer.py post PORT PATH SIZE [chunked]   one POST of SIZE bytes: "STATUS BODY", then "closed"
                                               when the server ended the connection after it
  http_peer.py raw PORT HEXBYTES [WAIT]    sends the bytes, prints what comes back until the server
                                               closes (at most WAIT seconds, default 10), then "eof"
  http_peer.py rawtls PORT CAFILE HEXBYTES [WAIT]   the same over TLS (to "localhost")
"""
import http.client
import socket
import ssl
import sys


def keepalive(port, n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for _ in range(n):
        c.request("GET", "/who")
        r = c.getresponse()
        print(r.status, r.read().decode())
    c.close()


def post(port, path, size, chunked):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    body = b"x" * size
    if chunked:
        c.request("POST", path, body=iter([body[:size // 2], body[size // 2:]]), encode_chunked=True,
                  headers={"Transfer-Encoding": "chunked"})
    else:
        c.request("POST", path, body=body)
    r = c.getresponse()
    print(r.status, r.read().decode())
    if r.will_close:
        print("closed")
    c.close()


def raw(port, data, wait, cafile=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    if cafile:
        s = ssl.create_default_context(cafile=cafile).wrap_socket(s, server_hostname="localhost")
    s.sendall(data)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except socket.timeout:
        print("timeout")
    except (ConnectionResetError, ssl.SSLError):
        print("reset")
    sys.stdout.write(out.decode(errors="replace"))
    print("\neof")


def main():
    cmd, port = sys.argv[1], int(sys.argv[2])
    if cmd == "keepalive":
        keepalive(port, int(sys.argv[3]))
    elif cmd == "post":
        post(port, sys.argv[3], int(sys.argv[4]), len(sys.argv) > 5)
    elif cmd == "raw":
        raw(port, bytes.fromhex(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) > 4 else 10.0)
    elif cmd == "rawtls":
        raw(port, bytes.fromhex(sys.argv[4]), float(sys.argv[5]) if len(sys.argv) > 5 else 10.0, sys.argv[3])


if __name__ == "__main__":
    main()
