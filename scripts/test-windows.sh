#!/usr/bin/env bash
# The Windows build, proven on Linux: cross-builds it, runs its unit tests under Wine, then runs
# quorvane-patcher.exe /tui under Wine against loopback servers (tests/e2e/wine_e2e.py) and its
# window under Xvfb (tests/e2e/wine_gui_test.py). Needs the Linux build (scripts/build.sh) for
# the servers, the tool and the Linux window those tests use.
set -euo pipefail
cd "$(dirname "$0")/.."
# Built as an operator builds it: with manifest public keys (a test key made here), which the
# Windows tests below sign their manifests with.
keys_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-keys.XXXXXX")
trap 'rm -rf "$keys_dir"' EXIT
export QV_TEST_MANIFEST_KEY="$keys_dir/manifest-key.pem"
public_key=$(build/bin/quorvane-tool manifest keygen "$QV_TEST_MANIFEST_KEY" | sed -n 's/.*QUORVANE_MANIFEST_PUBLIC_KEYS=//p')
scripts/build-windows.sh "-DQUORVANE_MANIFEST_PUBLIC_KEYS=$public_key" >/dev/null
echo "== The Windows build carries the checkout's authentication key and the given manifest key"
cmp build/bin/auth_signing_key.txt build-windows/bin/auth_signing_key.txt
grep -q "^QUORVANE_MANIFEST_PUBLIC_KEYS:STRING=$public_key\$" build-windows/CMakeCache.txt

export WINEDEBUG=-all
# No Mono/Gecko installers, and no display: message boxes must not wait for a click.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-wine.XXXXXX")
# The server is gone before its prefix is: a new prefix that reuses the folder's inode would
# otherwise reach the dying server.
stop_wine() { wineserver -k >/dev/null 2>&1 || true; timeout 30 wineserver -w >/dev/null 2>&1 || true; }
trap 'stop_wine; rm -rf "$WINEPREFIX" "$keys_dir"' EXIT
wineboot --init >/dev/null 2>&1 || true

for test in test_base test_hashing test_grf test_protocol test_keys test_frontend; do
  echo "== $test.exe under Wine"
  wine "build-windows/bin/$test.exe" --gtest_brief=1 < /dev/null
done
echo "== test_net.exe and test_update.exe under Wine, against the HTTP client tests' servers on the Linux side"
scenarios="$WINEPREFIX/http-scenarios.txt"
build/bin/http_scenario_server "$scenarios" &
scenario_server=$!
trap 'kill "$scenario_server" 2>/dev/null || true; stop_wine; rm -rf "$WINEPREFIX" "$keys_dir"' EXIT
for _ in $(seq 100); do [[ -s "$scenarios" ]] && break; sleep 0.1; done
for test in test_net test_update; do
  QV_HTTP_SCENARIOS="$(cat "$scenarios")" wine "build-windows/bin/$test.exe" --gtest_brief=1 < /dev/null
done
kill "$scenario_server"
wait "$scenario_server" || true
echo "== The executables need no DLL beside them: they import Windows' own DLLs only"
for exe in build-windows/bin/quorvane-patcher.exe build-windows/bin/quorvane-tool.exe; do
  x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | while read -r dll; do
    case "$dll" in
      kernel32.dll|user32.dll|gdi32.dll|gdiplus.dll|shell32.dll|ole32.dll|advapi32.dll|rstrtmgr.dll|\
      msvcrt.dll|winhttp.dll|crypt32.dll|bcrypt.dll) ;;
      *) echo "$exe needs $dll, which Windows does not ship"; exit 1 ;;
    esac
  done
done
echo "== quorvane-patcher.exe carries the build's version resource and its application manifest"
setting() { sed -n "s/^$1:[A-Z]*=//p" build-windows/CMakeCache.txt; }
version=$(setting CMAKE_PROJECT_VERSION)
resources=$(x86_64-w64-mingw32-windres -i build-windows/bin/quorvane-patcher.exe -O rc)
for expected in "VALUE \"ProductName\", \"$(setting QUORVANE_PRODUCT_NAME)\"" \
                "VALUE \"CompanyName\", \"$(setting QUORVANE_COMPANY_NAME)\"" \
                "VALUE \"ProductVersion\", \"$version\"" "FILEVERSION ${version//./, }, 0" \
                'requestedExecutionLevel level=""asInvoker""' '"">true</longPathAware>' \
                '"">PerMonitorV2, PerMonitor</dpiAwareness>'; do
  grep -qF -- "$expected" <<<"$resources" || { echo "quorvane-patcher.exe lacks: $expected"; exit 1; }
done
echo "== quorvane-patcher.exe --version typed in cmd answers in that console"
# A terminal for Wine's console; the switch prints there, not into a console of its own.
answer=$(timeout 60 script -qec "wine cmd /c build-windows/bin/quorvane-patcher.exe --version" /dev/null < /dev/null |
         sed -e 's/\x1b\[[0-9]*C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r')
grep -qxF "Quorvane Patcher $version" <<<"$answer" ||
  { echo "cmd showed: $answer"; exit 1; }
echo "== quorvane-patcher.exe end to end under Wine"
python3 tests/e2e/wine_e2e.py build-windows/bin build/bin/quorvane-tool
echo "== quorvane-patcher.exe under Wine on a player's PC: held and read-only files, a running game, another start folder"
python3 tests/e2e/wine_player_pc_test.py build-windows/bin build/bin/quorvane-tool
echo "== The Windows window under Wine and a virtual display"
# Both windows at the start, during a download and on a failure, kept for a person to look at.
QV_SCREENSHOTS="$PWD/build-windows/screenshots" \
  python3 tests/e2e/wine_gui_test.py build-windows/bin build/bin/quorvane-patcher build/bin/quorvane-tool
echo "Windows build: all tests passed."
