#!/usr/bin/env bash
# The whole job on one machine: builds everything, makes a demo game installation, publishes
# three patches with quorvane-tool, serves them (and the authentication service) on loopback,
# runs the patcher against them, in a window when a display is available (terminal mode
# otherwise, or with --tui), and shows what changed. Run it again: nothing is pending the second
# time, and the installation is still verified and the game started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=window
[[ "${1:-}" == "--tui" || -z "${DISPLAY:-}" ]] && mode=terminal

scripts/setup-deps.sh
scripts/build.sh >/dev/null
bin=$root/build/bin
tool=$bin/quorvane-tool
demo=$root/build/demo
game=$demo/game
site=$demo/site
work=$demo/work
export QUORVANE_LOG=error # keep the tool's own output short

say() { printf '\n== %s\n' "$*"; }

# A stand-in for the game client: a script that records how it was started, followed (after its
# exit) by the key block the key step writes into.
fake_game() {
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > started-with.tmp\npwd >> started-with.tmp\n'
  printf 'mv started-with.tmp started-with.txt\nexit 0\n'
  printf '\xc1\xe8\x10\x25\xff\x7f\x00\x00'
  printf '\xc7\x41\x04\x01\x00\x00\x00\xc7\x41\x08\x02\x00\x00\x00\xc7\x41\x0c\x03\x00\x00\x00\n'
}

make_installation() {
  say "Making a demo installation in $game"
  rm -rf "$demo"
  mkdir -p "$game" "$site" "$work/archive/data" "$work/patch/data"
  fake_game > "$game/Quorvane.exe"
  chmod 755 "$game/Quorvane.exe"
  printf '[Data]\r\n0=data.grf\r\n1=rdata.grf\r\n' > "$game/data.ini"
  echo "An old launcher file the next patch removes." > "$game/old_notes.txt"

  # data.grf: a few hundred entries, some with Korean names.
  local korean=("유저인터페이스" "몬스터" "아이템" "맵" "효과")
  for i in $(seq 1 300); do
    local folder="sprite"
    ((i % 5 == 0)) && folder="${korean[$((i / 5 % 5))]}"
    mkdir -p "$work/archive/data/$folder"
    head -c $((200 + i * 37)) /dev/urandom | base64 > "$work/archive/data/$folder/entry$i.txt"
  done
  "$tool" grf create "$game/data.grf" "$work/archive" >/dev/null
  mkdir -p "$work/rdata/data"
  echo "resource data" > "$work/rdata/data/resource.txt"
  "$tool" grf create "$game/rdata.grf" "$work/rdata" >/dev/null

  say "Publishing three patches"
  # 1. a GRF patch that replaces two entries, adds two (one with a Korean name) and deletes two
  mkdir -p "$work/patch/data/sprite" "$work/patch/data/몬스터"
  echo "replaced content" > "$work/patch/data/sprite/entry1.txt"
  echo "replaced content" > "$work/patch/data/sprite/entry2.txt"
  echo "a new sprite" > "$work/patch/data/sprite/new_entry.txt"
  echo "새로운 몬스터" > "$work/patch/data/몬스터/새몬스터.txt"
  "$tool" grf make-patch "$site/data.grf.patch.json" --add "$work/patch" \
    --delete 'data\sprite\entry3.txt' 'data\sprite\entry4.txt' >/dev/null
  # 2. a file patch, 3. a delete entry
  echo "Welcome to the new season!" > "$site/notice.txt"

  # What players will have once patched: the server accepts these hashes.
  cp "$game/data.grf" "$work/data.grf"
  "$tool" grf apply "$work/data.grf" "$site/data.grf.patch.json" >/dev/null
  local key1 key2 key3 signing_key
  read -r key1 key2 key3 < <(od -An -N12 -tu4 /dev/urandom)
  if [[ -f "$bin/auth_signing_key.txt" ]]; then
    signing_key=$(tr -d '[:space:]' < "$bin/auth_signing_key.txt")
  else
    signing_key=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  fi
  cat > "$demo/serve.json" <<JSON
{"signing_key": "$signing_key",
 "keys": {"key1": $key1, "key2": $key2, "key3": $key3},
 "accepted_exe_hashes": ["$("$tool" exe hash "$game/Quorvane.exe")"],
 "accepted_grf_hashes": ["$("$tool" hash "$work/data.grf" | cut -d' ' -f1)",
                         "$("$tool" hash "$game/rdata.grf" | cut -d' ' -f1)"]}
JSON
  chmod 600 "$demo/serve.json"

  # The key that signs the manifest; its public half is the build setting
  # QUORVANE_MANIFEST_PUBLIC_KEYS (here given through the environment, which overrides it).
  "$tool" manifest keygen "$demo/manifest-key.pem" |
    sed -n 's/.*QUORVANE_MANIFEST_PUBLIC_KEYS=//p' > "$demo/manifest-key.pub"
}

# The manifest names the server's address, which changes from run to run.
write_manifest() {
  local base=$1 manifest=$site/manifest.json
  rm -f "$manifest"
  "$tool" manifest create "$manifest" --version 2026.12 >/dev/null
  "$tool" manifest add-grf "$manifest" --path data.grf --local "$site/data.grf.patch.json" \
    --base-url "$base" >/dev/null
  "$tool" manifest add-file "$manifest" --path notice.txt --local "$site/notice.txt" \
    --base-url "$base" >/dev/null
  "$tool" manifest add-delete "$manifest" --path old_notes.txt >/dev/null
  "$tool" manifest hash "$manifest" --path Quorvane.exe --local "$game/Quorvane.exe" >/dev/null
  "$tool" manifest hash "$manifest" --path data.grf --local "$work/data.grf" >/dev/null
  "$tool" manifest show "$manifest"
  say "Signing the manifest (valid for 7 days) and checking it as the patcher will"
  "$tool" manifest sign "$manifest" --key "$demo/manifest-key.pem" --expires-in 7 >/dev/null
  "$tool" manifest verify "$manifest" --public-keys "$(cat "$demo/manifest-key.pub")"
}

[[ -f "$demo/serve.json" && -s "$demo/manifest-key.pub" ]] || make_installation

say "Starting quorvane-tool serve on a free loopback port"
rm -f "$demo/port"
"$tool" serve "$site" --config "$demo/serve.json" --port-file "$demo/port" > "$demo/serve.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [[ -s "$demo/port" ]] && break; sleep 0.1; done
[[ -s "$demo/port" ]] || { cat "$demo/serve.log"; echo "The server did not start." >&2; exit 1; }
base=http://127.0.0.1:$(cat "$demo/port")
echo "Serving $site at $base"
write_manifest "$base"

signing_key=$(sed -n 's/.*"signing_key": "\([0-9a-f]*\)".*/\1/p' "$demo/serve.json")
rm -f "$game/started-with.txt"
state_before=$(cat "$game/patcher_state.json" 2>/dev/null | tr -d '\n ' || true)
say "Running the patcher ($mode) in $game"
set +e
(
  cd "$game"
  export QUORVANE_MANIFEST_URL=$base/manifest.json QUORVANE_AUTH_BASE_URL=$base
  export QUORVANE_AUTH_SIGNING_KEY=$signing_key QUORVANE_LOG=warn
  export QUORVANE_MANIFEST_PUBLIC_KEYS=$(cat "$demo/manifest-key.pub")
  if [[ $mode == window ]]; then
    timeout 300 "$bin/quorvane-patcher"
  else
    timeout 300 "$bin/quorvane-patcher" /tui < /dev/null
  fi
)
status=$?
set -e
if ((status != 0)); then
  echo "The patcher ended with status $status." >&2
  exit 1
fi

for _ in $(seq 1 100); do [[ -f "$game/started-with.txt" ]] && break; sleep 0.1; done

say "What changed"
echo "State before: ${state_before:-none}; now: $(tr -d '\n ' < "$game/patcher_state.json")"
echo "data.grf now holds $("$tool" grf list "$game/data.grf" | tail -1)"
"$tool" grf list "$game/data.grf" | grep -E 'new_entry|새몬스터|entry1\.txt' || true
echo "notice.txt: $(cat "$game/notice.txt" 2>/dev/null || echo missing)"
[[ -e "$game/old_notes.txt" ]] && echo "old_notes.txt: still there" || echo "old_notes.txt: deleted"
echo "Keys now in Quorvane.exe (the service's keys are in $demo/serve.json):"
"$tool" exe keys "$game/Quorvane.exe" | sed 's/^/  /'
if [[ -f "$game/started-with.txt" ]]; then
  echo "The game was started with: $(head -1 "$game/started-with.txt") in $(tail -1 "$game/started-with.txt")"
else
  echo "The game was not started." >&2
  exit 1
fi
echo
echo "Demo finished. Run scripts/demo.sh again: nothing is pending, the game is verified and started."
