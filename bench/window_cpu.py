#!/usr/bin/env python3
"""CPU the patcher window uses while it shows a failure (idle) and while a download runs, on
Linux (GLFW under Xvfb) and on Windows (the Win32 window under Wine and Xvfb).
   bench/window_cpu.py LINUX_PATCHER WINDOWS_BIN [SECONDS]
Prints, per window and scene, the patcher process's CPU time over the measured seconds as a
percentage of one core (and, under Wine, wineserver's beside it); terminal mode's figure for the
same download is the part the window does not cause."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from wine_gui_test import ThrottledSite, Xvfb, find_window, unused_port  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def pids(pattern):
    out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def measure(pid_lists, seconds):
    before = {pid: cpu_seconds(pid) for pids_ in pid_lists for pid in pids_}
    time.sleep(seconds)
    return [100 * sum(cpu_seconds(pid) - before[pid] for pid in pids_) / seconds
            for pids_ in pid_lists]


def main():
    linux_patcher, windows_bin = (os.path.abspath(a) for a in sys.argv[1:3])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    work = tempfile.mkdtemp(prefix="qv-window-cpu-")
    site = os.path.join(work, "site")
    os.makedirs(site)
    big = os.path.join(site, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(64 << 20))  # a minute at the site's trickle: it outlasts the measure
    files = ThrottledSite(site)
    xvfb = Xvfb()
    env = dict(os.environ, DISPLAY=xvfb.display, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WINEPREFIX=os.path.join(work, "prefix"))
    subprocess.run(["wineboot", "--init"], env=env, capture_output=True)
    tool = os.path.join(os.path.dirname(linux_patcher), "quorvane-tool")
    manifest = os.path.join(site, "manifest.json")
    subprocess.run([tool, "manifest", "create", manifest, "--version", "1"], check=True)
    subprocess.run([tool, "manifest", "add-file", manifest, "--path", "big.bin", "--local", big,
                    "--base-url", files.base], check=True)
    scenes = {
        "failed (idle)": f"http://127.0.0.1:{unused_port()}/manifest.json",
        "downloading": files.base + "/manifest.json",
    }
    try:
        windows_patcher = os.path.join(windows_bin, "quorvane-patcher.exe")
        runs = (("Linux (GLFW, Xvfb)", [linux_patcher], linux_patcher, scenes),
                ("Linux terminal mode", [linux_patcher, "/tui"], linux_patcher,
                 {"downloading": scenes["downloading"]}),
                ("Windows (Win32, Wine)", ["wine", windows_patcher], "quorvane-patcher.exe", scenes),
                ("Windows terminal mode", ["wine", windows_patcher, "/tui"], "quorvane-patcher.exe",
                 {"downloading": scenes["downloading"]}))
        for window, command, pattern, chosen in runs:
            for scene, manifest_url in chosen.items():
                game = tempfile.mkdtemp(dir=work)
                app = subprocess.Popen(command, cwd=game, env=dict(env, QUORVANE_MANIFEST_URL=manifest_url),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
                if command[-1] != "/tui":
                    find_window(env)
                time.sleep(3)  # start-up and the first frames
                lists = [pids(pattern)]
                if command[0] == "wine":
                    lists.append(pids("wineserver"))
                usage = measure(lists, seconds)
                extra = f", wineserver {usage[1]:.1f}%" if len(usage) > 1 else ""
                print(f"{window:24} {scene:15} patcher {usage[0]:5.1f}% of a core{extra}")
                app.kill()
                app.wait()
                subprocess.run(["pkill", "-f", pattern])
                time.sleep(1)
    finally:
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        xvfb.process.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
