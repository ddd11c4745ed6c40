#!/usr/bin/env python3
"""Times `quorvane-tool grf apply` against `cp` of the same archive, and the patch file parser
against `base64 -d` of the same payload, in one run on this machine.

  bench/grf_apply.py [--runs N] [--entries N] [--work DIR] [--in-place] [--chain N]

Generates (once, cached in the work folder) a ~1 GiB archive of ~100,000 entries of mixed sizes
and compressibility (random, hex words, Huffman-heavy word text and half-random blocks, runs), and a patch that replaces 100 entries, adds 100 and deletes 100. `cp` and
the apply alternate, each followed by `sync FILE` of its output (the rebuild flushes its file
itself), and each starts after a global `sync`, so that neither pays for what the other left. Prints the ratio apply / cp of each pair, their median and the quiet run (the pair that took least in all), and the
apply's peak resident memory, then parse / base64 for a ~200 MB patch.

With --in-place, the same pairs time `grf apply --in-place` (the patch appended and the header
switched, as players' patchers do for an in-place site) against `cp` + `sync` (target <= 0.2),
and then N patches in a row (--chain, default 50) are applied in place to one copy, counting the
ones the compaction rule gave to a full rebuild (the archive's file then changes: a new inode)
and the largest dead share seen (the bytes no entry or the table references).
"""
import argparse
import base64
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "build", "bin", "quorvane-tool")
PARSE = os.path.join(ROOT, "build", "bin", "bench_grf_patch_parse")


# A vocabulary of word-like text: many short matches and Huffman-coded literals, the content
# that costs an inflater most per byte.
SYLLABLES = ["ka", "ri", "mon", "el", "sa", "tor", "qu", "ven", "di", "as", "ul", "ph", "ex", "zor"]


def word_text(rng, size):
    words = ["".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))
             for _ in range(2000)]
    text = []
    length = 0
    while length < size:
        word = rng.choice(words) + rng.choice(" " * 12 + ".,\n")
        text.append(word)
        length += len(word)
    return "".join(text).encode()[:size]


def half_random(rng, size):
    """Blocks of random bytes beside blocks drawn from 16 symbols."""
    out = bytearray()
    while len(out) < size:
        block = rng.randint(256, 4096)
        if rng.random() < 0.5:
            out += rng.randbytes(block)
        else:
            symbols = rng.randbytes(16)
            out += rng.randbytes(block).translate(bytes(symbols[i & 15] for i in range(256)))
    return bytes(out[:size])


def content(rng, size):
    """Mixed compressibility: random bytes, hex words, word text, half-random blocks, long runs."""
    kind = rng.random()
    if kind < 0.25:
        return rng.randbytes(size)
    if kind < 0.55:
        words = [rng.randbytes(rng.randint(3, 9)).hex() for _ in range(64)]
        text = " ".join(rng.choice(words) for _ in range(size // 8 + 1)).encode()
        return text[:size]
    if kind < 0.7:
        return word_text(rng, size)
    if kind < 0.85:
        return half_random(rng, size)
    return bytes([rng.randrange(256)]) * size


def entry_size(rng):
    # Mostly small files, some large ones: a log-normal spread around ~16 KiB of content.
    return max(0, min(int(rng.lognormvariate(9.2, 1.2)), 8 * 1024 * 1024))


def write_padding(out, size, rng):
    """One entry of `size` random bytes, stored (zlib level 0): what makes an archive large."""
    packer = zlib.compressobj(0)
    stored = 0
    for at in range(0, size, 64 << 20):
        stored += out.write(packer.compress(rng.randbytes(min(64 << 20, size - at))))
    return stored + out.write(packer.flush())


def write_archive(path, entries, rng, scale=1.0, padding=0):
    """`entries` entries of mixed sizes (times `scale`); with `padding`, a first entry of that
    many random bytes that no patch touches."""
    names = []
    with open(path + ".part", "wb") as out:
        out.write(b"\0" * 46)
        records = bytearray()
        offset = 0
        if padding:
            stored = write_padding(out, padding, rng)
            records += b"data\\bench\\padding.bin\0" + struct.pack("<IIIBI", stored, stored,
                                                                        padding, 1, 0)
            offset = stored
            entries -= 1
        for i in range(entries):
            name = f"data\\bench\\dir{i % 97:02d}\\file{i:06d}.bin".encode()
            data = content(rng, int(entry_size(rng) * scale))
            stored = zlib.compress(data, 1)
            out.write(stored)
            records += name + b"\0" + struct.pack("<IIIBI", len(stored), len(stored), len(data), 1, offset)
            offset += len(stored)
            names.append(name.decode())
        table = zlib.compress(bytes(records), 6)
        out.write(struct.pack("<II", len(table), len(records)) + table)
        out.seek(0)
        count = entries + (1 if padding else 0)
        out.write(b"Master of Magic" + b"\0" * 15 + struct.pack("<IIII", offset, 0, count + 7, 0x200))
    os.replace(path + ".part", path)
    return names


def write_patch(path, names, rng):
    picked = rng.sample(names, 200)
    replaced, deleted = picked[:100], picked[100:]
    files = []
    for name in replaced + [f"data\\bench\\new\\added{i:03d}.bin" for i in range(100)]:
        data = content(rng, entry_size(rng))
        files.append({"path": name, "data": base64.b64encode(data).decode(), "flags": 1})
    with open(path, "w") as out:
        json.dump({"version": 1, "files": files, "delete": deleted}, out)


def timed(command, **kwargs):
    start = time.perf_counter()
    process = subprocess.Popen(command, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return elapsed, usage.ru_maxrss * 1024


def sync(path):
    """Flushes one file to the disk, as the rebuild does with its own."""
    subprocess.run(["sync", path], check=True)


def bench_apply(work, runs, in_place=False):
    archive = os.path.join(work, "bench-2.grf")
    patch = os.path.join(work, "bench-2-patch.json")
    target = os.path.join(work, "target.grf")
    copy = os.path.join(work, "copy.grf")
    env = dict(os.environ, QUORVANE_LOG="error")  # what a player's patcher logs
    cp_times, apply_times, peak = [], [], 0
    subprocess.run(["cat", archive], check=True, stdout=subprocess.DEVNULL)  # warm the cache
    for _ in range(runs):
        # Both start alike: what the previous command wrote or freed is on the disk first.
        os.sync()
        start = time.perf_counter()
        subprocess.run(["cp", archive, copy], check=True)
        sync(copy)
        cp_times.append(time.perf_counter() - start)
        os.remove(copy)

        shutil.copyfile(archive, target)
        os.sync()
        start = time.perf_counter()
        _, rss = timed([TOOL, "grf", "apply", *(["--in-place"] if in_place else []), target,
                        patch], env=env)
        sync(target)
        apply_times.append(time.perf_counter() - start)
        peak = max(peak, rss)
    os.remove(target)
    ratios = [a / c for a, c in zip(apply_times, cp_times)]
    cp, apply = statistics.median(cp_times), statistics.median(apply_times)
    patch_size = os.path.getsize(patch)
    print(f"archive {os.path.getsize(archive) / 2**30:.2f} GiB, patch {patch_size / 2**20:.1f} MiB")
    print(f"cp + sync:    median {cp:.2f} s  ({', '.join(f'{t:.2f}' for t in cp_times)})")
    print(f"apply + sync: median {apply:.2f} s  ({', '.join(f'{t:.2f}' for t in apply_times)})")
    print(f"ratio apply / cp, run by run: {', '.join(f'{r:.2f}' for r in ratios)}")
    calm = min(range(len(ratios)), key=lambda i: apply_times[i] + cp_times[i])
    target_text = "(target <= 0.2)" if in_place else "(target <= 2, stretch 1.5)"
    print(f"ratio: median {statistics.median(ratios):.2f}, quiet run {ratios[calm]:.2f}  "
          f"{target_text}")
    print(f"apply peak RSS: {peak / 2**20:.1f} MiB  (target <= 100 MiB + patch = "
          f"{100 + patch_size / 2**20:.1f} MiB)")


def dead_share(path):
    """The share of the archive's bytes that neither an entry nor the table references."""
    with open(path, "rb") as f:
        header = f.read(46)
        offset = struct.unpack_from("<I", header, 30)[0]
        f.seek(46 + offset)
        compressed, _ = struct.unpack("<II", f.read(8))
        table = zlib.decompress(f.read(compressed))
    live, at = 46 + 8 + compressed, 0
    while at < len(table):
        end = table.index(b"\0", at)
        aligned = struct.unpack_from("<I", table, end + 5)[0]
        live += aligned
        at = end + 18
    size = os.path.getsize(path)
    return max(0, size - live) / size


def bench_chain(work, count):
    """`count` patches in place in a row: how many the rule rebuilt, and the dead share."""
    archive = os.path.join(work, "bench-2.grf")
    target = os.path.join(work, "chain.grf")
    env = dict(os.environ, QUORVANE_LOG="error")
    shutil.copyfile(archive, target)
    listing = subprocess.run([TOOL, "grf", "list", "--json", target], check=True,
                             capture_output=True, text=True).stdout
    names = [entry["name"] for entry in json.loads(listing)["entries"]]
    rng = random.Random(2027)
    patch = os.path.join(work, "chain-patch.json")
    rebuilt, worst, times = 0, 0.0, []
    for i in range(count):
        write_patch(patch, names, rng)
        inode = os.stat(target).st_ino
        start = time.perf_counter()
        timed([TOOL, "grf", "apply", "--in-place", target, patch], env=env)
        times.append(time.perf_counter() - start)
        if os.stat(target).st_ino != inode:
            rebuilt += 1
        worst = max(worst, dead_share(target))
    print(f"{count} patches in place in a row: {rebuilt} rebuilt by the compaction rule, largest "
          f"dead share {worst:.3f} (rule: a third), archive {os.path.getsize(target) / 2**30:.2f} "
          f"GiB after, median apply {statistics.median(times):.2f} s")
    os.remove(target)
    os.remove(patch)


def bench_parse(work, runs):
    patch = os.path.join(work, "parse-patch.json")
    payload = os.path.join(work, "parse-payload.b64")
    if not os.path.exists(patch):
        rng = random.Random(7)
        piece = 3 * 3_495_253  # a multiple of 3: pieces concatenate without padding
        with open(patch, "w") as out, open(payload, "w") as raw:
            out.write('{"version":1,"files":[')
            for i in range(15):
                encoded = base64.b64encode(content(rng, piece)).decode()
                raw.write(encoded)
                out.write(("," if i else "") + json.dumps({"path": f"f{i}", "flags": 1, "data": encoded}))
            out.write('],"delete":[]}')
    parse_times, b64_times = [], []
    for _ in range(runs):
        with open(os.devnull, "wb") as null:
            b64_times.append(timed(["base64", "-d", payload], stdout=null)[0])
        parse_times.append(timed([PARSE, patch])[0])
    parse, b64 = statistics.median(parse_times), statistics.median(b64_times)
    print(f"patch file {os.path.getsize(patch) / 1e6:.0f} MB: parse + decode median {parse:.2f} s, "
          f"base64 -d median {b64:.2f} s, ratio {parse / b64:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--in-place", action="store_true",
                        help="time the in-place apply, and a chain of patches")
    parser.add_argument("--chain", type=int, default=50)
    args = parser.parse_args()
    for binary in (TOOL, PARSE):
        if not os.path.exists(binary):
            sys.exit(f"{binary} is missing: run scripts/build.sh first")
    os.makedirs(args.work, exist_ok=True)
    archive = os.path.join(args.work, "bench-2.grf")
    if not os.path.exists(archive):
        print("generating the archive and the patch (once)...", flush=True)
        rng = random.Random(42)
        names = write_archive(archive, args.entries, rng)
        write_patch(os.path.join(args.work, "bench-2-patch.json"), names, rng)
    bench_apply(args.work, args.runs, args.in_place)
    if args.in_place:
        bench_chain(args.work, args.chain)
        return
    bench_parse(args.work, args.runs)


if __name__ == "__main__":
    main()
