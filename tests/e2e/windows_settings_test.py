#!/usr/bin/env python3
"""scripts/build-windows.sh gives the Windows build the release build's settings: every QUORVANE_*
setting of build/CMakeCache.txt but the toolchain's own reaches build-windows/CMakeCache.txt
unchanged, and the configuration summary names the CA bundle. Runs the script (configure only)
in a copy of the checkout made of links, whose build/CMakeCache.txt holds the settings of the
given cache with the operator's values changed from their defaults.
   windows_settings_test.py CMAKECACHE     (exit 77 = skipped: MinGW-w64 missing)"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Chosen by the Windows build for its toolchain, never taken from the Linux build.
TOOLCHAIN_OWN = {"QUORVANE_USE_LIBDEFLATE", "QUORVANE_STB_LIBRARY", "QUORVANE_SANITIZE",
                 "QUORVANE_FUZZ"}
SETTING = re.compile(r"^(QUORVANE_[A-Z0-9_]+):(BOOL|STRING|PATH|FILEPATH)=(.*)$")


def settings_of(cache):
    with open(cache) as f:
        return {m[1]: (m[2], m[3]) for m in map(SETTING.match, f.read().splitlines()) if m}


def linked_checkout(target):
    """ROOT's files seen through links, without its build folders and generated key."""
    os.makedirs(target)
    for name in os.listdir(ROOT):
        if not (name.startswith("build") or name == ".git" or name == "auth_signing_key.txt"):
            os.symlink(os.path.join(ROOT, name), os.path.join(target, name))


def operator_values(settings, work):
    """Values no default has, one for each kind of setting."""
    bundle = os.path.join(work, "roots.pem")
    shutil.copyfile(settings["QUORVANE_CA_BUNDLE"][1], bundle)
    assets = os.path.join(work, "assets")
    shutil.copytree(settings["QUORVANE_ASSETS_DIR"][1], assets)
    changed = {"QUORVANE_CA_BUNDLE": bundle, "QUORVANE_ASSETS_DIR": assets,
               "QUORVANE_MANIFEST_URL": "https://a.example.org/m.json;https://b.example.net/m.json",
               "QUORVANE_AUTH_BASE_URL": "https://auth.example.org",
               "QUORVANE_WEBSITE_URL": "https://example.org/news",
               "QUORVANE_AUTH_SIGNING_KEY": "ab" * 32, "QUORVANE_HASH_CACHE": "OFF",
               "QUORVANE_BUILD_TESTS": "OFF", "QUORVANE_PRODUCT_NAME": "Example Online Patcher",
               "QUORVANE_COMPANY_NAME": "Example Games", "QUORVANE_GAME_EXE": "Example.exe",
               "QUORVANE_DATA_INI": "example.ini"}
    return {name: (kind, changed.get(name, value)) for name, (kind, value) in settings.items()}


def check_program_settings(checkout, summary):
    """The operator's names reach the program's code, its Properties and the summary; the
    single-instance name follows the product name."""
    generated = os.path.join(checkout, "build-windows")
    with open(os.path.join(generated, "generated", "config", "build_settings.hpp")) as f:
        header = f.read()
    with open(os.path.join(generated, "src", "quorvane-patcher.rc")) as f:
        resource = f.read()
    checks = [
        ("the game executable's name reaches the program",
         'k_game_exe = "Example.exe";' in header),
        ("the configuration's name reaches the program", 'k_data_ini = "example.ini";' in header),
        ("the single-instance name follows the product name",
         'k_instance_name = "ExampleOnlinePatcher";' in header),
        ("the product and the publisher reach the Properties",
         'VALUE "ProductName", "Example Online Patcher"' in resource and
         'VALUE "CompanyName", "Example Games"' in resource),
        ("the summary names them",
         all(re.search(line, summary, re.M) for line in (
             r"^--   game executable +Example\.exe$", r"^--   game config +example\.ini$",
             r"^--   single instance +ExampleOnlinePatcher \(from the product name\)$"))),
    ]
    failures = []
    for what, ok in checks:
        print(("ok: " if ok else "FAILED: ") + what)
        if not ok:
            failures.append(what)
    return failures


def main():
    if not shutil.which("x86_64-w64-mingw32-g++-posix"):
        print("skipped: MinGW-w64 missing (scripts/setup-deps.sh installs it)")
        sys.exit(SKIP)
    failures = []
    with tempfile.TemporaryDirectory(prefix="qv-windows-settings-") as work:
        checkout = os.path.join(work, "checkout")
        linked_checkout(checkout)
        release = operator_values(settings_of(sys.argv[1]), work)
        os.makedirs(os.path.join(checkout, "build"))
        with open(os.path.join(checkout, "build", "CMakeCache.txt"), "w") as f:
            f.write("".join(f"{name}:{kind}={value}\n" for name, (kind, value) in release.items()))
        result = subprocess.run([os.path.join(checkout, "scripts", "build-windows.sh"),
                                 "--configure-only"], capture_output=True, text=True, timeout=240)
        if result.returncode != 0:
            sys.exit(f"scripts/build-windows.sh --configure-only failed:\n{result.stderr[-2000:]}")
        windows = settings_of(os.path.join(checkout, "build-windows", "CMakeCache.txt"))
        for name, (_, value) in sorted(release.items()):
            if name in TOOLCHAIN_OWN:
                continue
            got = windows.get(name, (None, None))[1]
            ok = got == value
            print(("ok: " if ok else "FAILED: ") + f"{name} reaches the Windows build ({got!r})")
            if not ok:
                failures.append(name)
        bundle = release["QUORVANE_CA_BUNDLE"][1]
        summary = re.search(r"^-- Quorvane Patcher configuration:$", result.stdout, re.M)
        listed = re.search(rf"^--   CA bundle +{re.escape(bundle)}$", result.stdout, re.M)
        print(("ok: " if summary and listed else "FAILED: ") +
              "the configuration summary is shown and names the CA bundle")
        if not (summary and listed):
            print(result.stdout)
            failures.append("summary")
        failures += check_program_settings(checkout, result.stdout)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("The Windows build has the release build's settings.")


if __name__ == "__main__":
    main()
