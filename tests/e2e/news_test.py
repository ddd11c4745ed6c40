#!/usr/bin/env python3
"""The launcher's news from the operator's tool to the player's console: the tool writes the
manifest's news from a text file (release --news, manifest set-news) and refuses what the launcher
would not show, naming the file and the line; the console (/tui) prints the news once per
release and game folder, remembered beside the player's other settings, and again when a new
release or new news comes.
   news_test.py TOOL PATCHER"""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
from functools import partial

FAILURES = []


def check(condition, what, detail=""):
    print(("ok: " if condition else "FAILED: ") + what + (f" ({detail})" if detail else ""),
          flush=True)
    if not condition:
        FAILURES.append(what)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def tool_run(tool, *arguments):
    return subprocess.run([tool, *arguments], capture_output=True, text=True)


def patcher_run(patcher, game, base):
    env = dict(os.environ, QUORVANE_MANIFEST_URL=base + "/manifest.json",
               QUORVANE_AUTH_BASE_URL=base, QUORVANE_MANIFEST_PUBLIC_KEYS="")
    done = subprocess.run([patcher, "/tui"], cwd=game, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=60)
    return done.stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path


def check_refusals(tool, work, old, new, manifest):
    before = open(manifest).read()
    cases = [
        ("tab.txt", "Patch day\n\tindented", "line 2 holds a tab"),
        ("escape.txt", "one\ntwo\nthree \x1b[2J", "line 3 holds the control character U+001B"),
        ("long.txt", "x" * 4001, "it has 4001 characters, more than the 4000"),
        ("latin1.txt", b"caf\xe9", "it is not UTF-8 text"),
    ]
    for name, text, reason in cases:
        path = write(os.path.join(work, name), text)
        for command in (["manifest", "set-news", manifest, path],
                        ["release", old, new, "--site", os.path.dirname(manifest),
                         "--base-url", "http://h/",
                         "--manifest", manifest, "--news", path]):
            refused = tool_run(tool, *command)
            check(refused.returncode != 0 and path in refused.stderr and reason in refused.stderr,
                  f"{command[0]} refuses {name}, naming the file and why", refused.stderr.strip())
    missing = tool_run(tool, "manifest", "set-news", manifest, os.path.join(work, "none.txt"))
    check(missing.returncode != 0 and "none.txt" in missing.stderr,
          "a news file that does not exist is named", missing.stderr.strip())
    check(open(manifest).read() == before, "a refused news file leaves the manifest as it was")


def main():
    tool, patcher = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="qv-news-") as work:
        old, new, site_dir = (os.path.join(work, name) for name in ("old", "new", "site"))
        for folder in (old, new, site_dir):
            os.makedirs(folder)
        write(os.path.join(old, "readme.txt"), "first")
        write(os.path.join(new, "readme.txt"), "second")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                 partial(Quiet, directory=site_dir))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}"
        manifest = os.path.join(site_dir, "manifest.json")

        # Windows line ends and the blank lines at the end are the editor's, not the news.
        news = write(os.path.join(work, "news.txt"),
                     "Patch day: new maps!\r\nServers restart at 18:00 UTC.\r\n\r\n")
        released = tool_run(tool, "release", old, new, "--site", site_dir, "--base-url",
                            base + "/", "--news", news)
        check(released.returncode == 0, "release --news publishes", released.stderr.strip())
        check(json.load(open(manifest)).get("news") ==
              "Patch day: new maps!\nServers restart at 18:00 UTC.",
              "the manifest carries the news as plain lines")
        check_refusals(tool, work, old, new, manifest)

        game = os.path.join(work, "game")
        os.makedirs(game)
        write(os.path.join(game, "readme.txt"), "first")
        write(os.path.join(game, "patcher_state.json"), '{"last_applied_patch_id": 0}')
        first = patcher_run(patcher, game, base)
        check("News:\n  Patch day: new maps!\n  Servers restart at 18:00 UTC.\n" in first,
              "the console prints the news of a new release", first[-1500:])
        settings = json.load(open(os.path.join(game, "patcher_settings.json")))
        check(isinstance(settings.get("news_shown"), str),
              "which release's news was shown is remembered in the game folder", str(settings))
        second = patcher_run(patcher, game, base)
        check("News:" not in second and "Patch day" not in second,
              "the same release's news is not printed again", second[-1500:])

        changed = write(os.path.join(work, "news2.txt"), "Event weekend: double drops")
        set_news = tool_run(tool, "manifest", "set-news", manifest, changed)
        check(set_news.returncode == 0, "manifest set-news replaces the news",
              set_news.stderr.strip())
        third = patcher_run(patcher, game, base)
        check("News:\n  Event weekend: double drops\n" in third,
              "new news is printed once more", third[-1500:])
        check("News:" not in patcher_run(patcher, game, base), "and then not again")

        cleared = tool_run(tool, "manifest", "set-news", manifest, "--clear")
        check(cleared.returncode == 0 and "news" not in json.load(open(manifest)),
              "manifest set-news --clear removes the news", cleared.stderr.strip())
        check("News:" not in patcher_run(patcher, game, base), "no news, nothing printed")
        server.shutdown()
    if FAILURES:
        sys.exit(f"{len(FAILURES)} check(s) failed")
    print("The news checks passed.")


if __name__ == "__main__":
    main()
