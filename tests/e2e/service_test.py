#!/usr/bin/env python3
"""quorvane-tool serve as clients on the network meet it: keep-alive and pipelining, idle and
slow clients, floods and refused bodies, the connection cap, byte ranges, reloading after a
release, health, metrics, the access log and a graceful stop.
   service_test.py TOOL_BINARY"""
import hashlib
import hmac
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

KEY = "k" * 64
EXE, GRF, NEW_EXE = "e" * 64, "a" * 64, "f" * 64
FAILURES = []


def check(condition, what, detail=""):
    print(("ok: " if condition else "FAILED: ") + what + (f" ({detail})" if detail else ""))
    if not condition:
        FAILURES.append(what)


def verify_body(exe=EXE):
    return json.dumps({"data_ini": "[Data]\n0=data.grf\n", "grf_hashes": {"data.grf": GRF},
                       "exe_hash": exe}, separators=(",", ":"))


def verify_request(exe=EXE, extra_headers="", keep_alive=True):
    body = verify_body(exe)
    stamp = str(int(time.time()))
    digest = hashlib.sha256(body.encode()).hexdigest()
    signature = hmac.new(KEY.encode(), f"{stamp}:{digest}".encode(), hashlib.sha256).hexdigest()
    return (f"POST /verify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"X-Timestamp: {stamp}\r\nX-Signature: {signature}\r\n{extra_headers}"
            f"{'' if keep_alive else 'Connection: close' + chr(13) + chr(10)}"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Reader:
    """Reads HTTP/1.1 responses with a Content-Length from one socket."""

    def __init__(self, sock):
        self.sock, self.data = sock, b""

    def response(self, head_only=False):
        while b"\r\n\r\n" not in self.data:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.data += chunk
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, v in
                   (line.split(":", 1) for line in lines[1:])}
        length = 0 if head_only else int(headers.get("content-length", "0"))
        while len(self.data) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.data += chunk
        body, self.data = self.data[:length], self.data[length:]
        return status, headers, body

    def closed(self):
        """True when the peer closes the connection without sending anything more."""
        try:
            return self.sock.recv(65536) == b"" and self.data == b""
        except (ConnectionResetError, TimeoutError, socket.timeout):
            return False


def exchange(port, raw, head_only=False):
    with connect(port) as s:
        s.sendall(raw)
        return Reader(s).response(head_only)


class Service:
    def __init__(self, work, *args, name="serve", wrapper=()):
        self.port_file = os.path.join(work, name + ".port")
        self.log = open(os.path.join(work, name + ".out"), "w+")
        self.errors = open(os.path.join(work, name + ".err"), "w+")
        self.process = subprocess.Popen(
            [*wrapper, TOOL, "serve", os.path.join(work, "site"), "--config",
             os.path.join(work, "serve.json"), "--port-file", self.port_file, *args],
            stdout=self.log, stderr=self.errors)
        for _ in range(400):
            if os.path.exists(self.port_file) and os.path.getsize(self.port_file) > 0:
                break
            time.sleep(0.025)
        self.port = int(open(self.port_file).read())

    def output(self):
        time.sleep(0.4)  # access lines are written out every 250 ms
        self.log.seek(0)
        return self.log.read()

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)
        os.remove(self.port_file)


def write_manifest(work, exe_hashes):
    manifest = {"version": "1", "patches": [],
                "file_hashes": {"Quorvane.exe": exe_hashes, "data.grf": [GRF]}}
    path = os.path.join(work, "site", "manifest.json")
    with open(path + ".new", "w") as out:
        json.dump(manifest, out)
    os.replace(path + ".new", path)


def keep_alive_and_pipelining(port):
    with connect(port) as s:
        reader = Reader(s)
        answers = []
        for _ in range(50):
            s.sendall(verify_request())
            answers.append(reader.response())
        check(all(a and a[0] == 200 and b'"key1":1' in a[2] for a in answers),
              "50 requests on one kept-alive connection are each answered with the keys")
        s.sendall(verify_request() + b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        first, second = reader.response(), reader.response()
        check(first[0] == 200 and second[0] == 200 and second[2] == b"ok\n",
              "two pipelined requests are answered in order", f"{first[0]}, {second[0]}")


def half_closed_client(port):
    with connect(port) as s:
        s.sendall(verify_request())
        s.shutdown(socket.SHUT_WR)
        reader = Reader(s)
        answer = reader.response()
        check(answer and answer[0] == 200 and reader.closed(),
              "a client that sends its request and closes its side still gets the answer")


def over_tls(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    service = Service(work, "--tls-cert", cert, "--tls-key", key, name="tls")
    context = ssl.create_default_context(cafile=cert)
    with context.wrap_socket(connect(service.port), server_hostname="127.0.0.1") as s:
        reader = Reader(s)
        s.sendall(verify_request() + b"GET /files/big.bin HTTP/1.1\r\nHost: x\r\n"
                                     b"Range: bytes=-3\r\n\r\n")
        first, second = reader.response(), reader.response()
        check(first and first[0] == 200 and second and second[2] == b"end",
              "over TLS the service answers /verify and ranges on one connection")
    with connect(service.port) as plain:
        plain.sendall(verify_request())
        check(Reader(plain).response() is None, "the TLS port gives plain HTTP nothing")
    service.stop()


def idle_and_slow_clients(port):
    idle = [connect(port) for _ in range(300)]
    slow = [connect(port) for _ in range(40)]
    stop = threading.Event()
    cut = []

    def dribble(sock):
        started = time.monotonic()
        try:
            sock.sendall(b"POST /verify HTTP/1.1\r\n")
            while not stop.is_set():
                sock.sendall(b"X")
                time.sleep(0.3)
        except OSError:
            cut.append(time.monotonic() - started)

    threads = [threading.Thread(target=dribble, args=(s,)) for s in slow]
    for t in threads:
        t.start()
    time.sleep(0.5)
    answers = [exchange(port, verify_request(keep_alive=False)) for _ in range(20)]
    check(all(a and a[0] == 200 for a in answers),
          "with 300 idle and 40 slow connections open, new clients are answered")
    for t in threads:
        t.join(timeout=20)
    stop.set()
    check(len(cut) == len(slow) and max(cut) < 10,
          "clients sending a byte at a time are cut off by the request deadline (2 s here)",
          f"{len(cut)} of {len(slow)} cut, at most {max(cut, default=0):.1f} s")
    for s in idle + slow:
        s.close()


def floods_and_refused_bodies(port):
    with connect(port) as s:
        try:
            s.sendall(b"GET /manifest.json HTTP/1.1\r\nHost: x\r\n" +
                      b"X-Flood: " + b"y" * 70000 + b"\r\n\r\n")
        except OSError:
            pass
        reader = Reader(s)
        answer = reader.response()
        check(answer and answer[0] == 431 and reader.closed(),
              "a 70 KB header is answered 431 and the connection closed")
    many = "".join(f"X-{i}: v\r\n" for i in range(150))
    answer = exchange(port, f"GET /manifest.json HTTP/1.1\r\nHost: x\r\n{many}\r\n".encode())
    check(answer and answer[0] == 431, "150 header fields are answered 431")
    with connect(port) as s:
        # A chunked body past the limit, whose rest holds what would be a request.
        chunk = b"40000\r\n" + b"x" * 0x40000 + b"\r\n"
        smuggled = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        payload = (b"POST /verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   chunk * 2 + b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n")
        try:
            s.sendall(payload)
        except OSError:
            pass
        reader = Reader(s)
        answer = reader.response()
        check(answer and answer[0] == 413 and reader.closed(),
              "a chunked body past the limit gets one 413 and nothing of its rest is answered")
    with connect(port) as s:
        s.sendall(b"POST /verify HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n")
        reader = Reader(s)
        answer = reader.response()
        check(answer and answer[0] == 413 and reader.closed(),
              "a declared body past the limit is refused before it is sent")
    for raw, status, what in [
            (b"\x16\x03\x01garbage\r\n\r\n", 400, "an unparsable request is answered 400"),
            (verify_request(extra_headers="Content-Encoding: gzip\r\n"), 415,
             "a compressed body is refused"),
            (b"DELETE /manifest.json HTTP/1.1\r\nHost: x\r\n\r\n", 405,
             "another method is refused"),
            (b"GET /%2e%2e/serve.json HTTP/1.1\r\nHost: x\r\n\r\n", 404,
             "a path leading out of the folder is not found")]:
        with connect(port) as s:
            s.sendall(raw)
            reader = Reader(s)
            answer = reader.response()
            check(answer and answer[0] == status and reader.closed(), what,
                  answer and answer[0])


def byte_ranges(port):
    size = 300003
    cases = [("bytes=300000-", 206, b"end", "bytes 300000-300002/300003"),
             ("bytes=-3", 206, b"end", "bytes 300000-300002/300003"),
             ("bytes=0-1", 206, b"bb", "bytes 0-1/300003"),
             ("bytes=2000000-", 416, b"range not satisfiable\n", "bytes */300003"),
             (",".join(["bytes=0-0"] + ["1-1"] * 800), 200, None, None),
             ("lines=1-2", 200, None, None)]
    for header, status, body, content_range in cases:
        answer = exchange(port, f"GET /files/big.bin HTTP/1.1\r\nHost: x\r\nRange: {header}"
                                f"\r\n\r\n".encode())
        ok = answer and answer[0] == status
        if ok and body is not None:
            ok = answer[2] == body and answer[1].get("content-range") == content_range
        if ok and body is None:
            ok = len(answer[2]) == size
        check(ok, f"Range {header[:30]} is answered {status}", answer and answer[0])
    answer = exchange(port, b"HEAD /files/big.bin HTTP/1.1\r\nHost: x\r\n\r\n", head_only=True)
    check(answer is not None and answer[0] == 200 and answer[1]["content-length"] == str(size),
          "HEAD gives the length without the body")


def answered_then_closed(sock, reader):
    """A further request on the connection gets the end of the stream, not an answer."""
    try:
        sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    except OSError:
        return True
    try:
        return reader.response() is None
    except ConnectionResetError:
        return True
    except (socket.timeout, TimeoutError):
        return False


def verify_with(framing, body=None, version="1.1", host="Host: x\r\n"):
    """A signed /verify whose head says `framing` about its body (sent as it is)."""
    payload = verify_body()
    stamp = str(int(time.time()))
    digest = hashlib.sha256(payload.encode()).hexdigest()
    signature = hmac.new(KEY.encode(), f"{stamp}:{digest}".encode(), hashlib.sha256).hexdigest()
    return (f"POST /verify HTTP/{version}\r\n{host}Content-Type: application/json\r\n"
            f"X-Timestamp: {stamp}\r\nX-Signature: {signature}\r\n{framing}\r\n").encode() + \
        (payload.encode() if body is None else body(payload.encode()))


def chunked(payload):
    return b"%x\r\n" % len(payload) + payload + b"\r\n0\r\n\r\n"


BLOB = "c" * 64


def connections_and_framing(work, port, metrics_port):
    """Raw requests: the status, whether the answer says Connection: close, and whether the
    server really closes (a further request on the connection gets the end of the stream)."""
    healthz = b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
    length = f"Content-Length: {len(verify_body())}\r\n"
    big_config = {"padding": "p" * 5000, "signing_key": KEY, "keys": {"key1": 1}}
    with open(os.path.join(work, "site", "old-config.json"), "w") as out:
        json.dump(big_config, out)
    with open(os.path.join(work, "site", "nested.json"), "w") as out:
        out.write('{"padding": "' + "p" * 5000 + '", "backup": {"k\\u0065ys": {"key1": 1}}}')
    with open(os.path.join(work, "site", "auth_signing_key.txt"), "w") as out:
        out.write(KEY + "\n")
    with open(os.path.join(work, "site", "notes.json"), "w") as out:
        out.write('{"text": "the \\"keys\\": here are a value", "monkeys": 1}')
    os.makedirs(os.path.join(work, "site", "blobs"), exist_ok=True)
    with open(os.path.join(work, "site", "blobs", BLOB), "w") as out:
        out.write("blob")
    year = "public, max-age=31536000, immutable"
    # (what, port, request bytes, status, closed, headers the answer must have)
    cases = [
        # Told to close: every route closes after its answer.
        ("/healthz with Connection: close", port, healthz + b"Connection: close\r\n\r\n",
         200, True, {}),
        ("/healthz in HTTP/1.0", port, b"GET /healthz HTTP/1.0\r\n\r\n", 200, True, {}),
        ("/healthz in HTTP/1.0 with keep-alive", port,
         b"GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, False, {}),
        ("/verify with Connection: close", port, verify_request(keep_alive=False), 200, True,
         {}),
        ("/verify in HTTP/1.0", port, verify_with(length, version="1.0", host=""), 200, True,
         {}),
        ("a file with Connection: close", port,
         b"GET /files/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nConnection: close"
         b"\r\n\r\n", 206, True, {}),
        ("/metrics with Connection: close", metrics_port,
         b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, True, {}),
        ("/healthz kept alive", port, healthz + b"\r\n", 200, False, {}),
        # Framing two servers could read two ways.
        ("Transfer-Encoding: identity beside Content-Length", port,
         verify_with("Transfer-Encoding: identity\r\n" + length), 400, True, {}),
        ("Content-Length beside Transfer-Encoding: chunked", port,
         verify_with(length + "Transfer-Encoding: chunked\r\n", chunked), 400, True, {}),
        ("a folded Transfer-Encoding", port,
         verify_with("Transfer-Encoding:\r\n chunked\r\n", chunked), 400, True, {}),
        ("Transfer-Encoding: chunked in HTTP/1.0", port,
         verify_with("Transfer-Encoding: chunked\r\n", chunked, version="1.0", host=""), 400,
         True, {}),
        ("Transfer-Encoding: gzip, chunked", port,
         verify_with("Transfer-Encoding: gzip, chunked\r\n", chunked), 400, True, {}),
        ("Transfer-Encoding: chunked, then chunked again", port,
         verify_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked),
         400, True, {}),
        ("Transfer-Encoding: chunked, gzip", port,
         verify_with("Transfer-Encoding: chunked, gzip\r\n", chunked), 400, True, {}),
        ("an unknown transfer coding", port,
         verify_with("Transfer-Encoding: rot13, chunked\r\n", chunked), 501, True, {}),
        ("Transfer-Encoding: chunked alone", port,
         verify_with("Transfer-Encoding: Chunked\r\n", chunked), 200, False, {}),
        ("HTTP/1.1 without Host", port, b"GET /healthz HTTP/1.1\r\n\r\n", 400, True, {}),
        ("HTTP/1.1 with two Hosts", port, healthz + b"Host: y\r\n\r\n", 400, True, {}),
        ("an invalid Host", port, b"GET /healthz HTTP/1.1\r\nHost: x/y\r\n\r\n", 400, True, {}),
        ("a Host with an IPv6 address and a port", port,
         b"GET /healthz HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, False, {}),
        ("an absolute-form target", port,
         b"GET http://x/files/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=-3\r\n\r\n", 206,
         False, {}),
        # What may be published.
        ("a config with its signing key past 4 KiB", port,
         b"GET /old-config.json HTTP/1.1\r\nHost: x\r\n\r\n", 404, True, {}),
        ("a JSON file with an escaped keys member inside another", port,
         b"GET /nested.json HTTP/1.1\r\nHost: x\r\n\r\n", 404, True, {}),
        ("the patcher's signing key file", port,
         b"GET /auth_signing_key.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404, True, {}),
        ("a JSON file that only mentions keys in a value", port,
         b"GET /notes.json HTTP/1.1\r\nHost: x\r\n\r\n", 200, False, {}),
        ("a content-addressed blob", port,
         f"GET /blobs/{BLOB} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), 200, False,
         {"cache-control": year}),
        ("the manifest", port, b"GET /manifest.json HTTP/1.1\r\nHost: x\r\n\r\n", 200, False,
         {"cache-control": "no-cache"}),
    ]
    for what, target_port, raw, status, closed, headers in cases:
        with connect(target_port, timeout=5) as s:
            s.sendall(raw)
            reader = Reader(s)
            answer = reader.response()
            said_close = bool(answer) and answer[1].get("connection", "").lower() == "close"
            really_closed = answer is not None and answered_then_closed(s, reader)
            ok = (answer is not None and answer[0] == status and said_close == closed and
                  really_closed == closed and
                  all(answer[1].get(k) == v for k, v in headers.items()))
            check(ok, f"{what}: {status}, " + ("closed" if closed else "kept open"),
                  answer and f"{answer[0]}, Connection: {answer[1].get('connection')}, "
                             f"closed: {really_closed}, {answer[1].get('cache-control')}")


def threads_follow_affinity(work):
    """Started on two processors (taskset), the service runs two threads, not one per core of the
    machine."""
    usable = sorted(os.sched_getaffinity(0))
    if not shutil.which("taskset") or len(usable) < 2:
        print("skipped: the thread count under taskset (needs taskset and 2 processors)")
        return
    cpus = f"{usable[0]},{usable[1]}"
    service = Service(work, name="pinned", wrapper=["taskset", "-c", cpus])
    time.sleep(0.5)  # the workers start once the port is written
    with open(f"/proc/{service.process.pid}/status") as status:
        threads = next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
    check(threads == 2, f"serve under taskset -c {cpus} runs 2 threads",
          f"{threads} threads")
    service.stop()


def reload_after_release(work, service):
    port = service.port
    check(exchange(port, verify_request(NEW_EXE))[0] == 403,
          "an executable of the coming release is unknown before it is published")
    write_manifest(work, [EXE, NEW_EXE])
    check(exchange(port, verify_request(NEW_EXE))[0] == 200,
          "the first updated player is accepted as soon as the manifest is published")
    with open(os.path.join(work, "site", "manifest.json"), "w") as out:
        out.write("{not json")
    time.sleep(1.5)
    check(exchange(port, verify_request(NEW_EXE))[0] == 200 and "Reload failed" in service.stderr(),
          "a manifest that does not parse keeps the loaded set and says why")
    write_manifest(work, [EXE])
    service.process.send_signal(signal.SIGHUP)
    time.sleep(0.5)
    check(exchange(port, verify_request(NEW_EXE))[0] == 403,
          "after SIGHUP the service answers from the manifest as it is")


def health_metrics_and_log(work, service, metrics_port):
    answer = exchange(service.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    check(answer[0] == 200 and answer[2] == b"ok\n", "GET /healthz answers ok")
    check(exchange(service.port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")[0] == 404,
          "the metrics are not on the public port")
    metrics = exchange(metrics_port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")[2].decode()
    for expected in ['quorvane_requests_total{route="verify",status="200"}',
                     'quorvane_refusals_total{reason="unknown_exe"}',
                     "quorvane_request_duration_seconds_bucket", "quorvane_open_connections",
                     "quorvane_hash_set_generation"]:
        check(expected in metrics, f"the metrics hold {expected}")
    exchange(service.port, verify_request(extra_headers="X-Forwarded-For: 203.0.113.9\r\n"))
    refused = exchange(service.port, b"GET /missing\x1b[2J.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    log = service.output()
    check(" 203.0.113.9 POST /verify 200 " in log,
          "a trusted proxy's X-Forwarded-For names the client in the access log")
    check(' POST /verify 403 ' in log and '"unknown game executable"' in log and
          '"request head too large"' in log and " GET /files/big.bin 206 " in log,
          "the access log holds GETs and the reason of every refusal")
    check(refused[0] == 400 and "\x1b" not in log,
          "a request line with a control character is refused, and not logged raw")


def untrusted_forwarding(work):
    service = Service(work, name="untrusted")
    exchange(service.port, verify_request(extra_headers="X-Forwarded-For: 203.0.113.9\r\n"))
    log = service.output()
    check(" 127.0.0.1 POST /verify 200 " in log and "203.0.113.9" not in log,
          "X-Forwarded-For from a peer that is no trusted proxy is not believed")
    service.stop()


def connection_cap(work):
    service = Service(work, "--max-connections", "10", name="capped")
    held = [connect(service.port) for _ in range(10)]
    time.sleep(0.3)
    answer = exchange(service.port, verify_request())
    check(answer and answer[0] == 503, "beyond the connection cap a client gets 503, not a queue",
          answer and answer[0])
    for s in held:
        s.close()
    time.sleep(0.3)
    check(exchange(service.port, verify_request())[0] == 200,
          "once connections close, clients are served again")
    service.stop()


def graceful_stop(work):
    service = Service(work, name="stopping")
    idle = connect(service.port)
    busy = connect(service.port)
    request = verify_request()
    busy.sendall(request[:40])
    time.sleep(0.2)
    started = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    busy.sendall(request[40:])
    answer = Reader(busy).response()
    check(answer and answer[0] == 200 and answer[1].get("connection") == "close",
          "a request in flight at SIGTERM is answered, and its connection closed")
    status = service.process.wait(timeout=15)
    check(status == 0 and time.monotonic() - started < 5,
          "SIGTERM ends the service promptly with idle connections open",
          f"status {status}, {time.monotonic() - started:.1f} s")
    check(Reader(idle).closed(), "the idle connection is closed at the stop")
    idle.close()
    busy.close()
    check(connect_refused(service.port), "no new connections are taken after the stop")


def connect_refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except OSError:
        return True


def main():
    global TOOL
    TOOL = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="qv-service-") as work:
        os.makedirs(os.path.join(work, "site", "files"))
        with open(os.path.join(work, "site", "files", "big.bin"), "wb") as out:
            out.write(b"b" * 300000 + b"end")
        write_manifest(work, [EXE])
        with open(os.path.join(work, "serve.json"), "w") as out:
            json.dump({"signing_key": KEY, "keys": {"key1": 1, "key2": 2, "key3": 3}}, out)
        metrics_port = free_port()
        service = Service(work, "--request-timeout", "2", "--trusted-proxy", "127.0.0.1",
                          "--metrics-port", str(metrics_port))
        try:
            keep_alive_and_pipelining(service.port)
            half_closed_client(service.port)
            idle_and_slow_clients(service.port)
            floods_and_refused_bodies(service.port)
            byte_ranges(service.port)
            connections_and_framing(work, service.port, metrics_port)
            reload_after_release(work, service)
            health_metrics_and_log(work, service, metrics_port)
            check(service.process.poll() is None, "the service is still running after all of it")
        finally:
            service.stop()
        untrusted_forwarding(work)
        threads_follow_affinity(work)
        connection_cap(work)
        over_tls(work)
        graceful_stop(work)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} check(s) failed")
    print("All service checks passed.")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    main()
