#!/usr/bin/python3
"""Independent check of a runtime database: decrypts page 1 with the raw
32-byte key (SQLCipher 4 layout: 16-byte salt, then AES-256-CBC pages with an
80-byte reserve holding the IV and the HMAC) and checks the header fields.
Usage: sqlcipher_page1.py <database> <key hex>"""
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

PAGE = 4096
RESERVE = 80  # 16 IV + 64 HMAC-SHA512


def main():
    path, key_hex = sys.argv[1], sys.argv[2]
    key = bytes.fromhex(key_hex)
    data = open(path, "rb").read()
    assert not data.startswith(b"SQLite format 3"), "file is in clear"
    assert len(data) % PAGE == 0 and len(data) >= PAGE, "not whole 4096-byte pages"
    page = data[:PAGE]
    salt = page[:16]
    body = page[16:PAGE - RESERVE]
    iv = page[PAGE - RESERVE:PAGE - RESERVE + 16]
    mac = page[PAGE - RESERVE + 16:]
    # HMAC key: PBKDF2-HMAC-SHA512(key, salt ^ 0x3a, 2 rounds), over body||iv||page number (LE).
    hmac_salt = bytes(b ^ 0x3A for b in salt)
    hkey = PBKDF2HMAC(algorithm=hashes.SHA512(), length=32, salt=hmac_salt, iterations=2).derive(key)
    h = hmac.HMAC(hkey, hashes.SHA512())
    h.update(body + iv + (1).to_bytes(4, "little"))
    h.verify(mac)
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(body) + dec.finalize()
    # The clear header's bytes 16..23 follow the salt: page size (BE u16) at 16, reserve at 20.
    page_size = int.from_bytes(plain[0:2], "big")
    reserve = plain[4]
    assert page_size == PAGE, f"page size {page_size}"
    assert reserve == RESERVE, f"reserve {reserve}"
    print("ok")


if __name__ == "__main__":
    main()
