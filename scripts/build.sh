#!/usr/bin/env bash
# Release build: binaries in build/bin/.
set -euo pipefail
cd "$(dirname "$0")/.."
# A fresh machine gets what the build needs first (nothing happens when it is all there).
scripts/setup-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release --parallel "$jobs"
echo "Built: build/bin/quorvane-patcher"
