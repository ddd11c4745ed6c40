#!/usr/bin/env bash
# Cross-builds the Windows executables with MinGW-w64: build-windows/bin/quorvane-patcher.exe and
# quorvane-tool.exe (statically linked, with the native Win32 window), plus the unit tests that
# run under Wine.
#
# The operator's settings reach this build as they reached the release build: every QUORVANE_*
# setting of build/CMakeCache.txt (cmake --preset release -D...) is passed on, and any -D given
# here comes after them and wins. The generated authentication key is the checkout's
# (auth_signing_key.txt), the same for every build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
settings=()
if [[ -f build/CMakeCache.txt ]]; then
  while IFS= read -r line; do
    settings+=("-D$line")
  done < <(grep -E '^QUORVANE_(MANIFEST_URL|AUTH_BASE_URL|WEBSITE_URL|MANIFEST_PUBLIC_KEYS|AUTH_SIGNING_KEY|HASH_CACHE|ASSETS_DIR):' build/CMakeCache.txt)
fi
cmake --preset windows-mingw "${settings[@]}" "$@" >/dev/null
cmake --build --preset windows-mingw --parallel "$jobs"
echo "Built: build-windows/bin/quorvane-patcher.exe build-windows/bin/quorvane-tool.exe"
