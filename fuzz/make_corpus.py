#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/: a few small valid inputs."""
import json
import os
import struct
import sys
import zlib


def grf(entries):
    data, table, offset = b"", b"", 0
    for name, content in entries:
        stored = zlib.compress(content, 6)
        table += name + b"\0" + struct.pack("<IIIBI", len(stored), len(stored), len(content), 1,
                                             offset)
        data += stored
        offset += len(stored)
    header = b"Master of Magic" + bytes(15) + struct.pack("<IIII", len(data), 0,
                                                          len(entries) + 7, 0x200)
    packed = zlib.compress(table, 6)
    return header + data + struct.pack("<II", len(packed), len(table)) + packed


SEEDS = {
    "grf_reader": [grf([(b"data\\a.txt", b"alpha"), (b"data\\\xb0\xa1.txt", b"korean")]),
                   grf([])],
    "patch_file": [json.dumps({"version": 1, "files": [{"path": "data\\a.txt", "data": "QQ==",
                                                       "flags": 1}], "delete": ["b"]}).encode(),
                   b'[1, [["a", "", 0]], ["x"]]'],
    "base64": [b"", b"QQ==", b"YWJj", b"YWI="],
    "manifest": [json.dumps({"version": "1", "patches": [
        {"type": "file", "id": 1, "path": "a.txt", "url": "https://h/a", "hash": "ab", "size": 3},
        {"type": "grf", "id": 2, "target_grf": "data.grf", "patch_url": "https://h/p",
         "patch_hash": "cd", "patch_size": 9, "signature": None},
        {"type": "delete", "id": 3, "path": "old.txt"}],
        "news": "hi", "file_hashes": {"data.grf": ["ab"]}}).encode()],
    "state_file": [b'{\n  "last_applied_patch_id": 42\n}', b"[7]"],
    "data_ini": [b"[Data]\r\n0=data.grf\r\n1 = extra.grf\r\n; c\r\n[Other]\r\nx=y\r\n"],
    "auth_reply": [b'{"status":"success","key1":1,"key2":2,"key3":3}',
                   b'{"status":"error","reason":"bad"}'],
    "key_block": [b"\x90" * 40 + bytes.fromhex("c1e81025ff7f0000c7410401000000c7410802000000"
                                               "c7410c03000000") + b"\x90" * 40],
    "log_filter": [b"info", b"quorvane_patcher::patcher=debug,warn/hash", b"error"],
    "serve_request": [json.dumps({"data_ini": "[Data]\n0=data.grf\n",
                                  "grf_hashes": {"data.grf": "a" * 64},
                                  "exe_hash": "e" * 64}, separators=(",", ":")).encode()],
    "hash_cache": [b"quorvane-hash-cache 2\n" + b"0" * 32 + b" plain " + b"a" * 64 +
                   b" 7 1700000000123456789 1700000000123456790 2049 1234567 1700000100000000000"
                   b" data/a.grf\n"],
    "manifest_signature": [b"MEUCIQDx\nMEQCIA==\n\0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"],
    "manifest_expiry": [b'{"version": "1", "patches": [], "expires": "2030-01-01T00:00:00Z"}'],
    "content_range": [b"bytes 0-99/200", b"bytes 100-199/200"],
    "resolve_location": [b"https://h/a/b?x#f\n../c", b"http://h\n//other/x", b"https://h/\n/p"],
    "server_config": [json.dumps({"signing_key": "s" * 64, "keys": {"key1": 1, "key2": 2, "key3": 3},
                                  "accepted_exe_hashes": ["e" * 64],
                                  "accepted_grf_hashes": ["a" * 64], "window_seconds": 60}).encode()],
    "release_manifest": [json.dumps({"version": "1", "patches": [
        {"type": "delete", "id": 3, "path": "old.txt"}], "file_hashes": {"data.grf": ["ab"]}}).encode()],
    "decoded_index": [b"QVDECIX1" + (1234).to_bytes(8, "little") + bytes(range(32)) +
                      (7).to_bytes(4, "little") + (1 << 20).to_bytes(8, "little") +
                      (1).to_bytes(4, "little") + (8).to_bytes(4, "little") + b"data.grf" +
                      (5).to_bytes(8, "little") + b"\xaa" * 64 + (0).to_bytes(4, "little")],
    "run_report": [json.dumps({"outcome": "failure", "error_kind": "download", "bytes": 1048576,
                               "seconds": 12, "server": "patch.example.org", "release_id": 9,
                               "saved_id": 7, "channel": "live", "installation": "0f" * 16},
                              separators=(",", ":")).encode()],
    "client_index": [json.dumps({"format": 1, "last_id": 7, "chunk_size": 65536, "files": [
        {"path": "data.grf", "size": 70000, "hash": "a" * 64, "content": "a" * 64,
         "chunks": ["b" * 64, "c" * 64]},
        {"path": "sub/notice.txt", "size": 3, "hash": "d" * 64, "content": "d" * 64}]}).encode()],
    "grf_diff": [grf([(b"data\\a.txt", b"alpha")]) + grf([(b"data\\a.txt", b"omega")])],
    "label_layout": [b"Cannot read data.grf: " + b"x" * 500, "게임 ö\n two".encode()],
    "service_headers": [(300003).to_bytes(8, "little") + b"bytes=300000-",
                   (100).to_bytes(8, "little") + b"bytes=-10",
                   (100).to_bytes(8, "little") + b"/files/a%20b.txt?x=1",
                   (0).to_bytes(8, "little") + b"1.2.3.4, 203.0.113.9, 10.0.0.2"],
}


def main():
    out = sys.argv[1]
    for target, seeds in SEEDS.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for i, seed in enumerate(seeds):
            with open(os.path.join(folder, f"seed{i}"), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
