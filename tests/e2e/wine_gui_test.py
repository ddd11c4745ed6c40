#!/usr/bin/env python3
"""The Windows window under Wine and Xvfb: a failure scene (the wrapped error inside its box, the
layout compared with the Linux window's), a patch run against loopback servers (the disabled
Play and the progress bar moving), Ready with a game that cannot start (Play enabled), the
Website hover look, a drag that moves the window, and Exit.
   wine_gui_test.py WINDOWS_BIN LINUX_PATCHER LINUX_TOOL
   (exit 77 = skipped: no Xvfb, xdotool or ImageMagick)"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from gui_test import (button_edges, check, check_news_scrolled, check_news_shown,
                      crop_signature, keep_screenshot, news_site,
                      retry_shown_after_failure, row, start_xvfb,
                      unused_port)  # the Linux window's test

SKIP = 77
KEY_BLOCK = bytes([0xC1, 0xE8, 0x10, 0x25, 0xFF, 0x7F, 0x00, 0x00, 0xC7, 0x41, 0x04, 1, 0, 0, 0,
                   0xC7, 0x41, 0x08, 2, 0, 0, 0, 0xC7, 0x41, 0x0C, 3, 0, 0, 0])
BIG_SIZE = 6 << 20
BYTES_PER_SECOND = 1 << 20  # the download takes about six seconds


def mean_brightness(shot, x, y, w, h):
    return float(subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "-colorspace",
                                 "gray", "-format", "%[fx:mean]", "info:"],
                                check=True, capture_output=True, text=True).stdout)


def dark_text_box(shot):
    """The bounding box (x0, y0, x1, y1) of the dark grey pixels on the label's light plate
    (which spans x = 378..690 from y = 632 down to the bar at 690), or None. The navy backdrop
    in the plate's rounded corners is told apart by its blue."""
    box = None
    for y in range(634, 689):
        for x, (r, g, b) in enumerate(row(shot, y, 380, 689), start=380):
            if r + g + b < 250 and abs(b - r) < 25:
                box = (x, y, x, y) if box is None else (min(box[0], x), min(box[1], y),
                                                         max(box[2], x), max(box[3], y))
    return box


def edges(shot):
    """Where the layout's edges are in a screenshot of the window at (0, 0)."""
    middle = row(shot, 300, 0, 1050)
    clear = middle[100]
    left = next(x for x in range(100, 1050) if middle[x] != clear)
    right = next(x for x in range(1049, 0, -1) if middle[x] != clear)
    found = {"backdrop_left": left, "backdrop_right": right}
    found.update(button_edges(shot))
    return found


class Xvfb:
    def __init__(self):
        self.process, self.display = start_xvfb("1700x1500x24")

    def shot(self, env, path):
        subprocess.run(["import", "-window", "root", path], env=env, check=True)
        return path


def find_window(env, process, log):
    """The patcher window's id, waiting up to a minute. Only a shown window counts: Wine may
    replace the X window of a layered one before showing it. (A search can fail while Wine
    creates and destroys its helper windows: it is simply tried again.) If the window never
    appears, says whether the process ended and what the programs printed."""
    for _ in range(300):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                "^Quorvane Patcher$"], env=env, capture_output=True,
                               text=True).stdout.split()
        if found:
            return found[0]
        if process.poll() is not None:
            break
        time.sleep(0.2)
    state = "still runs" if process.poll() is None else f"ended with status {process.returncode}"
    written = open(log, errors="replace").read()[-4000:] if os.path.exists(log) else ""
    raise RuntimeError(f"the patcher window did not appear; the process {state}; "
                       f"the programs' output ends with:\n{written}")


def set_dpi(env, dots_per_inch):
    """Sets the display's dots per inch for the programs Wine starts next."""
    subprocess.run(["wine", "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
                    "/t", "REG_DWORD", "/d", str(dots_per_inch), "/f"], env=env, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=env, timeout=60)


def geometry(env, window):
    out = subprocess.run(["xdotool", "getwindowgeometry", window], env=env, check=True,
                         capture_output=True, text=True).stdout
    position = out.split("Position: ")[1].split()[0].split(",")
    size = out.split("Geometry: ")[1].split()[0]
    return (int(position[0]), int(position[1])), size


def xdotool(env, *args):
    subprocess.run(["xdotool", *args], env=env, check=True)


class ThrottledSite(http.server.ThreadingHTTPServer):
    """Serves a folder; big.bin trickles out so the progress bar can be watched moving."""

    def __init__(self, folder):
        folder_ = folder

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = os.path.join(folder_, self.path.lstrip("/"))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                data = open(path, "rb").read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                step = BYTES_PER_SECOND // 10 if self.path == "/big.bin" else len(data) or 1
                for at in range(0, len(data), step):
                    self.wfile.write(data[at:at + step])
                    if self.path == "/big.bin":
                        time.sleep(0.1)

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


def main():
    windows_bin, linux_patcher, tool = (os.path.abspath(a) for a in sys.argv[1:4])
    for program in ("Xvfb", "xdotool", "convert", "import", "wine"):
        if shutil.which(program) is None:
            print(f"skipped: {program} is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="qv-wine-gui-")
    xvfb = Xvfb()
    # No Mono or Gecko installers (they would open windows of their own). Wine's diagnostics stay
    # on: when no window can be made they say why, in the output a failure shows.
    env = dict(os.environ, DISPLAY=xvfb.display, WINEDEBUG="-all,err+winediag",
               QUORVANE_LOG="info", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.setdefault("WINEPREFIX", os.path.join(work, "prefix"))
    patcher = os.path.join(windows_bin, "quorvane-patcher.exe")
    processes = []
    output_log = os.path.join(work, "output.txt")  # what the programs print, for a failure

    def start(command, cwd, extra_env):
        output = open(output_log, "ab")
        process = subprocess.Popen(command, cwd=cwd, env=dict(env, **extra_env),
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=output)
        processes.append(process)
        return process

    try:
        # A wineserver of this test's own, so that nothing an earlier test left in the prefix
        # (a process holding the patcher's mutex, a desktop made without a display) shapes it.
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=60)
        subprocess.run(["wineboot", "--init"], env=env, capture_output=True)
        set_dpi(env, 96)  # a reused prefix may hold the 144 of a run before

        # The failure scene, from the Windows window and then from the Linux one.
        failing = {"QUORVANE_MANIFEST_URL": f"http://127.0.0.1:{unused_port()}/manifest.json"}
        empty = os.path.join(work, "empty")
        os.makedirs(empty)
        scenes = {}
        for name, command in (("windows", ["wine", patcher]), ("linux", [linux_patcher])):
            app = start(command, empty, failing)
            window = find_window(env, app, output_log)
            xdotool(env, "windowmove", window, "0", "0")
            time.sleep(4)  # the check fails at once; the window redraws when it does
            scenes[name] = xvfb.shot(env, os.path.join(work, f"{name}-failure.png"))
            keep_screenshot(scenes[name], f"{name}-failure")
            if name == "windows":
                _, size = geometry(env, window)
                check(size == "1050x965", "the Windows window is 1050 x 965")
                layout = edges(scenes[name])
                check((layout["backdrop_left"], layout["backdrop_right"]) == (176, 873),
                      f"the backdrop spans x = 176..873 over the clear colour ({layout})")
                # Each image's outline lies a few pixels inside it.
                lefts = [layout[k] for k in ("play_left", "website_left", "exit_left")]
                rights = [layout[k] for k in ("play_right", "website_right", "exit_right")]
                check(all(747 <= x <= 752 for x in lefts),
                      f"Play, Website and Exit start at x = 747 in their rows ({lefts})")
                check(max(rights) - min(rights) <= 1 and max(rights) < 874,
                      f"and end at the same x, inside the backdrop ({rights})")
                text = dark_text_box(scenes[name])
                check(text is not None and text[0] >= 385 and text[2] <= 681 and text[1] >= 640
                      and text[3] <= 682 and text[3] - text[1] > 18,
                      f"the failure text is wrapped inside its box ({text})")
                check(retry_shown_after_failure(scenes[name]),
                      "after the failure the bar is red and Retry is shown beside Exit")
                output_before = open(output_log, errors="replace").read()
                xdotool(env, "mousemove", "677", "515", "click", "1")
                time.sleep(3)
                xdotool(env, "mousemove", "1200", "1000")
                time.sleep(1)
                retried = xvfb.shot(env, os.path.join(work, "retried.png"))
                output_after = open(output_log, errors="replace").read()
                check(output_after.count("Checking for updates from: ") ==
                      output_before.count("Checking for updates from: ") + 1 and
                      retry_shown_after_failure(retried),
                      "Retry runs the update check again, and its failure shows Retry again")

                website = (747, 400, 243, 62)
                before = crop_signature(scenes[name], *website)
                xdotool(env, "mousemove", "860", "430")
                time.sleep(1)
                hover = xvfb.shot(env, os.path.join(work, "hover.png"))
                check(crop_signature(hover, *website) != before, "hovering Website shows its hover image")

                xdotool(env, "mousemove", "300", "300", "mousedown", "1")
                xdotool(env, "mousemove", "340", "330")
                xdotool(env, "mousemove", "380", "360")
                xdotool(env, "mouseup", "1")
                time.sleep(1)
                position, _ = geometry(env, window)
                check(position != (0, 0), f"dragging the backdrop moves the window (to {position})")
                xdotool(env, "windowmove", window, "0", "0")
                time.sleep(1)
                xdotool(env, "mousemove", "820", "515", "click", "1")
                check(app.wait(timeout=20) == 0, "Exit ends the Windows window with status 0")
            else:
                app.kill()
                app.wait()

        windows, linux = edges(scenes["windows"]), edges(scenes["linux"])
        check(all(abs(windows[k] - linux[k]) <= 3 for k in windows),
              f"the Linux and Windows windows agree in layout ({windows} / {linux})")
        text_windows, text_linux = dark_text_box(scenes["windows"]), dark_text_box(scenes["linux"])
        check(text_linux is not None and all(abs(a - b) <= 8 for a, b in zip(text_windows, text_linux)),
              f"and in where the label's lines are ({text_windows} / {text_linux})")

        # Long news: drawn in its panel, scrolled by the wheel, nothing of the Part moved.
        news_server, news_url = news_site(os.path.join(work, "news-site"))
        if os.environ.get("QV_TEST_MANIFEST_KEY"):  # a build with the operator's manifest keys
            subprocess.run([tool, "manifest", "sign", os.path.join(work, "news-site",
                                                                   "manifest.json"),
                            "--key", os.environ["QV_TEST_MANIFEST_KEY"]], check=True,
                           capture_output=True)
        news_game = os.path.join(work, "news-game")
        os.makedirs(news_game)
        app = start(["wine", patcher], news_game,
                    {"QUORVANE_MANIFEST_URL": news_url, "QUORVANE_MANIFEST_PUBLIC_KEYS": ""})
        window = find_window(env, app, output_log)
        xdotool(env, "windowmove", window, "0", "0")
        xdotool(env, "mousemove", "1200", "1000")
        time.sleep(4)
        shot = xvfb.shot(env, os.path.join(work, "windows-news.png"))
        keep_screenshot(shot, "windows-news")
        before = check_news_shown(shot, "Windows")
        xdotool(env, "mousemove", "500", "370", "click", "--repeat", "4", "5")
        time.sleep(2)
        shot = xvfb.shot(env, os.path.join(work, "windows-news-scrolled.png"))
        keep_screenshot(shot, "windows-news-scrolled")
        check_news_scrolled(shot, before)
        app.kill()
        app.wait()
        news_server.shutdown()

        # A patch run: the bar moves while big.bin trickles in, Play is disabled, and at Ready
        # (the game cannot start: not a program) Play is enabled.
        game, site = os.path.join(work, "game"), os.path.join(work, "site")
        stage = os.path.join(work, "stage", "data")
        for folder in (game, site, stage):
            os.makedirs(folder)
        with open(os.path.join(game, "Quorvane.exe"), "wb") as f:
            f.write(b"not a program\0" + KEY_BLOCK + b"\0" * 64)
        with open(os.path.join(game, "data.ini"), "w", newline="") as f:
            f.write("[Data]\r\n0=data.grf\r\n")
        with open(os.path.join(stage, "a.txt"), "w") as f:
            f.write("entry")
        run_tool = lambda *args: subprocess.run([tool, *args], check=True, capture_output=True,
                                                text=True).stdout
        run_tool("grf", "create", os.path.join(game, "data.grf"), os.path.dirname(stage))
        game_for_linux = os.path.join(work, "game-linux")
        shutil.copytree(game, game_for_linux)
        with open(os.path.join(site, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG_SIZE))
        files = ThrottledSite(site)
        manifest = os.path.join(site, "manifest.json")
        run_tool("manifest", "create", manifest, "--version", "1")
        run_tool("manifest", "add-file", manifest, "--path", "big.bin", "--local",
                 os.path.join(site, "big.bin"), "--base-url", files.base)
        if os.environ.get("QV_TEST_MANIFEST_KEY"):  # a build with the operator's manifest keys
            run_tool("manifest", "sign", manifest, "--key", os.environ["QV_TEST_MANIFEST_KEY"])
        signing_key = "s" * 64
        config = os.path.join(work, "serve.json")
        with open(config, "w") as f:
            json.dump({"signing_key": signing_key, "keys": {"key1": 101, "key2": 202, "key3": 303},
                       "accepted_exe_hashes": [run_tool("exe", "hash", os.path.join(game, "Quorvane.exe")).strip()],
                       "accepted_grf_hashes": [run_tool("hash", os.path.join(game, "data.grf")).split()[0]]}, f)
        auth_site = os.path.join(work, "auth-site")
        os.makedirs(auth_site)
        port_file = os.path.join(work, "port")
        auth = subprocess.Popen([tool, "serve", auth_site, "--config", config, "--manifest", manifest,
                                 "--port-file", port_file], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        processes.append(auth)
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read():
                break
            time.sleep(0.1)
        patch_run = {"QUORVANE_MANIFEST_URL": files.base + "/manifest.json",
                     "QUORVANE_AUTH_BASE_URL": f"http://127.0.0.1:{open(port_file).read()}",
                     "QUORVANE_AUTH_SIGNING_KEY": signing_key}
        app = start(["wine", patcher], game, patch_run)
        window = find_window(env, app, output_log)
        xdotool(env, "windowmove", window, "0", "0")
        xdotool(env, "mousemove", "1200", "1000")
        keep_screenshot(xvfb.shot(env, os.path.join(work, "windows-start.png")), "windows-start")

        def filled(shot):  # the bar's filled part: its yellow, far from the plate's beige
            return sum(1 for r, g, b in row(shot, 695, 385, 681) if r > 180 and b < 80)

        # Up to three shots with a filled part, each kept only if big.bin is still not in place
        # after it (a slow machine may see the download end between two shots).
        downloaded = os.path.join(game, "big.bin")
        fills, shot = [], None
        for i in range(20):
            if len(fills) == 3 or os.path.exists(downloaded):
                break
            time.sleep(0.8)
            taken = xvfb.shot(env, os.path.join(work, f"run-{i}.png"))
            fill = filled(taken)
            if fill > 0 and not os.path.exists(downloaded):
                fills.append(fill)
                shot = taken
        check(len(fills) >= 2 and all(a < b for a, b in zip(fills, fills[1:])),
              f"the progress bar moves during the download ({fills})")
        keep_screenshot(shot, "windows-download")
        detail = [(x, y) for y in range(704, 717) for x, (r, g, b) in
                  enumerate(row(shot, y, 385, 681), start=385) if r + g + b < 250 and abs(b - r) < 25]
        check(len(detail) > 20 and min(x for x, _ in detail) > 400 and max(x for x, _ in detail) < 666,
              f"below the bar a centred line tells the download's figures ({len(detail)} dark pixels)")
        play = (747, 311, 167, 89)
        disabled = mean_brightness(shot, *play)
        for _ in range(60):
            time.sleep(1)
            if os.path.exists(downloaded) and os.path.getsize(downloaded) == BIG_SIZE:
                break
        time.sleep(4)  # the key step, then the launch that fails
        ready = xvfb.shot(env, os.path.join(work, "ready.png"))
        check(app.poll() is None, "the window stays open when the game cannot start")
        enabled = mean_brightness(ready, *play)
        check(enabled > disabled * 1.3,
              f"Play is disabled during the update and enabled at Ready ({disabled:.3f} / {enabled:.3f})")
        check(filled(ready) == 0, "no progress bar at Ready")
        keep_screenshot(ready, "windows-failed-start")
        cause = [x for y in range(704, 717) for x, (r, g, b) in
                 enumerate(row(ready, y, 385, 681), start=385) if r + g + b < 250]
        check(len(cause) > 20, f"below the failed start's text a line says what could not start "
              f"({len(cause)} dark pixels)")
        xdotool(env, "mousemove", "820", "515", "click", "1")
        check(app.wait(timeout=20) == 0, "Exit ends the process with status 0")

        # The Linux window at the start and during the same download, for the screenshots.
        if os.environ.get("QV_SCREENSHOTS"):
            app = start([linux_patcher], game_for_linux, patch_run)
            window = find_window(env, app, output_log)
            xdotool(env, "windowmove", window, "0", "0")
            keep_screenshot(xvfb.shot(env, os.path.join(work, "linux-start.png")), "linux-start")
            for i in range(20):
                time.sleep(0.8)
                taken = xvfb.shot(env, os.path.join(work, f"linux-run-{i}.png"))
                if filled(taken) > 0:
                    keep_screenshot(taken, "linux-download")
                    break
            app.kill()
            app.wait()

        # At 144 dots per inch the window is 1.5 times as large, drawn at that scale.
        set_dpi(env, 144)
        app = start(["wine", patcher], empty, failing)
        window = find_window(env, app, output_log)
        xdotool(env, "windowmove", window, "0", "0")
        time.sleep(4)
        _, size = geometry(env, window)
        check(size == "1575x1448", f"at 144 dpi the window is 1575 x 1448 ({size})")
        scaled = xvfb.shot(env, os.path.join(work, "dpi-144.png"))
        middle = row(scaled, 450, 0, 1575)
        left = next(x for x in range(150, 1575) if middle[x] != middle[150])
        right = next(x for x in range(1574, 0, -1) if middle[x] != middle[1500])
        check(abs(left - 264) <= 1 and abs(right - 1310) <= 1,
              f"and its backdrop spans x = 264..1310 ({left}..{right})")
        app.kill()

        # At 192 dots per inch it would be 2100 x 1930, larger than the 1700 x 1500 screen: the
        # whole content shrinks uniformly to fit.
        set_dpi(env, 192)
        app = start(["wine", patcher], empty, failing)
        window = find_window(env, app, output_log)
        time.sleep(4)
        (x, y), size = geometry(env, window)
        width, height = (int(n) for n in size.split("x"))
        check(0 <= x and 0 <= y and x + width <= 1700 and y + height <= 1500 and
              height >= 1400 and abs(width / height - 1050 / 965) < 0.01,
              f"at 192 dpi on a 1700 x 1500 screen the window fits, in proportion ({size} at {x},{y})")
        app.kill()
        set_dpi(env, 96)
    finally:
        if os.environ.get("QV_KEEP_SHOTS"):
            for name in os.listdir(work):
                if name.endswith(".png") or name == "output.txt":
                    shutil.copy(os.path.join(work, name), os.environ["QV_KEEP_SHOTS"])
        for process in processes:
            if process.poll() is None:
                process.kill()
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        xvfb.process.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
