#!/usr/bin/env python3
"""quorvane-patcher.exe /tui under Wine on what a player's PC does to it: data.grf held by
another program (hold_file.exe, as a virus scanner holds it) for a few seconds and for good,
read-only game files to replace and delete, the game still running during the key step, and the
patcher started from another folder than its own.
   wine_player_pc_test.py WINDOWS_BIN_DIR NATIVE_TOOL"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

IN_USE = "is in use by another program (the game or a virus scanner?); close it and start again"


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)
    print("ok:", message, flush=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


def main():
    windows_bin, tool = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="qv-wine-pc-")
    game, site, stage = (os.path.join(work, d) for d in ("Quorvane", "site", "stage"))
    for d in (game, site, os.path.join(stage, "archive", "data")):
        os.makedirs(d)
    env = dict(os.environ, WINEDEBUG="-all", QUORVANE_LOG="error")
    env.setdefault("WINEPREFIX", os.path.join(work, "prefix"))

    def run_tool(*args):
        return subprocess.run([tool, *args], check=True, capture_output=True, text=True,
                              env=env).stdout

    shutil.copy(os.path.join(windows_bin, "fake_game.exe"), os.path.join(game, "Quorvane.exe"))
    shutil.copy(os.path.join(windows_bin, "quorvane-patcher.exe"), game)
    write(os.path.join(game, "data.ini"), "[Data]\r\n0=data.grf\r\n")
    write(os.path.join(game, "notice.txt"), "last season")
    write(os.path.join(game, "old.txt"), "to be deleted")
    for i in range(20):
        write(os.path.join(stage, "archive", "data", f"e{i}.txt"), f"entry {i}\n" * (i + 1))
    run_tool("grf", "create", os.path.join(game, "data.grf"), os.path.join(stage, "archive"))

    # Two GRF patches, each replacing an entry; the service accepts the archive after each.
    patched = os.path.join(stage, "data.grf")
    shutil.copy(os.path.join(game, "data.grf"), patched)
    grf_hashes = []
    for number in (1, 2, 3):
        folder = os.path.join(stage, f"patch{number}", "data")
        os.makedirs(folder)
        write(os.path.join(folder, f"e{number}.txt"), f"replaced by patch {number}\n")
        patch = os.path.join(site, f"patch{number}.json")
        run_tool("grf", "make-patch", patch, "--add", os.path.dirname(folder))
        # The third is published for an in-place site.
        run_tool("grf", "apply", *(["--in-place"] if number == 3 else []), patched, patch)
        grf_hashes.append(run_tool("hash", patched).split()[0])
    write(os.path.join(site, "notice.txt"), "new season")
    exe_hash = run_tool("exe", "hash", os.path.join(game, "Quorvane.exe")).strip()
    signing_key = "s" * 64

    servers = []

    def serve(name, keys):
        config = os.path.join(work, f"{name}.json")
        with open(config, "w") as f:
            json.dump({"signing_key": signing_key, "keys": keys,
                       "accepted_exe_hashes": [exe_hash], "accepted_grf_hashes": grf_hashes}, f)
        port_file = os.path.join(work, f"{name}.port")
        servers.append(subprocess.Popen([tool, "serve", site, "--config", config, "--port-file",
                                         port_file], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=env))
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read():
                break
            time.sleep(0.1)
        return f"http://127.0.0.1:{open(port_file).read()}"

    holders = []

    def hold(path, milliseconds):
        holder = subprocess.Popen(["wine", os.path.join(windows_bin, "hold_file.exe"), path,
                                   str(milliseconds)], env=env, stdout=subprocess.PIPE, text=True)
        holders.append(holder)
        line = holder.stdout.readline()
        check(line.strip() == "held", f"hold_file.exe holds {os.path.basename(path)}")
        return holder

    try:
        base = serve("service", {"key1": 101, "key2": 202, "key3": 303})
        other_keys = serve("other", {"key1": 111, "key2": 222, "key3": 333})
        manifest_key = os.environ.get("QV_TEST_MANIFEST_KEY")

        def publish(name, *entries, layout=None):
            manifest = os.path.join(site, name)
            run_tool("manifest", "create", manifest, "--version", "1")
            for verb, *arguments in entries:
                run_tool("manifest", verb, manifest, *arguments)
            if layout:
                with open(manifest) as f:
                    document = json.load(f)
                document["grf_layout"] = layout
                with open(manifest, "w") as f:
                    json.dump(document, f)
            if manifest_key:
                run_tool("manifest", "sign", manifest, "--key", manifest_key, "--trust-current")
            return manifest

        first_entries = [
            ("add-grf", "--path", "data.grf", "--local", os.path.join(site, "patch1.json"),
             "--base-url", base),
            ("add-file", "--path", "notice.txt", "--local", os.path.join(site, "notice.txt"),
             "--base-url", base),
            ("add-delete", "--path", "old.txt")]
        publish("first.json", *first_entries)
        second = publish("second.json", *first_entries,
                         ("add-grf", "--path", "data.grf", "--local",
                          os.path.join(site, "patch2.json"), "--base-url", base))
        publish("third.json", *first_entries,
                ("add-grf", "--path", "data.grf", "--local", os.path.join(site, "patch2.json"),
                 "--base-url", base),
                ("add-grf", "--path", "data.grf", "--local", os.path.join(site, "patch3.json"),
                 "--base-url", base), layout="in-place")
        subprocess.run(["wineboot", "--init"], env=env, capture_output=True)

        def patcher(manifest, folder=game, cwd=game, auth=base):
            start = time.monotonic()
            run = subprocess.run(["wine", os.path.join(folder, "quorvane-patcher.exe"), "/tui"],
                                 cwd=cwd, env=dict(env, QUORVANE_MANIFEST_URL=f"{base}/{manifest}",
                                                   QUORVANE_AUTH_BASE_URL=auth,
                                                   QUORVANE_AUTH_SIGNING_KEY=signing_key),
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=300)
            run.seconds = time.monotonic() - start
            return run

        def entry_text(number):
            run_tool("grf", "extract", os.path.join(game, "data.grf"), os.path.join(work, "out"))
            text = open(os.path.join(work, "out", "data", f"e{number}.txt")).read()
            shutil.rmtree(os.path.join(work, "out"))
            return text

        def leftovers():
            return [name for name in os.listdir(game)
                    if name.endswith((".tmp", ".backup", ".patch"))]

        # Read-only files to replace and to delete, and data.grf held for 3 s meanwhile.
        for name in ("notice.txt", "old.txt"):
            subprocess.run(["wine", "cmd", "/c", "attrib", "+r", name], cwd=game, env=env,
                           capture_output=True)
        check(all(os.stat(os.path.join(game, name)).st_mode & 0o222 == 0
                  for name in ("notice.txt", "old.txt")),
              "attrib +r made notice.txt and old.txt read-only")
        held = hold(os.path.join(game, "data.grf"), 3000)
        run = patcher("first.json")
        print(run.stdout[-600:])
        check(run.returncode == 0 and "Launching game..." in run.stdout,
              f"an update waits for data.grf held 3 s and succeeds ({run.seconds:.1f} s)")
        held.wait(timeout=30)
        check(entry_text(1) == "replaced by patch 1\n", "the GRF patch was merged")
        check(read(os.path.join(game, "notice.txt")) == b"new season",
              "a read-only file was replaced")
        check(not os.path.exists(os.path.join(game, "old.txt")), "a read-only file was deleted")
        check(leftovers() == [], "no temporary, backup or patch file is left")

        # Held for good: the run stops naming the file; nothing is damaged or left behind.
        archive = read(os.path.join(game, "data.grf"))
        held = hold(os.path.join(game, "data.grf"), 0)
        run = patcher("second.json")
        check(run.returncode == 1 and "data.grf " + IN_USE in run.stdout,
              f"data.grf held for good is named ({run.stdout[-300:]!r}, {run.seconds:.1f} s)")
        check(run.seconds < 60, "the wait is bounded")
        held.kill()
        held.wait()
        time.sleep(1)  # the holder's handle closes with its process
        check(read(os.path.join(game, "data.grf")) == archive, "data.grf is as it was")
        check(not os.path.exists(os.path.join(game, "data.grf.tmp")),
              "no complete temporary lies beside it")
        # The backup link cannot be removed while data.grf is held; it is the same file.
        backup = os.path.join(game, "data.grf.backup")
        check(not os.path.exists(backup) or
              os.stat(backup).st_ino == os.stat(os.path.join(game, "data.grf")).st_ino,
              "what else is left is the archive's backup link")
        check(json.load(open(os.path.join(game, "patcher_state.json")))["last_applied_patch_id"]
              == 3, "the patch is still pending")
        run = patcher("second.json")
        check(run.returncode == 0 and entry_text(2) == "replaced by patch 2\n",
              "once data.grf is free the next run applies the patch")
        check(leftovers() == [], f"and leaves nothing beside the archive ({leftovers()})")

        # In place, on a copy of the game: data.grf is opened for writing without sharing writes,
        # so a program holding it for good is named and nothing changes; once it is free, the
        # patch is appended and the header switched.
        in_place = os.path.join(work, "in-place game")
        shutil.copytree(game, in_place)
        archive_path = os.path.join(in_place, "data.grf")
        archive = read(archive_path)
        held = hold(archive_path, 0)
        run = patcher("third.json", folder=in_place, cwd=in_place)
        check(run.returncode == 1 and "data.grf " + IN_USE in run.stdout,
              f"in place, data.grf held for good is named ({run.stdout[-300:]!r})")
        held.kill()
        held.wait()
        time.sleep(1)
        check(read(archive_path) == archive and
              not os.path.exists(archive_path + ".journal"), "data.grf is as it was")
        run = patcher("third.json", folder=in_place, cwd=in_place)
        check(run.returncode == 0 and "Launching game..." in run.stdout,
              f"once free, the patch is applied in place ({run.stdout[-300:]!r})")
        after = read(archive_path)
        check(len(after) > len(archive) and after[42:len(archive)] == archive[42:],
              "the old archive's bytes stay where they were, the patch after them")
        check(not os.path.exists(archive_path + ".journal"), "the journal is gone")

        # The game still running: the same keys leave the executable as it is (a second client).
        exe = os.path.join(game, "Quorvane.exe")
        exe_bytes, exe_time = read(exe), os.stat(exe).st_mtime_ns
        os.remove(os.path.join(game, "started-with.txt"))
        playing = subprocess.Popen(["wine", exe, "stay"], cwd=game, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        holders.append(playing)
        for _ in range(100):
            if os.path.exists(os.path.join(game, "started-with.txt")):
                break
            time.sleep(0.1)
        run = patcher("second.json")
        check(run.returncode == 0 and "Launching game..." in run.stdout,
              "with the game running, a second client starts")
        check(read(exe) == exe_bytes and os.stat(exe).st_mtime_ns == exe_time,
              "the executable holding the same keys was not written")
        run = patcher("second.json", auth=other_keys)
        if run.returncode == 0:
            # Wine lets a running program's file be replaced, which Windows refuses.
            check("key1 111" in run_tool("exe", "keys", exe), "new keys were written")
            print("note: Wine replaced the running executable; Windows refuses it")
        else:
            check("Quorvane.exe is running: close the game and start again" in run.stdout,
                  f"new keys for a running game say to close it ({run.stdout[-300:]!r})")
            check(read(exe) == exe_bytes and leftovers() == [],
                  "the executable is as it was, and no temporary is left")

        # An update that replaces the running game's executable says to close the game. Wine
        # lets a running program's file be replaced, which Windows refuses: a holder without
        # sharing stands for that refusal.
        new_exe = os.path.join(site, "Quorvane.exe")
        with open(new_exe, "wb") as f:
            f.write(exe_bytes + b"\0" * 16)
        publish("exe.json", *first_entries,
                ("add-grf", "--path", "data.grf", "--local", os.path.join(site, "patch2.json"),
                 "--base-url", base),
                ("add-file", "--path", "Quorvane.exe", "--local", new_exe, "--base-url", base))
        held = hold(exe, 0)
        run = patcher("exe.json")
        check(run.returncode == 1 and
              "Quorvane.exe is running: close the game and start again" in run.stdout and
              IN_USE not in run.stdout,
              f"an update of the running game's executable says to close the game "
              f"({run.stdout[-300:]!r}, {run.seconds:.1f} s)")
        held.kill()
        held.wait()
        check(read(exe) == exe_bytes and leftovers() == [],
              "the executable is as it was, and no temporary is left")
        playing.kill()

        # Started from another folder: the game beside the patcher is updated; the start folder
        # receives nothing.
        documents = os.path.join(work, "Documents")
        os.makedirs(documents)
        run = patcher("second.json", cwd=documents)
        check(run.returncode == 0 and "Launching game..." in run.stdout,
              "started from another folder, the patcher finds the game beside itself")
        check(os.listdir(documents) == [], "the start folder received nothing")

        # A new player's patcher started from another folder: nothing is installed anywhere.
        reference = json.loads(run_tool("client", "index", game, "--site", site, "--base-url",
                                        base, "--last-id", "4"))
        with open(second) as f:
            content = json.load(f)
        content["client_index"] = reference
        with open(os.path.join(site, "indexed.json"), "w") as f:
            json.dump(content, f)
        if manifest_key:
            run_tool("manifest", "sign", os.path.join(site, "indexed.json"), "--key",
                     manifest_key, "--trust-current")
        player = os.path.join(work, "new player")
        os.makedirs(player)
        shutil.copy(os.path.join(windows_bin, "quorvane-patcher.exe"), player)
        run = patcher("indexed.json", folder=player, cwd=documents)
        check(run.returncode == 1 and "the game is installed only beside the patcher" in
              run.stdout and "start it from its own folder" in run.stdout,
              f"a new player's patcher started elsewhere says what to do ({run.stdout[-400:]!r})")
        check(os.listdir(documents) == [] and os.listdir(player) == ["quorvane-patcher.exe"],
              "neither folder received a client")
        run = patcher("indexed.json", folder=player, cwd=player)
        check(run.returncode == 0 and os.path.exists(os.path.join(player, "data.grf")),
              "started from its own folder, it installs the client there")
        check_unwritable_folder(windows_bin, work, game, env, base, signing_key)
    finally:
        for process in holders + servers:
            process.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def check_unwritable_folder(windows_bin, work, game, env, base, signing_key):
    """A game folder the player cannot write (Program Files for a standard user): the patcher,
    run as another user than the folder's owner, says so at the start and changes nothing."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("skipped: an unwritable folder (needs root and setpriv to run as another user)")
        return
    os.chmod(work, 0o755)
    locked = os.path.join(work, "Program Files", "Quorvane")
    os.makedirs(locked)
    for name in ("Quorvane.exe", "data.ini", "data.grf", "quorvane-patcher.exe"):
        shutil.copy(os.path.join(game, name), locked)
    before = sorted(os.listdir(locked))
    home = os.path.join(work, "player")
    os.makedirs(home)
    os.chown(home, 65534, 65534)
    run = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "wine",
         os.path.join(locked, "quorvane-patcher.exe"), "/tui"],
        cwd=locked, env=dict(env, HOME=home, WINEPREFIX=os.path.join(home, "prefix"),
                             QUORVANE_MANIFEST_URL=f"{base}/second.json",
                             QUORVANE_AUTH_BASE_URL=base, QUORVANE_AUTH_SIGNING_KEY=signing_key),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    check(run.returncode == 1 and "The patcher cannot write to " in run.stdout and
          "Quorvane: move the game to a folder you own, or start the patcher as administrator"
          in run.stdout, f"an unwritable game folder is said to be one ({run.stdout[-300:]!r})")
    check(sorted(os.listdir(locked)) == before, "and nothing in it changed")


if __name__ == "__main__":
    sys.exit(main())
