#!/usr/bin/env python3
"""The shipped deploy/ files with the real nginx and haproxy: TLS, cache headers, nothing
private published, /verify spread over two quorvane-tool serve instances, patchers updated and
given their keys through the proxy, and one instance killed under load. TLS: only
forward-secret AEAD suites in TLS 1.2, chosen in the server's order, HSTS, no version announced.
   deploy_test.py TOOL PATCHER     (exit 77 = skipped: nginx, haproxy, wrk or openssl missing)"""
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SKIP = 77
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEY = "d" * 64
NOTICE = "notice.0123456789abcdef.txt"
BLOB = "blobs/" + hashlib.sha256(b"blob").hexdigest()
IMMUTABLE = "public, max-age=31536000, immutable"
FAILURES = []


def check(condition, what, detail=""):
    print(("ok: " if condition else "FAILED: ") + what + (f" ({detail})" if detail else ""),
          flush=True)
    if not condition:
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    for _ in range(400):
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} ended with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.025)
    raise RuntimeError(f"nothing listens on {port}")


def render(template, replacements):
    """The shipped file with the machine's ports and paths in place of the documented ones;
    each documented value must still be in the file."""
    text = open(os.path.join(ROOT, "deploy", template)).read()
    for old, new in replacements:
        if old not in text:
            raise RuntimeError(f"deploy/{template} no longer holds {old!r}")
        text = text.replace(old, new)
    return text


def signed_verify(body):
    stamp = str(int(time.time()))
    digest = hashlib.sha256(body.encode()).hexdigest()
    signature = hmac.new(KEY.encode(), f"{stamp}:{digest}".encode(), hashlib.sha256).hexdigest()
    return {"Content-Type": "application/json", "X-Timestamp": stamp, "X-Signature": signature}


class Setup:
    def __init__(self, tool, work):
        self.tool, self.work = tool, work
        os.chmod(work, 0o755)  # nginx's workers read the site as another user
        self.site = os.path.join(work, "site")
        self.game = os.path.join(work, "game")
        os.makedirs(self.site)
        os.makedirs(os.path.join(work, "grf", "data"))
        with open(os.path.join(work, "grf", "data", "a.txt"), "w") as f:
            f.write("alpha")
        os.makedirs(self.game)
        self.run("grf", "create", os.path.join(self.game, "data.grf"), os.path.join(work, "grf"))
        with open(os.path.join(self.game, "Quorvane.exe"), "wb") as f:
            f.write(b"#!/bin/sh\nexit 0\n" + bytes.fromhex("c1e81025ff7f0000") +
                    bytes.fromhex("c7410401000000c7410802000000c7410c03000000") + b"\n" * 16)
        os.chmod(os.path.join(self.game, "Quorvane.exe"), 0o755)
        with open(os.path.join(self.game, "data.ini"), "w") as f:
            f.write("[Data]\n0=data.grf\n")
        with open(os.path.join(self.site, NOTICE), "w") as f:
            f.write("Welcome to the new season!\n")
        os.makedirs(os.path.join(self.site, "blobs"))
        with open(os.path.join(self.site, BLOB), "w") as f:
            f.write("blob")
        with open(os.path.join(self.site, "manifest-key.pem"), "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nsecret\n")
        os.makedirs(os.path.join(self.site, ".quorvane-release.tmp"))
        with open(os.path.join(self.site, ".quorvane-release.tmp", "x"), "w") as f:
            f.write("secret")
        self.grf_hash = self.run("hash", os.path.join(self.game, "data.grf")).split()[0]
        self.exe_hash = self.run("exe", "hash", os.path.join(self.game, "Quorvane.exe")).strip()
        self.body = json.dumps({"data_ini": "[Data]\n0=data.grf\n",
                                "grf_hashes": {"data.grf": self.grf_hash},
                                "exe_hash": self.exe_hash}, separators=(",", ":"))
        self.config = os.path.join(work, "serve.json")
        with open(self.config, "w") as f:
            json.dump({"signing_key": KEY, "keys": {"key1": 7, "key2": 8, "key3": 9}}, f)
        self.cert, self.key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        # RSA: with an ECDSA certificate a server could not offer the suites without forward
        # secrecy (RSA key exchange) even if its configuration allowed them.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        self.combined = os.path.join(work, "combined.pem")
        with open(self.combined, "w") as out:
            out.write(open(self.cert).read() + open(self.key).read())
        self.instances = [free_port(), free_port()]
        self.access_logs = []
        self.services = [self.start_instance(port) for port in self.instances]

    def run(self, *args):
        return subprocess.run([self.tool, *args], check=True, capture_output=True,
                              text=True).stdout

    def start_instance(self, port):
        """An instance, its access lines appended to serve-PORT.log."""
        log = os.path.join(self.work, f"serve-{port}.log")
        if log not in self.access_logs:
            self.access_logs.append(log)
        with open(log, "a") as out:
            process = subprocess.Popen([self.tool, "serve", self.site, "--config", self.config,
                                        "--port", str(port), "--trusted-proxy", "127.0.0.1"],
                                       stdout=out, stderr=subprocess.DEVNULL)
        wait_for_port(port, process)
        return process

    def publish(self, base):
        """The manifest as a release into this site names its files, at the proxy's address."""
        with open(os.path.join(self.site, NOTICE), "rb") as f:
            notice = f.read()
        notice_hash = self.run("hash", os.path.join(self.site, NOTICE)).split()[0]
        manifest = {"version": "1", "patches": [
            {"type": "file", "id": 1, "path": "notice.txt", "url": f"{base}/{NOTICE}",
             "hash": notice_hash, "size": len(notice)}],
            "file_hashes": {"data.grf": [self.grf_hash], "Quorvane.exe": [self.exe_hash]}}
        with open(os.path.join(self.site, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        with open(os.path.join(self.site, "manifest.json.sig"), "w") as f:
            f.write("unused by this build\n")

    def close(self):
        for service in self.services:
            if service.poll() is None:
                service.terminate()
                service.wait()


def https(setup, port):
    context = ssl.create_default_context(cafile=setup.cert)
    return http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)


def check_through(name, setup, tls_port):
    connection = https(setup, tls_port)
    for path, status, cache in [("/manifest.json", 200, "no-cache"),
                                ("/manifest.json.sig", 200, "no-cache"),
                                (f"/{NOTICE}", 200, IMMUTABLE),
                                (f"/{BLOB}", 200, IMMUTABLE),
                                ("/manifest-key.pem", 404, None),
                                ("/.quorvane-release.tmp/x", 404, None)]:
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        check(response.status == status and (cache is None or
                                             response.getheader("Cache-Control") == cache) and
              b"secret" not in body,
              f"{name}: GET {path} over TLS is {status}" + (f" with {cache}" if cache else ""),
              f"{response.status}, {response.getheader('Cache-Control')}")
        hsts = response.getheader("Strict-Transport-Security") or ""
        max_age = re.fullmatch(r"max-age=(\d+)", hsts)
        check(max_age is not None and int(max_age.group(1)) >= 365 * 24 * 3600,
              f"{name}: GET {path} over TLS carries Strict-Transport-Security for a year or more",
              hsts)
        server = response.getheader("Server")
        check(server is None or not re.search(r"\d", server),
              f"{name}: GET {path} names no server version", server)
    counts = {}
    for _ in range(20):
        connection.request("POST", "/verify", setup.body, signed_verify(setup.body))
        response = connection.getresponse()
        answer = json.loads(response.read())
        counts[response.status] = counts.get(response.status, 0) + 1
    check(counts == {200: 20} and answer.get("key1") == 7,
          f"{name}: POST /verify over TLS is answered with the keys", counts)
    connection.close()


def tls12_suite(port, ciphers):
    """The suite a TLS 1.2 handshake offering CIPHERS (in that order) agrees on, None if refused."""
    result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2",
                             "-cipher", ":".join(ciphers)], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=10)
    found = re.search(r"Cipher is (\S+)", result.stdout)
    suite = found.group(1) if found else None
    return None if result.returncode != 0 or suite == "(NONE)" else suite


def check_tls(name, port):
    for suite, offered in [("AES128-GCM-SHA256", False),       # no forward secrecy
                           ("AES256-SHA256", False),
                           ("ECDHE-RSA-AES128-SHA", False),    # CBC
                           ("ECDHE-RSA-AES256-SHA384", False),
                           ("ECDHE-RSA-AES128-GCM-SHA256", True),
                           ("ECDHE-RSA-AES256-GCM-SHA384", True),
                           ("ECDHE-RSA-CHACHA20-POLY1305", True)]:
        agreed = tls12_suite(port, [suite])
        check((agreed == suite) == offered,
              f"{name}: TLS 1.2 with {suite} alone is " + ("accepted" if offered else "refused"),
              agreed)
    # The server's order decides: the same pair offered both ways ends in the same suite. (Not
    # with ChaCha20: haproxy grants it to a client that puts it first, one without AES hardware.)
    pair = ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"]
    choices = {tls12_suite(port, pair), tls12_suite(port, pair[::-1])}
    check(len(choices) == 1 and None not in choices,
          f"{name}: TLS 1.2 suites are chosen in the server's order, not the client's", choices)


def run_patcher(patcher, setup, plain_port, copy):
    game = os.path.join(setup.work, copy)
    shutil.copytree(setup.game, game)
    base = f"http://127.0.0.1:{plain_port}"
    env = dict(os.environ, QUORVANE_LOG="error", QUORVANE_MANIFEST_URL=base + "/manifest.json",
               QUORVANE_AUTH_BASE_URL=base, QUORVANE_AUTH_SIGNING_KEY=KEY)
    result = subprocess.run([patcher, "/tui"], cwd=game, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    notice = os.path.join(game, "notice.txt")
    ok = result.returncode == 0 and os.path.exists(notice)
    return ok, "" if ok else result.stdout[-300:] + result.stderr[-300:]


def wrk(setup, tls_port, seconds, connections=32):
    script = os.path.join(setup.work, "verify.lua")
    headers = signed_verify(setup.body)
    with open(script, "w") as f:
        f.write(f'wrk.method = "POST"\nwrk.body = {json.dumps(setup.body)}\n' +
                "".join(f'wrk.headers["{k}"] = "{v}"\n' for k, v in headers.items()))
    return subprocess.Popen(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout",
                             "5s", "-s", script, f"https://127.0.0.1:{tls_port}/verify"],
                            stdout=subprocess.PIPE, text=True)


def failures_of(output):
    total = int(re.search(r"(\d+) requests in", output).group(1))
    failed = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", output))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    failed += int(non_2xx.group(1)) if non_2xx else 0
    return total, failed


def kill_one_under_load(name, setup, tls_port, plain_port, patcher, notice_seconds):
    load = wrk(setup, tls_port, seconds=6)
    time.sleep(2)
    setup.services[0].send_signal(signal.SIGKILL)
    setup.services[0].wait()
    total, failed = failures_of(load.communicate()[0])
    check(total > 0 and failed <= total * 0.005,
          f"{name}: with one of two instances killed under load at most 0.5% of requests fail",
          f"{failed} of {total} failed")
    time.sleep(notice_seconds)
    load = wrk(setup, tls_port, seconds=3)
    total, failed = failures_of(load.communicate()[0])
    check(total > 0 and failed == 0, f"{name}: once the proxy noticed, no request fails",
          f"{failed} of {total} failed")
    ok, output = run_patcher(patcher, setup, plain_port, f"game-{name}-after-kill")
    check(ok, f"{name}: a patcher updates and gets its keys with one instance gone", output)
    setup.services[0] = setup.start_instance(setup.instances[0])


def nginx_bytes_sent(access_log, path):
    """The status and body bytes of each answer nginx's access log (format `sent`) has for a
    path."""
    return [(line.split()[1], int(line.split()[2])) for line in open(access_log)
            if line.startswith(f"{path} ")]


def serve_bytes_sent(setup, path):
    """The status and body bytes of each GET of a path in the instances' access logs."""
    sent = []
    for log in setup.access_logs:
        for fields in (line.split() for line in open(log)):
            if len(fields) >= 6 and fields[2] == "GET" and fields[3] == path:
                sent.append((fields[4], int(fields[5])))
    return sent


def check_report(name, port):
    """A signed run report through the proxy is counted (204), with the client's address passed
    on for serve's rate per client."""
    body = json.dumps({"outcome": "success", "error_kind": None, "bytes": 1, "seconds": 1,
                       "server": "127.0.0.1", "release_id": 1, "saved_id": 1,
                       "channel": "live", "installation": "0123456789abcdef" * 2},
                      separators=(",", ":"))
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/report", body=body, headers=signed_verify(body))
    response = connection.getresponse()
    response.read()
    check(response.status == 204, f"{name}: a signed run report reaches serve", response.status)
    connection.close()


def check_precompressed_answers(name, port, path, original, gz):
    """The answers of the file's GET, HEAD and range requests: the gzip form for a whole
    answer that accepts gzip, the file itself otherwise, each saying it varies by
    Accept-Encoding."""
    cases = [
        ("GET, gzip accepted", "GET", {"Accept-Encoding": "gzip, deflate"}, 200, "gzip",
         os.path.getsize(gz), open(gz, "rb").read()),
        ("HEAD, gzip accepted", "HEAD", {"Accept-Encoding": "gzip"}, 200, "gzip",
         os.path.getsize(gz), b""),
        ("GET, gzip refused", "GET", {"Accept-Encoding": "gzip;q=0"}, 200, None,
         len(original), original),
        ("GET of a range, gzip accepted", "GET",
         {"Accept-Encoding": "gzip", "Range": "bytes=10-19"}, 206, None, 10, original[10:20]),
    ]
    for what, method, headers, status, encoding, length, body in cases:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request(method, path, headers=headers)
        response = connection.getresponse()
        got = response.read()
        check(response.status == status and response.getheader("Content-Encoding") == encoding
              and response.getheader("Content-Length") == str(length) and got == body
              and response.getheader("Vary") == "Accept-Encoding",
              f"{name}: {what} of a file with a gzip form beside it",
              f"{response.status} {response.getheader('Content-Encoding')} "
              f"{response.getheader('Content-Length')} {response.getheader('Vary')}")
        connection.close()


def check_precompressed(name, setup, patcher, plain_port, bytes_sent):
    """A release of a text file publishes its gzip form beside it; the server sends that form
    (the body bytes counted by `bytes_sent`), and the patcher installs the file itself. Returns
    the file's path on the server, its text and its gzip form, or None."""
    new = os.path.join(setup.work, f"game-new-{name}")
    shutil.copytree(setup.game, new)
    text = "".join(f"line {i}: item_{i % 97} costs {i * 7 % 1000} zeny\n" for i in range(8000))
    with open(os.path.join(new, "readme.txt"), "w") as f:
        f.write(text)
    site = os.path.join(setup.site, f"rel-{name}")
    base = f"http://127.0.0.1:{plain_port}/rel-{name}"
    setup.run("release", setup.game, new, "--site", site, "--base-url", base)
    entry = json.load(open(os.path.join(site, "manifest.json")))["patches"][-1]
    file_name = entry["url"].rsplit("/", 1)[1]
    gz = os.path.join(site, file_name + ".gz")
    check(os.path.exists(gz) and os.path.getsize(gz) < len(text) // 2,
          "release: a text file's gzip form is published beside it", file_name)
    if not os.path.exists(gz):
        return None
    game = os.path.join(setup.work, f"game-precompressed-{name}")
    shutil.copytree(setup.game, game)
    env = dict(os.environ, QUORVANE_LOG="error", QUORVANE_MANIFEST_URL=base + "/manifest.json",
               QUORVANE_AUTH_BASE_URL=f"http://127.0.0.1:{plain_port}",
               QUORVANE_AUTH_SIGNING_KEY=KEY)
    result = subprocess.run([patcher, "/tui"], cwd=game, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    installed = os.path.join(game, "readme.txt")
    check(result.returncode == 0 and os.path.exists(installed) and
          open(installed).read() == text,
          f"{name}: a patcher installs a file it received as its gzip form",
          result.stdout[-300:] + result.stderr[-300:])
    time.sleep(0.5)  # the log line is written once the answer is sent (serve: within 250 ms)
    path = f"/rel-{name}/{file_name}"
    sent = bytes_sent(path)
    check(len(sent) == 1 and sent[0] == ("200", os.path.getsize(gz)),
          f"{name}: the file crossed the wire as its gzip form ({os.path.getsize(gz)} bytes, "
          f"not {len(text)})", sent)
    return path, text.encode(), gz


def with_nginx(setup, patcher):
    tls_port, plain_port = free_port(), free_port()
    site_conf = render("nginx/quorvane.conf", [
        ("listen 443 ssl;", f"listen 127.0.0.1:{tls_port} ssl;\n    listen 127.0.0.1:{plain_port};"),
        ("listen [::]:443 ssl;", ""),
        ("127.0.0.1:8101", f"127.0.0.1:{setup.instances[0]}"),
        ("127.0.0.1:8102", f"127.0.0.1:{setup.instances[1]}"),
        ("/etc/ssl/quorvane/fullchain.pem", setup.cert),
        ("/etc/ssl/quorvane/privkey.pem", setup.key),
        ("/srv/quorvane/site", setup.site)])
    prefix = os.path.join(setup.work, "nginx")
    os.makedirs(prefix)
    with open(os.path.join(prefix, "site.conf"), "w") as f:
        f.write(site_conf)
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(f"daemon off;\npid {prefix}/nginx.pid;\nerror_log {prefix}/error.log;\n"
                f"events {{ worker_connections 1024; }}\nhttp {{\n"
                f"    log_format sent '$uri $status $body_bytes_sent';\n"
                f"    access_log {prefix}/access.log sent;\n"
                f"    client_body_temp_path {prefix}/body;\n    proxy_temp_path {prefix}/proxy;\n"
                f"    include {prefix}/site.conf;\n}}\n")
    process = subprocess.Popen(["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf")],
                               stderr=subprocess.PIPE)
    try:
        wait_for_port(tls_port, process)
        setup.publish(f"http://127.0.0.1:{plain_port}")
        check_through("nginx", setup, tls_port)
        check_tls("nginx", tls_port)
        ok, output = run_patcher(patcher, setup, plain_port, "game-nginx")
        check(ok, "nginx: a patcher updates and gets its keys through it", output)
        kill_one_under_load("nginx", setup, tls_port, plain_port, patcher, notice_seconds=0)
        access_log = os.path.join(prefix, "access.log")
        check_precompressed("nginx", setup, patcher, plain_port,
                            lambda path: nginx_bytes_sent(access_log, path))
        check_report("nginx", plain_port)
    finally:
        process.send_signal(signal.SIGQUIT)
        process.wait()


def with_haproxy(setup, patcher):
    tls_port, plain_port = free_port(), free_port()
    config = render("haproxy/quorvane.cfg", [
        ("bind :443 ssl crt /etc/haproxy/certs/quorvane.pem alpn http/1.1",
         f"bind 127.0.0.1:{tls_port} ssl crt {setup.combined} alpn http/1.1\n"
         f"    bind 127.0.0.1:{plain_port}"),
        ("server auth1 127.0.0.1:8101", f"server auth1 127.0.0.1:{setup.instances[0]}"),
        ("server auth2 127.0.0.1:8102", f"server auth2 127.0.0.1:{setup.instances[1]}"),
        ("server files1 127.0.0.1:8101", f"server files1 127.0.0.1:{setup.instances[0]}"),
        ("server files2 127.0.0.1:8102", f"server files2 127.0.0.1:{setup.instances[1]}")])
    path = os.path.join(setup.work, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(config)
    check(subprocess.run(["haproxy", "-c", "-f", path], capture_output=True).returncode == 0,
          "haproxy: the shipped config is valid")
    process = subprocess.Popen(["haproxy", "-db", "-f", path], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for_port(tls_port, process)
        time.sleep(2.5)  # both instances seen up by the health checks
        setup.publish(f"http://127.0.0.1:{plain_port}")
        check_through("haproxy", setup, tls_port)
        check_tls("haproxy", tls_port)
        ok, output = run_patcher(patcher, setup, plain_port, "game-haproxy")
        check(ok, "haproxy: a patcher updates and gets its keys through it", output)
        kill_one_under_load("haproxy", setup, tls_port, plain_port, patcher, notice_seconds=2.5)
        # haproxy passes Accept-Encoding through: serve chooses the gzip form itself (the bytes
        # counted in serve's access lines).
        published = check_precompressed("haproxy", setup, patcher, plain_port,
                                        lambda path: serve_bytes_sent(setup, path))
        if published:
            check_precompressed_answers("haproxy", plain_port, *published)
        check_report("haproxy", plain_port)
    finally:
        process.terminate()
        process.wait()


def check_systemd_unit(tool, work):
    """systemd's own reading of the shipped unit (no warning), where systemd-analyze exists."""
    if not shutil.which("systemd-analyze"):
        print("skipped: the systemd unit (systemd-analyze missing)")
        return
    unit = os.path.join(work, "quorvane-serve@8101.service")
    with open(unit, "w") as f:
        f.write(render("systemd/quorvane-serve@.service",
                       [("/usr/local/bin/quorvane-tool", tool)]))
    result = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
    check(result.returncode == 0 and not (result.stdout + result.stderr).strip(),
          "systemd: the shipped unit verifies without a warning", result.stderr.strip())


def main():
    tool, patcher = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.environ["PATH"] += ":/usr/sbin"
    missing = [p for p in ("nginx", "haproxy", "wrk", "openssl") if not shutil.which(p)]
    if missing:
        print(f"skipped: {', '.join(missing)} missing (scripts/setup-deps.sh installs them)")
        sys.exit(SKIP)
    with tempfile.TemporaryDirectory(prefix="qv-deploy-") as work:
        check_systemd_unit(tool, work)
        setup = Setup(tool, work)
        try:
            with_nginx(setup, patcher)
            with_haproxy(setup, patcher)
        finally:
            setup.close()
    if FAILURES:
        sys.exit(f"{len(FAILURES)} check(s) failed")
    print("All deployment checks passed.")


if __name__ == "__main__":
    main()
