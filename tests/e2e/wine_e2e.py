#!/usr/bin/env python3
"""quorvane-patcher.exe /tui under Wine against loopback servers: a "grf", a "file", a "delete"
and a self-update entry, the key step against the development server's authentication service,
the launch through the Wine route, the next start removing the old patcher, a patch run deeper
than 260 characters, and a second patcher refused while one runs; then quorvane-tool.exe release
between two client folders named with Hangul, against the native tool's.
   wine_e2e.py WINDOWS_BIN_DIR NATIVE_TOOL"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)
    print("ok:", message)


def main():
    windows_bin, tool = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="qv-wine-")
    # A game folder with an apostrophe and characters outside any ANSI code page.
    game, site, stage = (os.path.join(work, d) for d in ("O'Brien 게임 ö", "site", "stage"))
    for d in (game, site, os.path.join(stage, "archive", "data"), os.path.join(stage, "patch", "data")):
        os.makedirs(d)
    env = dict(os.environ, WINEDEBUG="-all", QUORVANE_LOG="error")
    env.setdefault("WINEPREFIX", os.path.join(work, "prefix"))

    def run_tool(*args):
        return subprocess.run([tool, *args], check=True, capture_output=True, text=True, env=env).stdout

    # The installation: the fake game, data.ini, an archive, a file to delete, the patcher itself.
    shutil.copy(os.path.join(windows_bin, "fake_game.exe"), os.path.join(game, "Quorvane.exe"))
    shutil.copy(os.path.join(windows_bin, "quorvane-patcher.exe"), game)
    with open(os.path.join(game, "data.ini"), "w", newline="") as f:
        f.write("[Data]\r\n0=data.grf\r\n")
    with open(os.path.join(game, "old.txt"), "w") as f:
        f.write("to be deleted")
    for i in range(20):
        with open(os.path.join(stage, "archive", "data", f"e{i}.txt"), "w") as f:
            f.write(f"entry {i}\n" * (i + 1))
    run_tool("grf", "create", os.path.join(game, "data.grf"), os.path.join(stage, "archive"))

    # The patches: a GRF patch, a file, a deletion, and a new patcher (the same program with a
    # few bytes appended, which Windows ignores).
    with open(os.path.join(stage, "patch", "data", "e1.txt"), "w") as f:
        f.write("replaced\n")
    run_tool("grf", "make-patch", os.path.join(site, "data.grf.patch.json"), "--add",
             os.path.join(stage, "patch"), "--delete", "data\\e2.txt")
    with open(os.path.join(site, "notice.txt"), "w") as f:
        f.write("new season")
    new_patcher = os.path.join(site, "quorvane-patcher.exe")
    shutil.copy(os.path.join(windows_bin, "quorvane-patcher.exe"), new_patcher)
    with open(new_patcher, "ab") as f:
        f.write(b"\0quorvane-new-version")
    # The archive as the patch run will rebuild it, made by the native tool: every build writes
    # the same bytes, which the key step's accepted hash below relies on.
    patched = os.path.join(stage, "data.grf")
    shutil.copy(os.path.join(game, "data.grf"), patched)
    run_tool("grf", "apply", patched, os.path.join(site, "data.grf.patch.json"))
    exe_hash = run_tool("exe", "hash", os.path.join(game, "Quorvane.exe")).strip()
    grf_hash = run_tool("hash", patched).split()[0]
    # The Windows tool reads its arguments as UTF-16: a name outside the ANSI code page works.
    windows_tool = subprocess.run(["wine", os.path.join(windows_bin, "quorvane-tool.exe"), "hash",
                                   os.path.join(game, "data.grf")], capture_output=True, env=env)
    check(windows_tool.returncode == 0 and windows_tool.stdout.split()[0].decode() ==
          run_tool("hash", os.path.join(game, "data.grf")).split()[0],
          "quorvane-tool.exe hashes a file in a folder named with Hangul")
    signing_key = "s" * 64
    config = os.path.join(work, "serve.json")
    with open(config, "w") as f:
        json.dump({"signing_key": signing_key, "keys": {"key1": 101, "key2": 202, "key3": 303},
                   "accepted_exe_hashes": [exe_hash], "accepted_grf_hashes": [grf_hash]}, f)

    port_file = os.path.join(work, "port")
    server = subprocess.Popen([tool, "serve", site, "--config", config, "--port-file", port_file],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read():
                break
            time.sleep(0.1)
        base = f"http://127.0.0.1:{open(port_file).read()}"
        manifest = os.path.join(site, "manifest.json")
        run_tool("manifest", "create", manifest, "--version", "1")
        run_tool("manifest", "add-grf", manifest, "--path", "data.grf", "--local",
                 os.path.join(site, "data.grf.patch.json"), "--base-url", base)
        run_tool("manifest", "add-file", manifest, "--path", "notice.txt", "--local",
                 os.path.join(site, "notice.txt"), "--base-url", base)
        run_tool("manifest", "add-delete", manifest, "--path", "old.txt")
        run_tool("manifest", "add-file", manifest, "--path", "quorvane-patcher.exe", "--local",
                 new_patcher, "--base-url", base)

        patcher_env = dict(env, QUORVANE_MANIFEST_URL=f"{base}/manifest.json",
                           QUORVANE_AUTH_BASE_URL=base, QUORVANE_AUTH_SIGNING_KEY=signing_key)
        subprocess.run(["wineboot", "--init"], env=patcher_env, capture_output=True)

        def patcher(stdin=subprocess.DEVNULL, extra_env=None):
            return subprocess.run(["wine", os.path.join(game, "quorvane-patcher.exe"), "/tui"],
                                  cwd=game, env=dict(patcher_env, **(extra_env or {})), stdin=stdin,
                                  capture_output=True, text=True, timeout=300)

        # A build with the operator's manifest keys (test-windows.sh passes them) refuses a
        # manifest whose signature is not theirs, before downloading anything.
        manifest_key = os.environ.get("QV_TEST_MANIFEST_KEY")
        if manifest_key:
            other_key = os.path.join(work, "other-key.pem")
            run_tool("manifest", "keygen", other_key)
            run_tool("manifest", "sign", manifest, "--key", other_key)
            refused = patcher()
            check(refused.returncode == 1 and "Error: Manifest signature is missing or invalid: "
                  "the manifest and its signature do not match" in refused.stdout,
                  f"the built-in manifest key refuses another key's signature ({refused.stdout!r})")
            check(not os.path.exists(os.path.join(game, "notice.txt")), "nothing was downloaded")
            run_tool("manifest", "sign", manifest, "--key", manifest_key, "--trust-current")

        first = patcher()
        if first.returncode != 0:
            print(first.stdout, first.stderr)
        check(first.returncode == 0, "the first run succeeds")
        check("Launching game..." in first.stdout, "terminal mode reports the launch")
        state = json.load(open(os.path.join(game, "patcher_state.json")))
        check(state["last_applied_patch_id"] == 4, "all four entries are recorded")
        listing = run_tool("grf", "list", os.path.join(game, "data.grf"))
        check("data\\e2.txt" not in listing and "19 entries" in listing, "the GRF patch was merged")
        check(open(os.path.join(game, "notice.txt")).read() == "new season", "the file was replaced")
        check(not os.path.exists(os.path.join(game, "old.txt")), "the file was deleted")
        check(os.path.exists(os.path.join(game, "quorvane-patcher_old.exe")),
              "the running patcher moved to quorvane-patcher_old.exe")
        check(open(os.path.join(game, "quorvane-patcher.exe"), "rb").read().endswith(b"quorvane-new-version"),
              "the new patcher took its name")
        keys = run_tool("exe", "keys", os.path.join(game, "Quorvane.exe"))
        check("key1 101" in keys and "key3 303" in keys, "the keys are in the game executable")
        started = os.path.join(game, "started-with.txt")
        for _ in range(100):
            if os.path.exists(started):
                break
            time.sleep(0.1)
        lines = open(started).read().splitlines()
        check(lines[0] == "1qvr1", "the game was started directly with 1qvr1 (Wine route)")
        check(lines[-1].endswith("O'Brien 게임 ö"), f"in its own folder ({lines[-1]})")

        second = patcher()
        check(second.returncode == 0, "the second run succeeds")
        check(not os.path.exists(os.path.join(game, "quorvane-patcher_old.exe")),
              "the next start removed the old patcher")

        check_windows_install(game, site, base, manifest, manifest_key, patcher_env, run_tool)
        check_windows_folder_link(windows_bin, work, site, base, manifest_key, patcher_env, run_tool)
        check_long_paths(windows_bin, work, stage, site, base, manifest_key, patcher_env,
                         run_tool)
        check_long_paths_below_a_shallow_folder(windows_bin, work, stage, site, base,
                                                manifest_key, patcher_env, run_tool)

        # A patcher waiting for Enter after a failure holds the machine-wide mutex.
        blocked = subprocess.Popen(["wine", os.path.join(game, "quorvane-patcher.exe"), "/tui"],
                                   cwd=game, env=dict(patcher_env, QUORVANE_MANIFEST_URL=base + "/none.json"),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(3)
        refused = patcher()
        check(refused.returncode == 0 and "Launching game" not in refused.stdout,
              "a second patcher exits 0 without a front end")
        out, _ = blocked.communicate(b"\n", timeout=60)
        check(blocked.returncode == 1, "the waiting patcher ends with status 1 after Enter")
        check(b"Error: Server returned error: HTTP 404 Not Found" in out,
              "WinHTTP: a 404 manifest gives the same text as on Linux")

        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed_port = probe.getsockname()[1]
        unreachable = patcher(extra_env={"QUORVANE_MANIFEST_URL": f"http://127.0.0.1:{closed_port}/m.json"})
        check(unreachable.returncode == 1 and "Error: Failed to connect to server. Please check your "
              "internet connection and firewall settings." in unreachable.stdout,
              "WinHTTP: a refused connection gives the same text as on Linux")
        check_windows_release(windows_bin, work, env, run_tool)
    finally:
        server.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def check_windows_folder_link(windows_bin, work, site, base, manifest_key, patcher_env, run_tool):
    """A folder of the game folder that is a link made on the Linux side (Wine reports it as a
    reparse point): the Windows build neither writes nor deletes through it."""
    game, outside = os.path.join(work, "linked game"), os.path.join(work, "the player's music")
    os.makedirs(game)
    os.makedirs(outside)
    shutil.copy(os.path.join(windows_bin, "quorvane-patcher.exe"), game)
    for name, text in (("notice.txt", "the player's own"), ("old.txt", "the player's old")):
        with open(os.path.join(outside, name), "w") as f:
            f.write(text)
    os.symlink(outside, os.path.join(game, "BGM"))
    manifest = os.path.join(site, "linked.json")
    run_tool("manifest", "create", manifest, "--version", "1")
    run_tool("manifest", "add-file", manifest, "--path", "BGM/notice.txt", "--local",
             os.path.join(site, "notice.txt"), "--base-url", base)
    run_tool("manifest", "add-delete", manifest, "--path", "BGM/old.txt")
    if manifest_key:
        run_tool("manifest", "sign", manifest, "--key", manifest_key, "--trust-current")
    for entry in ("file", "delete"):
        refused = subprocess.run(["wine", os.path.join(game, "quorvane-patcher.exe"), "/tui"],
                                 cwd=game, env=dict(patcher_env, QUORVANE_MANIFEST_URL=f"{base}/linked.json"),
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        check(refused.returncode == 1 and "BGM is a link to another folder (a symbolic link or "
              "junction): nothing is written or deleted through it" in refused.stdout,
              f"a folder link stops the run, named ({refused.stdout[-400:]!r})")
        check(sorted(os.listdir(outside)) == ["notice.txt", "old.txt"] and
              open(os.path.join(outside, "notice.txt")).read() == "the player's own",
              "the player's files outside the game folder stay as they are")
        if entry == "file":  # the deletion alone next
            for stale in (manifest, manifest + ".sig", manifest + ".keys"):
                if os.path.exists(stale):
                    os.remove(stale)
            run_tool("manifest", "create", manifest, "--version", "1")
            run_tool("manifest", "add-delete", manifest, "--path", "BGM/old.txt")
            if manifest_key:
                run_tool("manifest", "sign", manifest, "--key", manifest_key, "--trust-current")


def check_windows_install(game, site, base, manifest, manifest_key, patcher_env, run_tool):
    """A new player's folder holding only the patcher is installed from the client index, an
    ordinary run restores files of the index the manifest does not vouch for, and /repair mends a
    damaged archive."""
    reference = json.loads(run_tool("client", "index", game, "--site", site, "--base-url", base,
                                    "--last-id", "4"))
    with open(manifest) as f:
        content = json.load(f)
    content["client_index"] = reference
    with open(manifest, "w") as f:
        json.dump(content, f)
    if manifest_key:
        run_tool("manifest", "sign", manifest, "--key", manifest_key, "--trust-current")
    player = os.path.join(os.path.dirname(game), "새 플레이어")
    os.makedirs(player)
    shutil.copy(os.path.join(game, "quorvane-patcher.exe"), player)

    def run(*switches):
        return subprocess.run(["wine", os.path.join(player, "quorvane-patcher.exe"), "/tui",
                               *switches], cwd=player, env=patcher_env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300)

    installed = run()
    if installed.returncode != 0:
        print(installed.stdout, installed.stderr)
    check(installed.returncode == 0 and "Launching game..." in installed.stdout,
          "a folder holding only the patcher is installed from the client index and plays")
    same = open(os.path.join(player, "data.grf"), "rb").read() == \
        open(os.path.join(game, "data.grf"), "rb").read()
    state = json.load(open(os.path.join(player, "patcher_state.json")))
    check(same and state["last_applied_patch_id"] == 4,
          "the installed archive is the published one, and the patcher starts at the index's id")
    for name in ("notice.txt", "data.ini"):  # in the index, not vouched by the manifest
        os.remove(os.path.join(player, name))
    restored = run()
    check(restored.returncode == 0 and "Launching game..." in restored.stdout and
          all(open(os.path.join(player, name), "rb").read() ==
              open(os.path.join(game, name), "rb").read() for name in ("notice.txt", "data.ini")),
          "an ordinary run restores deleted files the manifest does not vouch for")
    archive = bytearray(open(os.path.join(player, "data.grf"), "rb").read())
    archive[len(archive) // 2] ^= 0xFF
    with open(os.path.join(player, "data.grf"), "wb") as f:
        f.write(archive)
    repaired = run("/repair")
    check(repaired.returncode == 0 and open(os.path.join(player, "data.grf"), "rb").read() ==
          open(os.path.join(game, "data.grf"), "rb").read(),
          "/repair mends a damaged archive")
    check(not os.path.exists(os.path.join(player, "data.grf.repair-old")),
          "the replaced archive's old bytes are gone once the patcher has ended")


def check_long_paths(windows_bin, work, stage, site, base, manifest_key, patcher_env, run_tool):
    """A patch run whose files lie deeper than 260 characters below the drive: an archive merged,
    a file written in new folders and a file deleted there, and the game started."""
    # The game folder itself must stay a valid working directory (under 260 characters).
    game = work
    while len("Z:" + game.replace("/", "\\")) < 200:
        game = os.path.join(game, "a long game folder")
    deep = "/".join(["data"] + [f"a sub folder with a long name {i:02}" for i in range(3)])
    os.makedirs(os.path.join(game, deep))
    check(len("Z:" + os.path.join(game, deep, "data.grf")) > 260,
          "the archive's path is longer than 260 characters")
    shutil.copy(os.path.join(windows_bin, "fake_game.exe"), os.path.join(game, "Quorvane.exe"))
    shutil.copy(os.path.join(windows_bin, "quorvane-patcher.exe"), game)
    with open(os.path.join(game, "data.ini"), "w", newline="") as f:
        f.write(f"[Data]\r\n0={deep}/data.grf\r\n")
    with open(os.path.join(game, deep, "old.txt"), "w") as f:
        f.write("to be deleted")
    run_tool("grf", "create", os.path.join(game, deep, "data.grf"), os.path.join(stage, "archive"))
    manifest = os.path.join(site, "manifest-deep.json")
    run_tool("manifest", "create", manifest, "--version", "1")
    run_tool("manifest", "add-grf", manifest, "--path", f"{deep}/data.grf", "--local",
             os.path.join(site, "data.grf.patch.json"), "--base-url", base)
    run_tool("manifest", "add-file", manifest, "--path", f"{deep}/new folder/notice.txt",
             "--local", os.path.join(site, "notice.txt"), "--base-url", base)
    run_tool("manifest", "add-delete", manifest, "--path", f"{deep}/old.txt")
    if manifest_key:
        run_tool("manifest", "sign", manifest, "--key", manifest_key)
    ran = subprocess.run(["wine", os.path.join(game, "quorvane-patcher.exe"), "/tui"], cwd=game,
                         env=dict(patcher_env, QUORVANE_MANIFEST_URL=f"{base}/manifest-deep.json",
                                  QUORVANE_LOG="quorvane_patcher::patcher::auth_client=info"),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    if ran.returncode != 0:
        print(ran.stdout, ran.stderr)
    check(ran.returncode == 0 and "Launching game..." in ran.stdout,
          "a patch run deeper than 260 characters succeeds and plays")
    # Windows takes such paths only in the extended-length form (unless long paths are turned on
    # for the whole system); Wine takes either, so the log shows which one the run used.
    check("Hashing GRF: \\\\?\\Z:\\" in ran.stderr,
          "the files there are reached by the extended-length form (\\\\?\\)")
    listing = run_tool("grf", "list", os.path.join(game, deep, "data.grf"))
    check("data\\e2.txt" not in listing and "19 entries" in listing,
          "the archive there was merged")
    check(open(os.path.join(game, deep, "new folder", "notice.txt")).read() == "new season",
          "the file was written in its new folder")
    check(not os.path.exists(os.path.join(game, deep, "old.txt")), "the file was deleted")
    check(json.load(open(os.path.join(game, "patcher_state.json")))["last_applied_patch_id"] == 3,
          "every entry is recorded")


def check_long_paths_below_a_shallow_folder(windows_bin, work, stage, site, base, manifest_key,
                                            patcher_env, run_tool):
    """A game folder of usual length whose files lie deeper than 260 characters: the run writes a
    file in new folders there and deletes one, each system call on such a file taking the
    extended-length form."""
    game = os.path.join(work, "shallow game")
    deep = "/".join(["data"] + [f"a long name of a sub folder {i:02}" for i in range(8)])
    os.makedirs(os.path.join(game, deep))
    check(len("Z:" + os.path.join(game, deep, "new folder", "notice.txt")) > 260 and
          len("Z:" + game) < 120, "a shallow game folder, a file path longer than 260 characters")
    shutil.copy(os.path.join(windows_bin, "fake_game.exe"), os.path.join(game, "Quorvane.exe"))
    shutil.copy(os.path.join(windows_bin, "quorvane-patcher.exe"), game)
    with open(os.path.join(game, "data.ini"), "w", newline="") as f:
        f.write("[Data]\r\n0=data.grf\r\n")
    with open(os.path.join(game, deep, "old.txt"), "w") as f:
        f.write("to be deleted")
    run_tool("grf", "create", os.path.join(game, "data.grf"), os.path.join(stage, "archive"))
    manifest = os.path.join(site, "manifest-shallow.json")
    run_tool("manifest", "create", manifest, "--version", "1")
    run_tool("manifest", "add-grf", manifest, "--path", "data.grf", "--local",
             os.path.join(site, "data.grf.patch.json"), "--base-url", base)
    run_tool("manifest", "add-file", manifest, "--path", f"{deep}/new folder/notice.txt", "--local",
         os.path.join(site, "notice.txt"), "--base-url", base)
    run_tool("manifest", "add-delete", manifest, "--path", f"{deep}/old.txt")
    if manifest_key:
        run_tool("manifest", "sign", manifest, "--key", manifest_key)
    # Wine takes long paths in either form; its trace of the file functions shows which one.
    ran = subprocess.run(["wine", os.path.join(game, "quorvane-patcher.exe"), "/tui"], cwd=game,
                         env=dict(patcher_env, WINEDEBUG="trace+file",
                                  QUORVANE_MANIFEST_URL=f"{base}/manifest-shallow.json"),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
                         errors="replace")
    if ran.returncode != 0:
        print(ran.stdout)
    check(ran.returncode == 0 and "Launching game..." in ran.stdout,
          "a patch run below a shallow folder, deeper than 260 characters, succeeds and plays")
    calls = [line for line in ran.stderr.splitlines()
             if "a long name of a sub folder" in line and
             any(f":{name} " in line for name in ("CreateFileW", "DeleteFileW",
                                                   "MoveFileWithProgressW"))]
    # The trace doubles each backslash.
    short = [line for line in calls if 'L"\\\\?\\' not in line.replace("\\\\", "\\")]
    check(calls and not short, f"every open, rename and delete there takes the extended-length "
          f"form ({len(calls)} calls, {len(short)} without it: {short[:2]})")
    check(open(os.path.join(game, deep, "new folder", "notice.txt")).read() == "new season",
          "the file was written in its new folder")
    check(not os.path.exists(os.path.join(game, deep, "old.txt")), "the file was deleted")


def check_windows_release(windows_bin, work, env, run_tool):
    """quorvane-tool.exe release publishes what the native tool publishes for the same folders."""
    old, new, parts = (os.path.join(work, "릴리스", d) for d in ("old 옛", "new 새", "parts"))
    for d in (os.path.join(old, "data"), os.path.join(parts, "a"), os.path.join(parts, "b")):
        os.makedirs(d)
    # Entries that hardly compress, so that a patch of three of them is smaller than the archive.
    for i in range(30):
        content = os.urandom(400).hex()
        for side in "ab":
            with open(os.path.join(parts, side, f"e{i}.txt"), "w") as f:
                f.write(content + (" changed" if side == "b" and i < 3 else ""))
    run_tool("grf", "create", os.path.join(old, "data.grf"), os.path.join(parts, "a"))
    with open(os.path.join(old, "data", "설명.txt"), "w") as f:
        f.write("old")
    with open(os.path.join(old, "gone.txt"), "w") as f:
        f.write("gone")
    shutil.copytree(old, new)
    os.remove(os.path.join(new, "gone.txt"))
    run_tool("grf", "create", os.path.join(new, "data.grf"), os.path.join(parts, "b"))
    with open(os.path.join(new, "data", "설명.txt"), "w") as f:
        f.write("new")

    native_site, windows_site = os.path.join(work, "site-native"), os.path.join(work, "site-windows")
    common = ["--base-url", "http://h/r", "--version", "1"]
    run_tool("release", old, new, "--site", native_site, *common)
    windows = subprocess.run(["wine", os.path.join(windows_bin, "quorvane-tool.exe"), "release", old,
                              new, "--site", windows_site, *common], capture_output=True, env=env)
    if windows.returncode != 0:
        print(windows.stdout.decode(errors="replace"), windows.stderr.decode(errors="replace"))
    check(windows.returncode == 0, "quorvane-tool.exe release checks and publishes a release")
    native_manifest = json.load(open(os.path.join(native_site, "manifest.json")))
    windows_manifest = json.load(open(os.path.join(windows_site, "manifest.json")))
    check(windows_manifest == native_manifest and
          [p["type"] for p in native_manifest["patches"]] == ["delete", "grf", "file"],
          "the same manifest as the native tool's, the Hangul path included and the patched "
          "archive's hash the same (every build compresses alike)")
    check(sorted(os.listdir(windows_site)) == sorted(os.listdir(native_site)),
          "the same files published under the same hashed names")


if __name__ == "__main__":
    sys.exit(main())
