#!/usr/bin/env python3
"""Crash safety of the real programs.

1. `quorvane-tool grf apply` on an archive of about 50 MB, killed (SIGKILL) at moments spread over
   its whole run: afterwards the archive is exactly the old or exactly the new one, a second apply
   reaches the new one, and left-over temporary or backup files never pile up.
2. The patcher in terminal mode, running a manifest with a "file", a "grf" and a "delete" entry
   against `quorvane-tool serve`, killed at random moments again and again: the saved id never
   passes an entry that was not applied, and one normal run then gives exactly the installation a
   run without kills gives.
3. The order of flushes: in one traced patcher run, every file put in place by a rename was
   flushed before it, and its folder after it.
4. Install and repair from the client index, killed at random moments: every file of the client
   is at any moment absent, the old one or the new one, never a mix (a file repaired in place:
   the damaged one with some of its damaged chunks repaired), and one normal run then gives the
   installation a run without kills gives. The repair in place is also killed at each of its
   writes into the archive (found by tracing them): each kill leaves fewer damaged chunks, and
   the next run completes the repair.
5. The same patcher runs for a manifest whose archives are patched in place, and: the order of
   its writes and flushes traced (appended bytes flushed, then the journal, then the header's
   switch, flushed, then the journal removed), and a kill at each of those calls in turn (found
   by the trace) leaves the old or the new archive, which the next run completes.
6. A patch of a large file the player has, two of its chunks changed, brought up to date by those
   chunks written into the file, killed at random moments and at each of its writes: the file is
   at any moment the old one, the old one with some of the new chunks in it, or the new one; its
   entry's id is saved only once it is the new one; and one normal run then completes it.

Usage: crash_test.py PATCHER TOOL
"""
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SIGNING_KEY = "c" * 64
GRF_ROUNDS = int(os.environ.get("QV_GRF_ROUNDS", "32"))
PATCHER_ROUNDS = 24


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_random_files(folder, names, size, rng):
    for name in names:
        path = os.path.join(folder, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))


class Tool:
    def __init__(self, binary):
        self.binary = binary
        self.env = dict(os.environ, QUORVANE_LOG="error")

    def __call__(self, *args):
        return subprocess.run([self.binary, *args], check=True, capture_output=True, text=True,
                              env=self.env).stdout


def make_grf_and_patch(tool, work, entries, size, changed, rng):
    """An archive of `entries` random entries, and a patch replacing, adding and deleting
    `changed` entries each."""
    source, added = os.path.join(work, "source"), os.path.join(work, "added")
    names = [f"data\\e{i:04}.bin" for i in range(entries)]
    write_random_files(source, names, size, rng)
    write_random_files(added, names[:changed] + [f"data\\new{i:03}.bin" for i in range(changed)],
                       size, rng)
    archive = os.path.join(work, "old.grf")
    tool("grf", "create", archive, source)
    patch = os.path.join(work, "patch.json")
    tool("grf", "make-patch", patch, "--add", added, "--delete", *names[changed:2 * changed])
    shutil.rmtree(source)
    shutil.rmtree(added)
    return archive, patch


def kill_grf_apply(tool, work, rng):
    old, patch = make_grf_and_patch(tool, work, entries=400, size=120 * 1024, changed=40, rng=rng)
    reference = os.path.join(work, "new.grf")
    shutil.copy(old, reference)
    start = time.monotonic()
    tool("grf", "apply", reference, patch)
    duration = time.monotonic() - start
    old_hash, new_hash = digest(old), digest(reference)
    check(old_hash != new_hash, "the patch changes the archive")

    folder = os.path.join(work, "apply")
    os.makedirs(folder)
    archive = os.path.join(folder, "data.grf")
    allowed_leftovers = {"data.grf.tmp", "data.grf.backup"}
    seen = {"old": 0, "new": 0}
    for round_number in range(GRF_ROUNDS):
        shutil.copy(old, archive)
        # Spread over the run and a little past it (the backup's removal comes last).
        moment = 1.2 * duration * (round_number + rng.random()) / GRF_ROUNDS
        process = subprocess.Popen([tool.binary, "grf", "apply", archive, patch],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=tool.env)
        time.sleep(moment)
        process.send_signal(signal.SIGKILL)
        process.wait()
        now = digest(archive)
        check(now in (old_hash, new_hash),
              f"killed after {moment:.3f} s, the archive is neither the old nor the new one")
        seen["old" if now == old_hash else "new"] += 1
        leftovers = set(os.listdir(folder)) - {"data.grf"}
        check(leftovers <= allowed_leftovers, f"unexpected leftovers {sorted(leftovers)}")
        tool("grf", "apply", archive, patch)
        check(digest(archive) == new_hash, f"a second apply after a kill at {moment:.3f} s "
              "reaches the new archive")
        check(os.listdir(folder) == ["data.grf"], "a completed apply leaves nothing behind")
    print(f"ok: grf apply of {os.path.getsize(old) >> 20} MiB killed at {GRF_ROUNDS} moments "
          f"over {duration:.2f} s ({seen['old']} left the old archive, {seen['new']} the new "
          "one); every second apply reached the new archive", flush=True)


class Installation:
    """A game folder, the published patches and a running `quorvane-tool serve`."""

    def __init__(self, tool, work, rng, layout="rebuild"):
        self.tool, self.work, self.layout = tool, work, layout
        self.initial = os.path.join(work, "initial")
        self.site = os.path.join(work, "site")
        os.makedirs(self.initial)
        os.makedirs(self.site)
        grf_work = os.path.join(work, "grf")
        os.makedirs(grf_work)
        old_grf, patch = make_grf_and_patch(tool, grf_work, entries=150, size=64 * 1024,
                                            changed=20, rng=rng)
        shutil.copy(old_grf, os.path.join(self.initial, "data.grf"))
        shutil.copy(patch, os.path.join(self.site, "data.grf.patch.json"))
        # A second patch for the same archive, after an entry that does not touch it: the run
        # merges both into one rebuild.
        added = os.path.join(grf_work, "added2")
        write_random_files(added, [f"data\\e{i:04}.bin" for i in range(40, 60)] +
                           [f"data\\second{i:03}.bin" for i in range(10)], 64 * 1024, rng)
        second = os.path.join(self.site, "data.grf.second.json")
        tool("grf", "make-patch", second, "--add", added, "--delete",
             *[f"data\\e{i:04}.bin" for i in range(100, 110)])
        with open(os.path.join(self.initial, "Quorvane.exe"), "wb") as f:
            # A script that exits at once, followed by the key block the key step writes into.
            f.write(b"#!/bin/sh\nexit 0\n" + bytes.fromhex("c1e81025ff7f0000") +
                    bytes.fromhex("c7410401000000c7410802000000c7410c03000000") + b"\n" * 16)
        os.chmod(os.path.join(self.initial, "Quorvane.exe"), 0o755)
        with open(os.path.join(self.initial, "data.ini"), "w") as f:
            f.write("[Data]\n0=data.grf\n")
        with open(os.path.join(self.initial, "old.txt"), "w") as f:
            f.write("removed by patch 3")
        with open(os.path.join(self.site, "big.bin"), "wb") as f:
            f.write(rng.randbytes(8 << 20))

        patched = os.path.join(grf_work, "patched.grf")
        shutil.copy(old_grf, patched)
        # One patch at a time: a run that merges both gives the same archive.
        apply = ("grf", "apply") + (("--in-place",) if layout == "in-place" else ())
        tool(*apply, patched, patch)
        tool(*apply, patched, second)
        self.old_grf_hash = tool("hash", old_grf).split()[0]
        self.grf_hash = tool("hash", patched).split()[0]
        self.big_hash = tool("hash", os.path.join(self.site, "big.bin")).split()[0]
        exe_hash = tool("exe", "hash", os.path.join(self.initial, "Quorvane.exe")).strip()
        config = os.path.join(work, "serve.json")
        with open(config, "w") as f:
            json.dump({"signing_key": SIGNING_KEY, "keys": {"key1": 7, "key2": 8, "key3": 9},
                       "accepted_exe_hashes": [exe_hash],
                       "accepted_grf_hashes": [self.grf_hash]}, f)
        port_file = os.path.join(work, "port")
        self.server = subprocess.Popen([tool.binary, "serve", self.site, "--config", config,
                                        "--port-file", port_file],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(port_file) and open(port_file).read():
                break
            time.sleep(0.025)
        self.base = f"http://127.0.0.1:{open(port_file).read().strip()}"
        manifest = {"version": "1", "patches": [
            {"type": "file", "id": 1, "path": "data/big.bin", "url": self.base + "/big.bin",
             "hash": self.big_hash, "size": 8 << 20},
            {"type": "grf", "id": 2, "target_grf": "data.grf",
             "patch_url": self.base + "/data.grf.patch.json",
             "patch_hash": tool("hash", patch).split()[0], "patch_size": os.path.getsize(patch)},
            {"type": "delete", "id": 3, "path": "old.txt"},
            {"type": "grf", "id": 4, "target_grf": "data.grf",
             "patch_url": self.base + "/data.grf.second.json",
             "patch_hash": tool("hash", second).split()[0], "patch_size": os.path.getsize(second)}],
            "file_hashes": {"data.grf": [self.grf_hash], "data/big.bin": [self.big_hash]}}
        if layout == "in-place":
            manifest["grf_layout"] = "in-place"
        with open(os.path.join(self.site, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        self.env = dict(os.environ, QUORVANE_LOG="error",
                        QUORVANE_MANIFEST_URL=self.base + "/manifest.json",
                        QUORVANE_AUTH_BASE_URL=self.base, QUORVANE_AUTH_SIGNING_KEY=SIGNING_KEY)

    def fresh_copy(self, name):
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.initial, folder)
        return folder

    def start(self, patcher, folder, prefix=()):
        return subprocess.Popen([*prefix, patcher, "/tui"], cwd=folder, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def saved_id(self, folder):
        try:
            with open(os.path.join(folder, "patcher_state.json")) as f:
                return json.load(f)["last_applied_patch_id"]
        except (OSError, ValueError, KeyError):
            return 0

    def applied(self, folder):
        """Which entries are applied, by id. The archive is either as it was or holds both of
        its patches, merged by one rebuild."""
        big = os.path.join(folder, "data", "big.bin")
        archive = self.tool("hash", os.path.join(folder, "data.grf")).split()[0]
        if archive not in (self.old_grf_hash, self.grf_hash) and self.layout == "in-place":
            # Patches appended but not switched to: the old archive, whose table does not reach
            # the bytes after its end (the next run writes over them).
            with open(os.path.join(self.initial, "data.grf"), "rb") as f:
                old = f.read()
            with open(os.path.join(folder, "data.grf"), "rb") as f:
                if f.read(len(old)) == old:
                    archive = self.old_grf_hash
        check(archive in (self.old_grf_hash, self.grf_hash),
              "data.grf is the old archive or the one with both patches, never another")
        merged = archive == self.grf_hash
        return {1: os.path.exists(big) and self.tool("hash", big).split()[0] == self.big_hash,
                2: merged, 3: not os.path.exists(os.path.join(folder, "old.txt")), 4: merged}

    def close(self):
        self.server.terminate()
        self.server.wait()


# A new player's folder holds the patcher, which installs the client beside itself.
PATCHER = "quorvane-patcher"
HASH_CACHE = "patcher_hash_cache.txt"  # the patcher's memory of file times: differs run to run
KEPT_INDEX = "patcher_client_index.json"  # the last client index fetched, kept for the next start
DECODED_INDEX = "patcher_client_index.bin"  # its decoded form, read in its place
SETTINGS = "patcher_settings.json"  # the player's settings and the installation's random id


def snapshot(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            if root == folder and name in (HASH_CACHE, KEPT_INDEX, DECODED_INDEX, SETTINGS, PATCHER):
                continue
            path = os.path.join(root, name)
            files[os.path.relpath(path, folder)] = digest(path)
    return files


def kill_patcher(patcher, installation, rng):
    reference = installation.fresh_copy("reference")
    start = time.monotonic()
    status = installation.start(patcher, reference).wait()
    duration = time.monotonic() - start
    check(status == 0, "a run without kills succeeds")
    expected = snapshot(reference)

    game = None
    for round_number in range(PATCHER_ROUNDS):
        if round_number % 3 == 0:  # three kills in a row on one installation, then a fresh one
            game = installation.fresh_copy("game")
        moment = rng.uniform(0, duration)
        process = installation.start(patcher, game)
        time.sleep(moment)
        process.send_signal(signal.SIGKILL)
        process.wait()
        saved = installation.saved_id(game)
        applied = installation.applied(game)
        for entry_id, done in applied.items():
            check(entry_id > saved or done,
                  f"killed after {moment:.3f} s: id {saved} is saved but entry {entry_id} is not "
                  "applied")
    status = installation.start(patcher, game).wait()
    check(status == 0, "a normal run after the kills succeeds")
    check(snapshot(game) == expected, "the installation equals the one a run without kills gives")
    print(f"ok: the patcher killed {PATCHER_ROUNDS} times at random moments of its "
          f"{duration:.2f} s run; the saved id never passed an unapplied entry, and the final "
          "installation equals the one without kills")


def check_flush_order(patcher, installation):
    if shutil.which("strace") is None:
        print("skipped: flush order (strace is not installed)")
        return
    game = installation.fresh_copy("traced")
    trace = os.path.join(installation.work, "trace.txt")
    status = installation.start(patcher, game, prefix=(
        "strace", "-f", "-qq", "-y", "-s", "4096", "-o", trace, "-e",
        "trace=fsync,fdatasync,rename,renameat,renameat2")).wait()
    check(status == 0, "the traced run succeeds")
    flushed = re.compile(r"^\d+\s+f(?:data)?sync\(\d+<(.*)>\)\s+=\s+0")
    renamed = re.compile(r'^\d+\s+rename(?:at2?)?\((?:[^",]*, )?"(.*?)", (?:[^",]*, )?"(.*?)"'
                         r".*\)\s+=\s+0")
    events = []
    with open(trace) as f:
        for line in f:
            if m := flushed.match(line):
                events.append(("sync", m.group(1)))
            elif m := renamed.match(line):
                events.append(("rename", m.group(1), m.group(2)))
    renames = [(i, e) for i, e in enumerate(events) if e[0] == "rename" and
               e[2].startswith(os.path.realpath(game))]
    check(len(renames) >= 4, f"the run renames files into place ({len(renames)} seen)")
    names = []
    for index, (_, source, target) in renames:
        before = {e[1] for e in events[:index] if e[0] == "sync"}
        after = {e[1] for e in events[index + 1:] if e[0] == "sync"}
        check(source in before, f"{source} is flushed before it is renamed")
        check(os.path.dirname(target) in after, f"the folder of {target} is flushed after it")
        names.append(os.path.relpath(target, os.path.realpath(game)))
    print("ok: flushed before the rename, folder flushed after:", ", ".join(sorted(set(names))))


SWITCH_CALLS = "pwrite64,write,ftruncate,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat"


def switch_events(trace, game):
    """The calls of a traced run that change data.grf or its journal, in order."""
    archive = os.path.join(os.path.realpath(game), "data.grf")
    call = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
    events = []
    with open(trace) as f:
        for line in f:
            m = call.match(line)
            if not m or m.group(3).startswith("-"):
                continue
            name, args = m.group(1), m.group(2)
            if f"<{archive}>" in args:
                offset = args.rsplit(", ", 1)[-1] if name == "pwrite64" else ""
                events.append((name, "archive", offset))
            elif archive + ".journal" in args:
                events.append((name, "journal", ""))
    return events


def check_switch_order(patcher, installation):
    """The appended bytes are flushed before the journal exists, the journal is in place before
    the header is written, and the header is flushed before the journal goes."""
    game = installation.fresh_copy("traced-in-place")
    trace = os.path.join(installation.work, "trace-in-place.txt")
    status = installation.start(patcher, game, prefix=(
        "strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=" + SWITCH_CALLS)).wait()
    check(status == 0, "the traced in-place run succeeds")
    events = switch_events(trace, game)
    header = [i for i, e in enumerate(events) if e == ("pwrite64", "archive", "30")]
    check(len(header) == 1, f"one write of the header's switched fields ({events})")
    h = header[0]
    appended = [i for i, e in enumerate(events) if e[0] == "pwrite64" and e[1] == "archive" and
                i != h]
    journal = [i for i, e in enumerate(events) if e[0].startswith("rename") and e[1] == "journal"]
    removed = [i for i, e in enumerate(events) if e[0].startswith("unlink") and e[1] == "journal"]
    syncs = [i for i, e in enumerate(events) if e[0] in ("fsync", "fdatasync") and
             e[1] == "archive"]
    check(appended and journal and removed, f"appends, journal and its removal ({events})")
    check(any(max(appended) < i < journal[0] for i in syncs),
          "the appended bytes are flushed before the journal is put in place")
    check(journal[0] < h, "the journal is in place before the header is written")
    check(any(h < i < removed[-1] for i in syncs), "the header is flushed before the journal goes")
    print(f"ok: in place, {len(appended)} appends flushed, the journal, the header's switch "
          "flushed, the journal removed, in that order")
    return game, events


def run_alone(patcher, installation, game):
    """A run to its end, again while another program's patcher (a test beside this one) holds
    the machine's single-instance lock."""
    for _ in range(1500):
        result = subprocess.run([patcher, "/tui"], cwd=game, env=installation.env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if "The patcher is already running." not in result.stdout + result.stderr:
            return result
        time.sleep(0.2)
    return result


def kill_at_each_switch_step(patcher, installation):
    """SIGKILL at each call the trace found that changes the archive or its journal, by strace's
    fault injection on the n-th call of its kind: the archive is then the old or the new one, and
    the next run completes."""
    if shutil.which("strace") is None:
        print("skipped: kills at each in-place step (strace is not installed)")
        return
    _, events = check_switch_order(patcher, installation)
    kills = 0
    for index, (name, target, _) in enumerate(events):
        nth = sum(1 for e in events[:index + 1] if e[0] == name and e[1] == target)
        path = "data.grf" if target == "archive" else "data.grf.journal"
        game = installation.fresh_copy("killed-in-place")
        paths = [os.path.join(os.path.realpath(game), path)]
        if target == "journal":
            paths.append(paths[0] + ".tmp")
        process = installation.start(patcher, game, prefix=(
            "strace", "-f", "-qq", "-o", os.devnull, *[a for p in paths for a in ("-P", p)],
            "-e", f"trace={name}", "-e", f"inject={name}:signal=KILL:when={nth}"))
        process.wait()
        installation.applied(game)  # the old archive or the new one, never another
        result = run_alone(patcher, installation, game)
        check(result.returncode == 0, f"the run after a kill at {name} #{nth} on {path} "
              f"completes: {result.stdout}")
        check(installation.applied(game) == {1: True, 2: True, 3: True, 4: True},
              f"the run after a kill at {name} #{nth} on {path} applies everything")
        check(not os.path.exists(os.path.join(game, "data.grf.journal")),
              "no journal is left after a completed run")
        kills += 1
    print(f"ok: killed at each of the {kills} calls that change the archive or its journal; "
          "every next run completed with the vouched archive")


def publish_client_index(installation, client):
    """Indexes the patched client and names the index in the manifest."""
    reference = json.loads(installation.tool("client", "index", client, "--site",
                                             installation.site, "--base-url", installation.base,
                                             "--last-id", "4"))
    path = os.path.join(installation.site, "manifest.json")
    with open(path) as f:
        manifest = json.load(f)
    manifest["client_index"] = reference
    with open(path, "w") as f:
        json.dump(manifest, f)


PARTS = ".repair-part"
REPLACED_MARKER = "patcher_repair_leftovers.txt"


def check_whole_files(folder, allowed, moment):
    """Every file is one of its allowed contents; only the patcher's own files more: the state,
    a repair's part, the old bytes it keeps to the end and the marker that says so, and a
    temporary file of an atomic write (the state, the hash cache, the keys' executable), which
    the next write replaces."""
    for name, digests in allowed.items():
        path = os.path.join(folder, name)
        if os.path.exists(path):
            check(digest(path) in digests,
                  f"killed after {moment:.3f} s, {name} is neither the old nor the new file")
    for name in snapshot(folder):
        check(name in allowed or name.endswith((PARTS, ".repair-old", ".tmp")) or
              name in ("patcher_state.json", REPLACED_MARKER),
              f"killed after {moment:.3f} s, {name} was left behind")


def kill_install_and_repair(patcher, installation, rng):
    client = installation.fresh_copy("indexed")
    check(installation.start(patcher, client).wait() == 0, "the run that makes the client")
    expected = snapshot(client)
    os.remove(os.path.join(client, HASH_CACHE))
    publish_client_index(installation, client)

    def own_patcher(folder):
        own = os.path.join(folder, PATCHER)
        return own if os.path.exists(own) else patcher

    def killed_runs(name, prepare, allowed, rounds=12):
        folder = os.path.join(installation.work, name)
        reference = prepare(folder + "-reference")
        start = time.monotonic()
        check(installation.start(own_patcher(reference), reference).wait() == 0,
              f"a {name} without kills")
        duration = time.monotonic() - start
        check(snapshot(reference) == expected, f"a {name} gives the patched client")
        for round_number in range(rounds):
            if round_number % 3 == 0:
                prepare(folder)
            moment = rng.uniform(0, duration)
            process = installation.start(own_patcher(folder), folder)
            time.sleep(moment)
            process.send_signal(signal.SIGKILL)
            process.wait()
            check_whole_files(folder, allowed, moment)
        check(installation.start(own_patcher(folder), folder).wait() == 0,
              f"a {name} after the kills")
        check(snapshot(folder) == expected, f"the {name} after kills equals the one without")
        print(f"ok: {name} killed {rounds} times at random moments of its {duration:.2f} s run; "
              "every file was absent, old or new, and the last run completed it", flush=True)

    def empty(folder):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copy(patcher, os.path.join(folder, PATCHER))
        return folder

    new_files = {name: {value} for name, value in expected.items()}
    killed_runs("install", empty, new_files)

    archive = os.path.join(client, "data.grf")
    with open(archive, "rb") as f:
        damaged = bytearray(f.read())
    for at in (1000, len(damaged) // 2, len(damaged) - 1000):
        damaged[at] ^= 0xFF
    damaged_digest = hashlib.sha256(damaged).hexdigest()

    def damage(folder):
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(client, folder)
        with open(os.path.join(folder, "data.grf"), "wb") as f:
            f.write(damaged)
        return folder

    # Repaired in place, the archive holds any of its damaged chunks repaired at any moment.
    damaged_at = (1000, len(damaged) // 2, len(damaged) - 1000)
    partly_repaired = {}
    for mask in range(1 << len(damaged_at)):
        version = bytearray(damaged)
        for bit, at in enumerate(damaged_at):
            if mask & (1 << bit):
                version[at] ^= 0xFF
        partly_repaired[hashlib.sha256(version).hexdigest()] = bin(mask).count("1")
    check(damaged_digest in partly_repaired and expected["data.grf"] in partly_repaired,
          "the damaged and the repaired archive are among the archive's states")
    repair_files = dict(new_files)
    repair_files["data.grf"] = set(partly_repaired)
    killed_runs("repair", damage, repair_files)
    kill_repair_at_each_write(patcher, installation, damage, expected, partly_repaired)
    kill_chunk_update(patcher, installation, expected, rng)


def kill_repair_at_each_write(patcher, installation, damage, expected, partly_repaired):
    """Kills the repair in place as it writes the archive, at its first write, its second...
    (strace delivers SIGKILL as the write begins): every kill leaves the archive with fewer damaged
    bytes the later it came, and the next run repairs the rest."""
    if shutil.which("strace") is None:
        print("skipped: the kills at each write of a repair in place (strace is not installed)")
        return
    folder = os.path.join(installation.work, "repair-at-writes")
    archive = os.path.join(os.path.realpath(installation.work), "repair-at-writes", "data.grf")
    writes = 0
    repaired_before = 0
    while True:
        writes += 1
        damage(folder)
        status = installation.start(patcher, folder, prefix=(
            "strace", "-f", "-qq", "-o", os.devnull, "-P", archive, "-e", "trace=pwrite64",
            "-e", f"inject=pwrite64:signal=KILL:when={writes}")).wait()
        state = digest(archive)
        check(state in partly_repaired, f"killed at write {writes}, data.grf is another file")
        if status == 0:  # fewer writes than that: the repair completed
            check(state == expected["data.grf"],
                  f"the repair without a kill completes ({writes} writes allowed, "
                  f"{partly_repaired[state]} damaged bytes repaired)")
            break
        # Each write is one damaged chunk, which holds one damaged byte or more.
        repaired = partly_repaired[state]
        check(repaired >= writes - 1 and (writes == 1 or repaired > repaired_before),
              f"killed at write {writes}, {repaired} damaged bytes were repaired")
        repaired_before = repaired
        check(installation.start(patcher, folder).wait() == 0, "the run after the kill")
        check(snapshot(folder) == expected, f"the run after the kill at write {writes} repairs it")
    check(writes > 1, "the repair writes into the archive")
    print(f"ok: the repair in place killed at each of its {writes - 1} writes into the archive; "
          "each left fewer damaged chunks, and the next run repaired the rest", flush=True)


CHUNK = 1 << 20


def kill_chunk_update(patcher, installation, expected, rng):
    """The manifest names the client index by now: the first entry, the 8 MiB data/big.bin, is
    brought up to date in a folder that holds it with two chunks changed by writing those two."""
    with open(os.path.join(installation.site, "big.bin"), "rb") as f:
        new = f.read()
    changed_at = (CHUNK + 10, 5 * CHUNK + 10)
    states = {}
    for mask in range(1 << len(changed_at)):
        version = bytearray(new)
        for bit, at in enumerate(changed_at):
            if not mask & (1 << bit):
                version[at] ^= 0xFF
        states[hashlib.sha256(version).hexdigest()] = bytes(version)
    old = bytearray(new)
    for at in changed_at:
        old[at] ^= 0xFF
    new_digest = hashlib.sha256(new).hexdigest()
    folder = os.path.join(installation.work, "chunk-update")
    big = os.path.join(folder, "data", "big.bin")

    def prepare():
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(installation.initial, folder)
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as f:
            f.write(old)

    def check_state(moment):
        state = digest(big)
        check(state in states, f"killed {moment}, data/big.bin is another file")
        check(installation.saved_id(folder) == 0 or state == new_digest,
              f"killed {moment}, the id of data/big.bin is saved before it is the new file")

    prepare()
    env = dict(installation.env, QUORVANE_LOG="info")
    start = time.monotonic()
    run = subprocess.run([patcher, "/tui"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, errors="replace")
    duration = time.monotonic() - start
    check(run.returncode == 0, "an update by changed chunks without kills")
    check(f"Updated data/big.bin by its changed chunks: {2 * CHUNK} bytes fetched" in
          run.stdout + run.stderr, "data/big.bin comes as its two changed chunks")
    check(snapshot(folder) == expected, "the update by changed chunks gives the patched client")
    for round_number in range(12):
        if round_number % 3 == 0:
            prepare()
        moment = rng.uniform(0, duration)
        process = installation.start(patcher, folder)
        time.sleep(moment)
        process.send_signal(signal.SIGKILL)
        process.wait()
        check_state(f"after {moment:.3f} s")
    check(installation.start(patcher, folder).wait() == 0, "an update after the kills")
    check(snapshot(folder) == expected, "the update after kills equals the one without")
    if shutil.which("strace") is None:
        print("skipped: the kills at each write of an update by changed chunks (no strace)")
        return
    traced = os.path.join(os.path.realpath(installation.work), "chunk-update", "data", "big.bin")
    for writes in (1, 2):
        prepare()
        status = installation.start(patcher, folder, prefix=(
            "strace", "-f", "-qq", "-o", os.devnull, "-P", traced, "-e", "trace=pwrite64",
            "-e", f"inject=pwrite64:signal=KILL:when={writes}")).wait()
        check(status != 0, f"the update is killed at write {writes}")
        check_state(f"at write {writes}")
        check(installation.start(patcher, folder).wait() == 0, "the run after the kill")
        check(snapshot(folder) == expected, f"the run after the kill at write {writes} ends it")
    print("ok: an update by changed chunks killed 12 times at random moments and at each of its "
          "writes; data/big.bin was the old file, partly or wholly new, its id saved only once "
          "new, and the next run completed it", flush=True)


def main():
    patcher, tool_binary = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rng = random.Random(int(os.environ.get("QV_CRASH_SEED", "20261216")))
    work = tempfile.mkdtemp(prefix="qv-crash-")
    tool = Tool(tool_binary)
    try:
        kill_grf_apply(tool, os.path.join(work, "grf-apply"), rng)
        installation = Installation(tool, os.path.join(work, "patcher"), rng)
        try:
            kill_patcher(patcher, installation, rng)
            check_flush_order(patcher, installation)
            kill_install_and_repair(patcher, installation, rng)
        finally:
            installation.close()
        in_place = Installation(tool, os.path.join(work, "in-place"), rng, layout="in-place")
        try:
            kill_patcher(patcher, in_place, rng)
            check_flush_order(patcher, in_place)
            kill_at_each_switch_step(patcher, in_place)
        finally:
            in_place.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
