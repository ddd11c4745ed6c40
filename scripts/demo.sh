#!/usr/bin/env bash
# Runs the patcher the way a player does, in a scratch game folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup-deps.sh
scripts/build.sh

game_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX")
trap 'rm -rf "$game_dir"' EXIT
echo
echo "== quorvane-patcher /tui in $game_dir =="
(cd "$game_dir" && "$root/build/bin/quorvane-patcher" /tui)
echo
echo "This build has the foundation only (settings, logger, single-instance guard, state file)."
echo "Still to come before the demo runs the whole job: the update pipeline, GRF merging, the"
echo "key step, terminal mode and the window, and the local update + authentication server."
