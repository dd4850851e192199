#!/usr/bin/env bash
# Runs the README's demonstration against a build and checks what it shows:
# every line the channel printed, in order, across the detach, with lines
# replayed before CaughtUp on the reattach, and the kill's exit report.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
#        demo_test.sh SOURCE_DIR --installed BIN_DIR   (programs installed in BIN_DIR)
set -uo pipefail

if [[ $2 == --installed ]]; then
  out=$(VELMAR_DEMO_BIN_DIR=$3 "$1/scripts/demo.sh" 2>&1)
else
  out=$(VELMAR_DEMO_BUILD_DIR=$2 "$1/scripts/demo.sh" 2>&1)
fi
code=$?
echo "$out"
fail() { echo "demo_test: $*" >&2; exit 1; }
((code == 0)) || fail "demo.sh exited with $code"

mapfile -t ticks < <(grep -o '^tick [0-9]*' <<<"$out" | cut -d' ' -f2)
((${#ticks[@]} >= 6)) || fail "expected at least 6 tick lines, got ${#ticks[@]}"
for i in "${!ticks[@]}"; do
  ((ticks[i] == i + 1)) || fail "tick lines not consecutive from 1: ${ticks[*]}"
done
replayed=$(sed -n '/^== reattach/,/caught up/p' <<<"$out" | grep -c '^tick ')
((replayed >= 2)) || fail "expected lines replayed before CaughtUp on the reattach, got $replayed"
grep -Eq '^channel 1 exited: code (129|137), ran [0-9.]* s, killed: kill, descendants: [a-z ]*$' <<<"$out" ||
  fail "no exit report of the killed channel"
grep -q '^session demo ended$' <<<"$out" || fail "the session did not end"
echo "demo_test: ok"
