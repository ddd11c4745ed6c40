#!/usr/bin/env bash
# Release build: binaries in build/bin/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release --parallel "$jobs"
echo "Built: build/bin/quorvane-patcher"
