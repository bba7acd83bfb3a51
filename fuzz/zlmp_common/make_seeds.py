#!/usr/bin/python3
"""Writes the seed corpora of the ZLMP, ZAV and RSA fuzz targets: small, valid streams
and frames as clients and inner servers send them. Run from anywhere; rewrites the
seed files (a crash input kept in a corpus has another name and stays)."""
import json
import os
import struct

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def msg(t, body=b""):
    if isinstance(body, str):
        body = body.encode()
    return struct.pack(">HI", t, len(body)) + body


def js(obj):
    return json.dumps(obj, separators=(",", ":"))


def zav(ftype, data, ext=b"", ts=1766200000000, length=None):
    if length is None:
        length = len(data)
    return b"zav" + struct.pack(">BIQB", ftype, length, ts, len(ext)) + ext + data


EXT10 = bytes([0x10, 0x07, 0x60, 0x00, 0x19, 0x07, 0x80, 0x04, 0x38])
EXT11 = bytes([0x11, 0x04, 0x01, 0x02, 0x10, 0x01])
EXT12 = bytes([0x12, 0x05, 0x00, 0x00, 0x00, 0x1F, 0x40])
UNKNOWN = bytes([0x20, 0x03, 0xAA, 0xBB, 0xCC])


def write(target, name, data):
    d = os.path.join(ROOT, target, "corpus")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub = key.public_key()
    pkcs1 = pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
    spki = pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)

    hs = js({"mode": "live", "stream_name": "main", "token": "eyJhbGciOiJIUzI1NiJ9.e30.c2ln", "role": 0,
             "public_key": pkcs1.decode()})
    i_frame = zav(0xFA, bytes(range(256)) * 2, EXT10)
    p_frame = zav(0xFB, bytes(range(200)))
    audio = zav(0xF9, b"\x55" * 160, EXT11 + EXT12)

    # Client to relay.
    write("zlmp_reader_client", "handshake_nul", msg(0x0001, hs.encode() + b"\0"))
    write("zlmp_reader_client", "session", b"".join([
        msg(0x0001, hs + "\r\n"),
        msg(0x0401, js({"timeout": 30})),
        msg(0x0201, js({"speed": "2.0"})),
        msg(0x0205, js({"start_time": "1766200000000"})),
        msg(0x020B),
        msg(0x020C, js({"talk": 1})),
        msg(0x0102, audio),
        msg(0x020E),
        msg(0x0209),
    ]))
    write("zlmp_reader_client", "case_keys", msg(0x0001, js({"MODE": "vod", "Token": "a.b.c", "ROLE": 1})) +
          msg(0x0401, js({"TimeOut": 5})))
    write("zlmp_reader_client", "exact_fit", msg(0x0101, "{" + "x" * 2040 + "}"))
    write("zlmp_reader_client", "one_over", struct.pack(">HI", 0x0101, 2043) + b"{}")

    # Inner server to relay.
    trace = (js({"node": "inner", "t": "20261220041900123"}) + "\r\n").encode() + b"\0"
    write("zlmp_reader_puller", "pull", b"".join([
        msg(0x0002, js({"result": 0, "public_key": pkcs1.decode()})),
        msg(0x0103, os.urandom(256)),
        msg(0x0003, trace),
        msg(0x0102, i_frame),
        msg(0x0102, audio),
        msg(0x0102, p_frame),
        msg(0x0402, js({"timeout": 0})),
        msg(0x0101, js({"info": "x"})),
        msg(0x0301, js({"event": 769})),
        msg(0x020D, js({"result": 0}) + "\0"),
        msg(0x0306, js({"event": 774})),
    ]))
    write("zlmp_reader_puller", "frames", b"".join(msg(0x0102, f) for f in (i_frame, p_frame, p_frame, audio)))
    write("zlmp_reader_puller", "bad_frames", b"".join(msg(0x0102, f) for f in (
        zav(0xFB, b"\x01" * 50, length=100), zav(0xFB, b"\x01", length=0), b"zax" + p_frame[3:])))

    # Large messages, which only the puller's reader takes: patterned data so the files
    # stay small in git. max_message fills the buffer exactly; one_over announces and
    # carries one body byte more than it holds, after a frame that is taken.
    limit = 1048576
    big_i = zav(0xFA, bytes(range(256)) * 400, EXT10)
    big_p = zav(0xFB, bytes(range(255, -1, -1)) * 1000)
    write("zlmp_reader_puller", "big_frames", b"".join([
        msg(0x0102, big_i), msg(0x0102, audio), msg(0x0102, big_p), msg(0x0402, js({"timeout": 0}))]))
    fill = limit - 17 - len(EXT10)
    write("zlmp_reader_puller", "max_message",
          msg(0x0102, zav(0xFA, (bytes(range(256)) * (fill // 256 + 1))[:fill], EXT10)) + msg(0x0102, p_frame))
    write("zlmp_reader_puller", "one_over", msg(0x0102, p_frame) + msg(0x0102, b"\x00" * (limit + 1)))
    write("zlmp_reader_puller", "big_json", msg(0x0002, js({"result": 0, "public_key": "A" * 20000,
                                                             "extra": [{"k": "v" * 64}] * 150})))

    # Single frames.
    for name, f in [("i_ext10", i_frame), ("p", p_frame), ("audio_ext11_12", audio),
                    ("unknown_ext", zav(0xFA, b"\x00\x01\x02", UNKNOWN + EXT10)),
                    ("data_past_length", zav(0xFB, b"\x07" * 40, length=4)),
                    ("spill", zav(0xFA, b"\x00\x00\x00\x00\x2A\x07", bytes([0x12, 0x00]), length=1))]:
        write("zav_unpack_frame", name, f)

    # Client public keys.
    write("rsa_public_key", "pkcs1", pkcs1)
    write("rsa_public_key", "renamed", b"key:\n" + pkcs1.replace(b"RSA PUBLIC KEY", b"DEVICE KEY") + b"end\n")
    write("rsa_public_key", "spki", spki)
    write("rsa_public_key", "not_pem", b"MIIBCgKCAQEA")


if __name__ == "__main__":
    main()
