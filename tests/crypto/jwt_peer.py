#!/usr/bin/python3
"""PyJWT as an independent peer of our JWT codec (used by the C++ tests).

  jwt_peer.py encode ALG KEYHEX   claims JSON on stdin -> compact token on stdout
                                  ALG: HS256/HS384/HS512, RS256 (fresh key), none
  jwt_peer.py decode KEYHEX       token on stdin -> claims JSON, or "ERROR <type>" and exit 1
"""
import json
import sys
import warnings

import jwt

warnings.simplefilter("ignore")  # short test keys


def main():
    cmd = sys.argv[1]
    if cmd == "encode":
        alg, key = sys.argv[2], bytes.fromhex(sys.argv[3])
        claims = json.loads(sys.stdin.read())
        if alg == "RS256":
            from cryptography.hazmat.primitives.asymmetric import rsa
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        elif alg == "none":
            key = None
        sys.stdout.write(jwt.encode(claims, key, algorithm=alg))
        return 0
    if cmd == "decode":
        key = bytes.fromhex(sys.argv[2])
        token = sys.stdin.read().strip()
        try:
            claims = jwt.decode(token, key, algorithms=["HS256", "HS384", "HS512"])
        except Exception as e:  # noqa: BLE001 - the type is the answer
            sys.stdout.write("ERROR %s" % type(e).__name__)
            return 1
        sys.stdout.write(json.dumps(claims))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
