#!/usr/bin/env bash
# The main job in a few seconds: a holder keeps a terminal channel running
# while no client is attached, and replays what it printed meanwhile.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if [[ -n ${VELMAR_DEMO_BIN_DIR:-} ]]; then
  :  # installed programs (the package test runs the demonstration so)
elif [[ -n ${VELMAR_DEMO_BUILD_DIR:-} ]]; then
  build=$VELMAR_DEMO_BUILD_DIR  # already built (the tests run the demonstration so)
else
  "$root/scripts/setup.sh"
  echo "== building velmar-holder and velmar-client"
  cmake --preset native >/dev/null
  cmake --build --preset native --target velmar-holder velmar-client >/dev/null
  build=$root/build/native
fi

if [[ -n ${VELMAR_DEMO_BIN_DIR:-} ]]; then
  client=$VELMAR_DEMO_BIN_DIR/velmar-client
  unset VELMAR_HOLDER  # the client finds the holder beside itself
else
  client=$build/cmd/velmar-client/velmar-client
  export VELMAR_HOLDER=$build/cmd/velmar-holder/velmar-holder
fi
# A private runtime directory, so that the demonstration touches no real sessions.
XDG_RUNTIME_DIR=$(mktemp -d /tmp/velmar-demo.XXXXXX)
export XDG_RUNTIME_DIR
cleanup() {
  "$client" kill demo all >/dev/null 2>&1 || true
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "start a session whose terminal channel prints a line a second"
"$client" start demo -- /bin/sh -c 'i=0; while :; do i=$((i+1)); echo "tick $i at $(date +%T)"; sleep 1; done'

step "attach for 2.5 seconds, then detach"
"$client" attach demo --detach-after 2.5 </dev/null 2>&1

step "nobody is attached for 4 seconds; the channel keeps running"
"$client" sessions
sleep 4

step "reattach: the lines printed meanwhile are replayed, then the holder reports CaughtUp"
"$client" attach demo --detach-after 1.5 </dev/null 2>&1

step "kill the channel: how it ended"
"$client" kill demo 1
