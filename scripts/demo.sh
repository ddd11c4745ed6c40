#!/usr/bin/env bash
# The whole job on one machine: builds the two programs, makes yesterday's and today's client, publishes
# the release between them with quorvane-tool release, serves it (and the authentication
# service) on loopback, runs the patcher on a copy of yesterday's client, in a window when a display is available (terminal mode
# otherwise, or with --tui), and shows what changed. Run it again: nothing is pending the second
# time, and the installation is still verified and the game started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=window
[[ "${1:-}" == "--tui" || -z "${DISPLAY:-}" ]] && mode=terminal

# The two programs alone (the tests install and build the rest): what a build needs, then a
# release build of them without the tests, its progress shown.
scripts/setup-deps.sh --programs
cmake --preset demo >/dev/null
cmake --build --preset demo --parallel "$(nproc 2>/dev/null || echo 2)"
bin=$root/build-demo/bin
tool=$bin/quorvane-tool
demo=$root/build/demo
game=$demo/game
old=$demo/old
new=$demo/new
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
  say "Making yesterday's client ($old) and today's ($new)"
  rm -rf "$demo"
  mkdir -p "$old" "$work/archive/data"
  fake_game > "$old/Quorvane.exe"
  chmod 755 "$old/Quorvane.exe"
  printf '[Data]\r\n0=data.grf\r\n1=rdata.grf\r\n' > "$old/data.ini"
  echo "An old launcher file the next release removes." > "$old/old_notes.txt"

  # data.grf: a few hundred entries, some with Korean names.
  local korean=("유저인터페이스" "몬스터" "아이템" "맵" "효과")
  for i in $(seq 1 300); do
    local folder="sprite"
    ((i % 5 == 0)) && folder="${korean[$((i / 5 % 5))]}"
    mkdir -p "$work/archive/data/$folder"
    head -c $((200 + i * 37)) /dev/urandom | base64 > "$work/archive/data/$folder/entry$i.txt"
  done
  "$tool" grf create "$old/data.grf" "$work/archive" >/dev/null
  mkdir -p "$work/rdata/data"
  echo "resource data" > "$work/rdata/data/resource.txt"
  "$tool" grf create "$old/rdata.grf" "$work/rdata" >/dev/null

  # Today's client: two entries replaced, two added (one with a Korean name), two deleted; a new
  # notice; the old notes gone.
  cp -r "$old" "$new"
  rm "$new/old_notes.txt"
  echo "Welcome to the new season!" > "$new/notice.txt"
  cp -r "$work/archive" "$work/archive-new"
  echo "replaced content" > "$work/archive-new/data/sprite/entry1.txt"
  echo "replaced content" > "$work/archive-new/data/sprite/entry2.txt"
  rm "$work/archive-new/data/sprite/entry3.txt" "$work/archive-new/data/sprite/entry4.txt"
  echo "a new sprite" > "$work/archive-new/data/sprite/new_entry.txt"
  echo "새로운 몬스터" > "$work/archive-new/data/몬스터/새몬스터.txt"
  "$tool" grf create "$new/data.grf" "$work/archive-new" >/dev/null

  # The authentication service's keys; it accepts the installations the manifest vouches for.
  local key1 key2 key3 signing_key
  read -r key1 key2 key3 < <(od -An -N12 -tu4 /dev/urandom)
  if [[ -f "$bin/auth_signing_key.txt" ]]; then
    signing_key=$(tr -d '[:space:]' < "$bin/auth_signing_key.txt")
  else
    signing_key=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  fi
  cat > "$demo/serve.json" <<JSON
{"signing_key": "$signing_key",
 "keys": {"key1": $key1, "key2": $key2, "key3": $key3}}
JSON
  chmod 600 "$demo/serve.json"

  # The key that signs the manifest; its public half is the build setting
  # QUORVANE_MANIFEST_PUBLIC_KEYS (here given through the environment, which overrides it).
  "$tool" manifest keygen "$demo/manifest-key.pem" |
    sed -n 's/.*QUORVANE_MANIFEST_PUBLIC_KEYS=//p' > "$demo/manifest-key.pub"

  say "Installing yesterday's client as the player's game folder ($game)"
  cp -r "$old" "$game"
}

[[ -f "$demo/serve.json" && -s "$demo/manifest-key.pub" && -d "$old" && -d "$new" ]] ||
  make_installation

# The manifest names the server's address, which changes from run to run: the release is
# published afresh each time (same ids, so a patched game folder has nothing pending).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
say "Publishing the release: quorvane-tool release $old $new"
rm -rf "$site"
"$tool" release "$old" "$new" --site "$site" --base-url "$base" --version 2026.12 \
  --key "$demo/manifest-key.pem" --expires-in 7
say "Checking the signed manifest as the patcher will"
"$tool" manifest verify "$site/manifest.json" --public-keys "$(cat "$demo/manifest-key.pub")"

say "Starting quorvane-tool serve on $base"
rm -f "$demo/port"
"$tool" serve "$site" --config "$demo/serve.json" --port "$port" --port-file "$demo/port" \
  > "$demo/serve.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [[ -s "$demo/port" ]] && break; sleep 0.1; done
[[ -s "$demo/port" ]] || { cat "$demo/serve.log"; echo "The server did not start." >&2; exit 1; }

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
