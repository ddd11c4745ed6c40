#!/usr/bin/env bash
# Cross-builds the Windows executables with MinGW-w64: build-windows/bin/quorvane-patcher.exe and
# quorvane-tool.exe (statically linked, terminal mode only: the window needs the MSVC + vcpkg
# build), plus the unit tests that run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset windows-mingw >/dev/null
cmake --build --preset windows-mingw --parallel "$jobs"
echo "Built: build-windows/bin/quorvane-patcher.exe build-windows/bin/quorvane-tool.exe"
