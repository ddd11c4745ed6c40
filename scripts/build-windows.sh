#!/usr/bin/env bash
# Cross-builds the Windows executables with MinGW-w64: build-windows/bin/quorvane-patcher.exe and
# quorvane-tool.exe (statically linked, with the native Win32 window), plus the unit tests that
# run under Wine.
#   scripts/build-windows.sh [--configure-only] [-D...]
#
# The operator's settings reach this build as they reached the release build: every QUORVANE_*
# setting of build/CMakeCache.txt (cmake --preset release -D...) is passed on, and any -D given
# here comes after them and wins. Only the choices that belong to the build machine's toolchain
# are the Windows build's own: libdeflate (none for MinGW), Linux's libstb, and the sanitizer and
# fuzzer instrumentation. The generated authentication key is the checkout's
# (auth_signing_key.txt), the same for every build. The configuration summary is printed;
# --configure-only stops after it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
configure_only=false
if [[ ${1:-} == --configure-only ]]; then
  configure_only=true
  shift
fi
settings=()
if [[ -f build/CMakeCache.txt ]]; then
  while IFS= read -r line; do
    settings+=("-D$line")
  done < <(grep -E '^QUORVANE_[A-Z0-9_]+:(BOOL|STRING|PATH|FILEPATH)=' build/CMakeCache.txt |
             grep -vE '^QUORVANE_(USE_LIBDEFLATE|STB_LIBRARY|SANITIZE|FUZZ):' || true)
fi
# Errors reach stderr as they are; of the rest only the summary is shown.
cmake --preset windows-mingw "${settings[@]}" "$@" |
  awk '/^-- Quorvane Patcher configuration:/ { shown = 1; print; next }
       shown && /^--   / { print; next }
       { shown = 0 }'
if $configure_only; then
  exit 0
fi
cmake --build --preset windows-mingw --parallel "$jobs"
echo "Built: build-windows/bin/quorvane-patcher.exe build-windows/bin/quorvane-tool.exe"
