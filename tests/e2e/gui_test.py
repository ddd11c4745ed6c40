#!/usr/bin/env python3
"""The patcher window under Xvfb: size, layout, hover look, the error label with the progress bar,
the Exit button, the manifest's news in its panel (scrolled with the wheel), and the fall-back to
terminal mode without a display.
   gui_test.py PATCHER_BINARY     (exit 77 = skipped: no Xvfb, xdotool or ImageMagick)"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from functools import partial

SKIP = 77


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pixel(shot, x, y):
    out = subprocess.run(["convert", shot, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                          f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                         check=True, capture_output=True, text=True).stdout
    return tuple(int(v) for v in out.split(","))


def button_edges(shot):
    """The left and right edges of the Play, Website and Exit shapes in a screenshot of the
    window at (0, 0): the first and last pixels of their light outline between x = 740 (right of
    Retry, which ends at 737) and 880 (Play's is dimmed while it is disabled), in two rows each,
    so that a star of the backdrop cannot pass for it."""
    found = {}
    for name, y in (("play", 355), ("website", 430), ("exit", 515)):
        rows = (row(shot, y, 740, 880), row(shot, y + 1, 740, 880))
        outline = [740 + i for i in range(140) if all(sum(line[i]) > 160 for line in rows)]
        found[name + "_left"] = min(outline, default=0)
        found[name + "_right"] = max(outline, default=0)
    return found


def keep_screenshot(shot, name, width=1050, height=965):
    """Copies the window's part (at the screen's top-left corner) of a screen shot to
    $QV_SCREENSHOTS/NAME.png, for a person to look at, and says where."""
    folder = os.environ.get("QV_SCREENSHOTS")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    subprocess.run(["convert", shot, "-crop", f"{width}x{height}+0+0", "+repage", path],
                   check=True)
    print(f"screenshot: {path}", flush=True)


def row(shot, y, x0, x1):
    """The pixels of one row from x0 to x1 (exclusive) as (r, g, b) tuples."""
    raw = subprocess.run(["convert", shot, "-crop", f"{x1 - x0}x1+{x0}+{y}", "-depth", "8",
                          "rgb:-"], check=True, capture_output=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


def crop_signature(shot, x, y, w, h):
    return subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "-format", "%#", "info:"],
                          check=True, capture_output=True, text=True).stdout


def start_xvfb(screen):
    """Starts Xvfb on a free display: (process, ":N"). Xvfb writes the number and its newline
    in two writes and ends with a fatal error when the pipe is closed between them, so the
    number is read up to the newline."""
    read_fd, write_fd = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen,
                                "-nolisten", "tcp"], pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as pipe:
        number = pipe.readline().decode().strip()
    if not number:
        raise RuntimeError(f"Xvfb did not start (status {process.wait()})")
    return process, ":" + number


def start_window(patcher, work, env):
    """Starts the patcher on env's display: (process, its window, xdotool's geometry text)."""
    app = subprocess.Popen([patcher], cwd=work, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = subprocess.run(["xdotool", "search", "--sync", "--name", "Quorvane Patcher"],
                            env=env, check=True, capture_output=True, text=True,
                            timeout=30).stdout.split()[0]
    geometry = subprocess.run(["xdotool", "getwindowgeometry", window], env=env, check=True,
                              capture_output=True, text=True).stdout
    return app, window, geometry


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)
    print("ok:", message)


def main():
    patcher = sys.argv[1]
    for tool in ("Xvfb", "xdotool", "convert", "import"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="qv-gui-")
    env = dict(os.environ, QUORVANE_LOG="info",
               QUORVANE_MANIFEST_URL=f"http://127.0.0.1:{unused_port()}/manifest.json")

    # Without a display: both windows fail, terminal mode runs and reports the error.
    no_display = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    run = subprocess.run([patcher], cwd=work, env=no_display, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    check("GUI (transparent) error:" in run.stderr and "GUI (fallback) error:" in run.stderr,
          "without a display both GUI errors are logged")
    check("Quorvane Patcher - Terminal Mode" in run.stdout and run.returncode == 1,
          "without a display terminal mode runs and ends with status 1")

    xvfb, env["DISPLAY"] = start_xvfb("1280x1024x24")
    app = None
    try:
        app, window, geometry = start_window(patcher, work, env)
        check("Geometry: 1050x965" in geometry, "the window is 1050 x 965")
        subprocess.run(["xdotool", "windowmove", window, "0", "0"], env=env, check=True)
        time.sleep(1.5)  # the check fails at once; let a few frames pass
        shot = os.path.join(work, "shot.png")
        subprocess.run(["import", "-window", "root", shot], env=env, check=True)
        keep_screenshot(shot, "linux-failure")

        clear = pixel(shot, 100, 300)
        check(pixel(shot, 175, 300) == clear and pixel(shot, 176, 300) != clear
              and pixel(shot, 873, 300) != clear and pixel(shot, 874, 300) == clear,
              "the backdrop spans x = 176..873")
        check(pixel(shot, 746, 350) != pixel(shot, 760, 350), "the Play button starts at x = 747")
        # Each button's shape: the same width in all three, inside the backdrop.
        buttons = button_edges(shot)
        rights = [buttons[name + "_right"] for name in ("play", "website", "exit")]
        check(max(rights) - min(rights) <= 1 and max(rights) < 874 and
              all(pixel(shot, 875, y) == clear for y in (355, 430, 515)),
              f"Play, Website and Exit end at the same x, inside the backdrop ({rights})")
        label_dark = any(sum(pixel(shot, x, y)) < 150 for x in range(390, 680, 3)
                         for y in range(645, 680, 4))
        check(label_dark, "the label box holds dark text (the error label)")
        if os.environ.get("QV_KEEP_SHOT"):
            shutil.copy(shot, os.environ["QV_KEEP_SHOT"])
        check(pixel(shot, 500, 695) != pixel(shot, 500, 685), "the progress bar is visible")
        check(retry_shown_after_failure(shot), "after the failure the bar is red and Retry is "
              "shown beside Exit")

        website = (747, 400, 243, 62)
        before = crop_signature(shot, *website)
        subprocess.run(["xdotool", "mousemove", "860", "430"], env=env, check=True)
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root", shot], env=env, check=True)
        check(crop_signature(shot, *website) != before, "hovering Website shows its hover image")

        subprocess.run(["xdotool", "mousemove", "820", "515", "click", "1"], env=env, check=True)
        status = app.wait(timeout=10)
        check(status == 0, "Exit ends the process with status 0")
    finally:
        if app is not None and app.poll() is None:
            app.kill()
        xvfb.kill()
    try:
        check_small_screen(patcher, work, env)
        check_retry_and_log(patcher, work, env)
        check_news_panel(patcher, work, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def retry_shown_after_failure(shot):
    """The bar's fill is the failure's red, and Retry (a light box with dark text, no image)
    stands beside Exit at (617, 495) to (737, 535)."""
    r, g, b = pixel(shot, 500, 695)
    box = row(shot, 500, 620, 734)
    text = [p for y in range(505, 527) for p in row(shot, y, 628, 728) if sum(p) < 300]
    return r > 150 and g < 80 and b < 80 and all(sum(p) > 600 for p in box) and len(text) > 20


def check_retry_and_log(patcher, work, env):
    """With /log the window writes patcher.log beside the patcher: the version and addresses,
    the run's records; Retry runs the update check again, and the window shows the new outcome."""
    folder = os.path.join(work, "copy")
    os.makedirs(folder)
    copy = os.path.join(folder, "quorvane-patcher")
    shutil.copy(patcher, copy)
    xvfb, env["DISPLAY"] = start_xvfb("1280x1024x24")
    app = None
    try:
        app = subprocess.Popen([copy, "/log"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = subprocess.run(["xdotool", "search", "--sync", "--name", "Quorvane Patcher"],
                                env=env, check=True, capture_output=True, text=True,
                                timeout=30).stdout.split()[0]
        subprocess.run(["xdotool", "windowmove", window, "0", "0"], env=env, check=True)
        time.sleep(1.5)
        log_path = os.path.join(folder, "patcher.log")
        with open(log_path) as f:
            first = f.read()
        check(" started; manifest " + env["QUORVANE_MANIFEST_URL"] in first and
              "Checking for updates from: " in first, "with /log the window writes patcher.log "
              "beside the patcher, with the version, the addresses and the run's records")
        subprocess.run(["xdotool", "mousemove", "677", "515", "click", "1"], env=env, check=True)
        time.sleep(1.5)
        with open(log_path) as f:
            second = f.read()
        check(second.count("Checking for updates from: ") == 2 and "Retrying the update" in second,
              "Retry runs the update check again")
        shot = os.path.join(work, "retried.png")
        subprocess.run(["xdotool", "mousemove", "1200", "1000"], env=env, check=True)
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root", shot], env=env, check=True)
        keep_screenshot(shot, "linux-retried")
        check(retry_shown_after_failure(shot), "and after its failure Retry is shown again")
    finally:
        if app is not None and app.poll() is None:
            app.kill()
        xvfb.kill()


# Long enough to scroll: 40 numbered paragraphs, a few wrapping inside the panel.
LONG_NEWS = "\n".join(f"{i}. Patch notes line {i}: " +
                      ("new maps, rebalanced skills and a weekend event for every server" if i % 3
                       else "fixes") for i in range(1, 41))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def news_panel_text(shot):
    """The light pixels of the news panel's text area, (326, 250) to (737, 485) less its padding
    and scroll bar."""
    return [p for y in range(262, 474, 2) for p in row(shot, y, 338, 716) if sum(p) > 450]


def news_site(folder):
    """Serves a manifest whose news is LONG_NEWS from `folder`: (server, the manifest's URL)."""
    os.makedirs(folder)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"version": "1", "patches": [], "news": LONG_NEWS}, f)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             partial(QuietHandler, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/manifest.json"


def scroll_thumb(shot):
    """The rows of the news panel's scroll bar thumb (light, at x = 724)."""
    return [y for y in range(260, 476) if sum(pixel(shot, 724, y)) > 450]


NEWS_TEXT_AREA = (338, 262, 380, 210)


def check_news_shown(shot, window):
    """The long news in its panel with a scroll bar at its top, and the Part's elements where they
    were (of the failure the run ends in: no data.ini)."""
    text = news_panel_text(shot)
    check(len(text) > 500, f"the {window} window draws the news in its panel "
          f"({len(text)} light pixels)")
    thumb = scroll_thumb(shot)
    check(bool(thumb) and min(thumb) < 275 and max(thumb) < 440,
          f"a scroll bar at the panel's right edge, its thumb at the top ({thumb[:1]})")
    check(all(sum(pixel(shot, x, 600)) < 200 for x in (400, 533, 660)),
          "nothing of the panel is drawn between it and the label box")
    buttons = button_edges(shot)
    check(all(747 <= buttons[name + "_left"] <= 752 for name in ("play", "website", "exit")),
          f"the buttons stay at x = 747 ({buttons})")
    check(retry_shown_after_failure(shot), "the label, bar and Retry keep their places")
    return crop_signature(shot, *NEWS_TEXT_AREA), min(thumb, default=0)


def check_news_scrolled(shot, before):
    signature, thumb_top = before
    check(crop_signature(shot, *NEWS_TEXT_AREA) != signature,
          "the wheel over the panel scrolls the news")
    moved = scroll_thumb(shot)
    check(bool(moved) and min(moved) > thumb_top, "and the scroll bar's thumb moves down")


def check_news_panel(patcher, work, env):
    """A manifest with long news: the window shows it in its panel above the label box with a
    scroll bar, the wheel over the panel scrolls it, and the Part's elements stay where they are."""
    server, url = news_site(os.path.join(work, "news-site"))
    news_env = dict(env, QUORVANE_MANIFEST_PUBLIC_KEYS="", QUORVANE_MANIFEST_URL=url)
    game = os.path.join(work, "news-game")
    os.makedirs(game)
    xvfb, news_env["DISPLAY"] = start_xvfb("1280x1024x24")
    app = None
    try:
        app, window, _ = start_window(patcher, game, news_env)
        subprocess.run(["xdotool", "windowmove", window, "0", "0"], env=news_env, check=True)
        time.sleep(2)
        shot = os.path.join(work, "news.png")
        subprocess.run(["import", "-window", "root", shot], env=news_env, check=True)
        keep_screenshot(shot, "linux-news")
        before = check_news_shown(shot, "Linux")
        subprocess.run(["xdotool", "mousemove", "500", "370", "click", "--repeat", "4", "5"],
                       env=news_env, check=True)
        time.sleep(1)
        subprocess.run(["import", "-window", "root", shot], env=news_env, check=True)
        keep_screenshot(shot, "linux-news-scrolled")
        check_news_scrolled(shot, before)
    finally:
        if app is not None and app.poll() is None:
            app.kill()
        xvfb.kill()
        server.shutdown()


def check_small_screen(patcher, work, env):
    """On a 1024 x 768 screen the 1050 x 965 window shrinks as a whole to fit, centred, and its
    buttons still answer where they are drawn."""
    xvfb, env["DISPLAY"] = start_xvfb("1024x768x24")
    app = None
    try:
        app, _, geometry = start_window(patcher, work, env)
        x, y = (int(n) for n in geometry.split("Position: ")[1].split()[0].split(","))
        width, height = (int(n) for n in geometry.split("Geometry: ")[1].split()[0].split("x"))
        check(height == 768 and abs(width / height - 1050 / 965) < 0.01 and
              x == (1024 - width) // 2 and y == 0,
              f"on a 1024 x 768 screen the window is {width} x {height} at {x},{y}, in proportion")
        time.sleep(1.5)
        scale = height / 965
        exit_x, exit_y = x + (747 + 76) * scale, y + (478 + 37) * scale  # Exit's middle
        subprocess.run(["xdotool", "mousemove", str(int(exit_x)), str(int(exit_y)), "click", "1"],
                       env=env, check=True)
        check(app.wait(timeout=10) == 0, "Exit, drawn smaller, ends the process with status 0")
    finally:
        if app is not None and app.poll() is None:
            app.kill()
        xvfb.kill()


if __name__ == "__main__":
    sys.exit(main())
