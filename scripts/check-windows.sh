#!/usr/bin/env bash
# Compiles every source file that the Windows build uses with MinGW-w64 (syntax and types only),
# so the Win32 code keeps compiling while it is developed on Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "check-windows: $cxx not installed" >&2; exit 1; }

blake3=$(dirname "$(ls /usr/share/cargo/registry/blake3-*/c/blake3.h | head -1)")
generated=$(mktemp -d)
trap 'rm -rf "$generated"' EXIT
mkdir -p "$generated/config"
sed 's/@[A-Z_]*@/0/g' src/config/build_settings.hpp.in > "$generated/config/build_settings.hpp"

# The window (GLFW, Dear ImGui) is built by the MSVC + vcpkg build only.
mapfile -t sources < <(find src -name '*.cpp' ! -name '*_posix.cpp' ! -path 'src/frontend/gui/*' | sort)
check() {
  "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror \
    -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00 -DFMT_HEADER_ONLY \
    -Isrc -I"$generated" -I"$blake3" -idirafter /usr/include -idirafter /usr/include/x86_64-linux-gnu \
    "$1"
}
export -f check
export cxx generated blake3
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc 2>/dev/null || echo 2)" -I{} bash -c 'check "$1"' _ {}
echo "Windows compile check: ${#sources[@]} files OK"
