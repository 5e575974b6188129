#!/usr/bin/env python3
"""Computes the KIP fixtures of kip_fixture_test.cpp with Python's hashlib and hmac alone:
a client hello frame of fixed fields, the pre-shared and session directional bases. The
X25519 keys and shared secret are the example of RFC 7748, section 6.1."""
import hashlib
import hmac
import struct

SEED = b"fixture key"
ALICE_PUB = bytes.fromhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
SHARED = bytes.fromhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")
NONCE = bytes(range(16))


def expand32(prk, info):
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


user_hash = hashlib.sha256(SEED).digest()[:8]
hello = struct.pack(">Q", 1700000000) + user_hash + NONCE + ALICE_PUB + struct.pack(">II", 0x17, 0x978E6DA1)
print("client hello frame", (b"kip\x01" + struct.pack(">H", len(hello)) + hello).hex())
k = hashlib.sha256(SEED).digest()
print("psk c2s", expand32(k, b"zelk-psk-c2s-1").hex())
print("psk s2c", expand32(k, b"zelk-psk-s2c-1").hex())
prk = hmac.new(hashlib.sha256(SEED).digest(), SHARED + NONCE, hashlib.sha256).digest()
print("session c2s", expand32(prk, b"zelk-session-c2s-1").hex())
print("session s2c", expand32(prk, b"zelk-session-s2c-1").hex())
