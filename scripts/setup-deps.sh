#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages the build, the tests and the demo need; with --programs,
# only what the two programs need.
# Idempotent: packages that are already installed are left alone, and nothing is
# installed (or asked for) when everything is present.
set -euo pipefail

# What building and running the two programs needs (scripts/demo.sh installs only these).
programs=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates python3
  # libraries
  libcurl4-openssl-dev libssl-dev librust-blake3-dev zlib1g-dev libdeflate-dev libzstd-dev
  nlohmann-json3-dev libfmt-dev libstb-dev libcli11-dev libboost-dev
  libglfw3-dev libimgui-dev libgl-dev
)
# What the tests, benchmarks, fuzzing and the Windows build add.
tests=(
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev b3sum curl openssl
  # the service behind real proxies, and its load benchmark
  nginx-light haproxy wrk
  # the metrics checked by Prometheus's own reader (promtool)
  prometheus
  # the systemd unit checked by systemd itself (systemd-analyze, systemd-sysusers)
  systemd
  # a file system with an unreadable sector (FUSE in Python)
  python3-fusepy
  # crash-safety tests (flush order traced) and fuzzing (libFuzzer)
  strace clang-16 libclang-rt-16-dev
  # the window under a virtual display, and the embedded label font
  xvfb libgl1-mesa-dri xdotool imagemagick x11-apps fonts-dejavu-core
  # the Windows cross-build and its tests under Wine
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64
)
packages=("${programs[@]}")
[[ "${1:-}" == "--programs" ]] || packages+=("${tests[@]}")

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "Missing packages; as root, run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
