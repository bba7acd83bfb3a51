#!/usr/bin/python3
"""An independent RSA-OAEP (SHA-1, empty label) peer for the RSA helper's tests,
on python3-cryptography. Binary values travel as hex on the command line and stdout.

  rsa_peer.py inspect PUBLIC_PEM_FILE PRIVATE_PEM_FILE   key size, exponent, pair check
  rsa_peer.py encrypt PUBLIC_PEM_FILE PLAINTEXT_HEX      ciphertext hex
  rsa_peer.py decrypt PRIVATE_PEM_FILE CIPHERTEXT_HEX    plaintext hex
  rsa_peer.py genkey DIR                                 priv.pem, pub_pkcs1.pem, pub_spki.pem
"""
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    cmd = argv[1]
    if cmd == "inspect":
        pub_pem, priv_pem = read(argv[2]), read(argv[3])
        pub = serialization.load_pem_public_key(pub_pem)
        priv = serialization.load_pem_private_key(priv_pem, password=None)
        nums = pub.public_numbers()
        match = priv.public_key().public_numbers() == nums
        print(pub.key_size, nums.e, "match" if match else "mismatch")
    elif cmd == "encrypt":
        pub = serialization.load_pem_public_key(read(argv[2]))
        print(pub.encrypt(bytes.fromhex(argv[3]), OAEP).hex())
    elif cmd == "decrypt":
        priv = serialization.load_pem_private_key(read(argv[2]), password=None)
        print(priv.decrypt(bytes.fromhex(argv[3]), OAEP).hex())
    elif cmd == "genkey":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        out = argv[2]
        with open(out + "/priv.pem", "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption()))
        with open(out + "/pub_pkcs1.pem", "wb") as f:
            f.write(key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1))
        with open(out + "/pub_spki.pem", "wb") as f:
            f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
