#!/usr/bin/python3
"""Writes the seed corpus of the WebSocket codec target: client frames as browsers and
zlmp-play send them, and the breaches the codec refuses. The first byte of each seed picks
how the rest is cut into pieces (0: whole). Most frames use a zero mask key, so that a
mutation of the payload means what it says; a few a real one. Rewrites the seed files (a
crash input kept in the corpus has another name and stays)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(opcode, payload=b"", fin=True, masked=True, rsv=0, key=b"\0\0\0\0", length=None, form=None):
    n = len(payload) if length is None else length
    b0 = (0x80 if fin else 0) | rsv | opcode
    m = 0x80 if masked else 0
    if form == 64 or (form is None and n > 0xffff):
        h = bytes([b0, m | 127]) + struct.pack(">Q", n)
    elif form == 16 or n > 125:
        h = bytes([b0, m | 126]) + struct.pack(">H", n)
    else:
        h = bytes([b0, m | n])
    if not masked:
        return h + payload
    return h + key + bytes(c ^ key[i & 3] for i, c in enumerate(payload))


def close(code, reason=b""):
    return frame(0x8, struct.pack(">H", code) + reason)


# A ZLMP handshake request as a client's first message carries it: header, then JSON.
body = b'{"version":"1.0","publicKey":"-----BEGIN RSA PUBLIC KEY-----"}'
zlmp = struct.pack(">HI", 0x0101, len(body)) + body

SEEDS = {
    "binary": (0, frame(0x2, zlmp)),
    "binary_real_mask": (0, frame(0x2, zlmp, key=b"\x37\xfa\x21\x3d")),
    "text": (0, frame(0x1, b"hello text")),
    "two_messages_in_pieces": (0x31, frame(0x2, zlmp) + frame(0x2, b"\x00\x01binary")),
    "fragments_ping_between": (0x02, frame(0x2, b"ab", fin=False) + frame(0x9, b"p") + frame(0x0, b"cd", fin=False)
                               + frame(0xA, b"q") + frame(0x0, b"ef")),
    "len16": (0, frame(0x2, b"y" * 300)),
    "len64_short": (0, frame(0x2, b"long form", form=64)),
    "at_cap": (0xf0, frame(0x2, b"x" * 65536, key=b"\x01\x02\x03\x04")),
    "at_cap_joined": (0, frame(0x2, b"x" * 32768, fin=False) + frame(0x0, b"y" * 32768)),
    "over_cap_header": (0, frame(0x2, b"x" * 32768, fin=False) + frame(0x0, length=32769)),
    "huge_length": (0, frame(0x2, length=1 << 63)),
    "unmasked": (0, frame(0x2, b"hello", masked=False)),
    "rsv1": (0, frame(0x2, b"x", rsv=0x40)),
    "bad_opcode": (0, frame(0x3, b"x")),
    "ping_125": (0x07, frame(0x9, b"p" * 125)),
    "ping_126": (0, frame(0x9, b"p" * 126)),
    "fragmented_ping": (0, frame(0x9, b"p", fin=False)),
    "stray_continuation": (0, frame(0x0, b"tail")),
    "close_empty": (0, frame(0x8)),
    "close_normal": (0, frame(0x2, b"last") + close(1000, b"bye")),
    "close_one_byte": (0, frame(0x8, b"\x03")),
    "close_1005": (0, close(1005)),
    "close_4999_utf8": (0, close(4999, "fin \u00e9\u20ac\U0001F600".encode())),
    "close_bad_utf8": (0, close(1001, b"\xed\xa0\x80")),
    "after_close": (0, close(1000) + frame(0x2, b"late")),
}

os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
for name, (cut, data) in SEEDS.items():
    with open(os.path.join(HERE, "corpus", name), "wb") as f:
        f.write(bytes([cut]) + data)
