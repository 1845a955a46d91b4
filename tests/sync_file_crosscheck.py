#!/usr/bin/env python3
"""Seals and opens connection sync files with tools of other makers: the
argon2 command-line program for the key and AES-GCM of python3-cryptography,
so that the program's own format is checked against independent code.

  sync_file_crosscheck.py seal FILE PASSPHRASE SALT16 PLAINTEXT_FILE
  sync_file_crosscheck.py open FILE PASSPHRASE        (plaintext to stdout)

SALT16 is 16 printable ASCII characters: the argon2 program takes its salt
as an argument. The costs of new files are used for sealing.
"""
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MEMORY_KIB, ITERATIONS, LANES = 19456, 2, 1


def derive(passphrase: bytes, salt: bytes, memory: int, iterations: int, lanes: int) -> bytes:
    out = subprocess.run(
        ["argon2", salt, "-id", "-t", str(iterations), "-k", str(memory), "-p", str(lanes), "-l", "48", "-r"],
        input=passphrase, capture_output=True, check=True,
    ).stdout.decode().strip()
    return bytes.fromhex(out)


def seal(path: str, passphrase: str, salt: str, plaintext_path: str) -> None:
    salt_bytes = salt.encode()
    assert len(salt_bytes) == 16
    derived = derive(passphrase.encode(), salt_bytes, MEMORY_KIB, ITERATIONS, LANES)
    nonce = os.urandom(12)
    header = (b"CVSYNC" + bytes([1, 1]) + struct.pack("<III", MEMORY_KIB, ITERATIONS, LANES)
              + salt_bytes + derived[32:48] + bytes([1]) + nonce)
    assert len(header) == 65
    with open(plaintext_path, "rb") as f:
        plaintext = f.read()
    sealed = AESGCM(derived[:32]).encrypt(nonce, plaintext, header)
    with open(path, "wb") as f:
        f.write(header + sealed)


def open_file(path: str, passphrase: str) -> None:
    with open(path, "rb") as f:
        data = f.read()
    header = data[:65]
    assert header[:6] == b"CVSYNC" and header[6] == 1 and header[7] == 1 and header[52] == 1, "header"
    memory, iterations, lanes = struct.unpack("<III", header[8:20])
    derived = derive(passphrase.encode(), header[20:36], memory, iterations, lanes)
    assert derived[32:48] == header[36:52], "passphrase check"
    sys.stdout.buffer.write(AESGCM(derived[:32]).decrypt(header[53:65], data[65:], header))


if __name__ == "__main__":
    if sys.argv[1] == "seal":
        seal(*sys.argv[2:6])
    else:
        open_file(*sys.argv[2:4])
