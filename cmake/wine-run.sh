#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: the emulator through
# which ctest runs the tests and lists them (CMAKE_CROSSCOMPILING_EMULATOR).
#
#   wine-run.sh PROGRAM [ARGS...]   runs PROGRAM; its exit code is this script's
#   wine-run.sh --prepare           makes or readies the prefix, and nothing else
#
# The prefix is $WINEPREFIX (an absolute path). Before its first use it is
# made and Wine's debugger is turned off in it: with the debugger on, a
# program that crashes exits with code 0, and its test passes.
#
# Wine sometimes fails to start a program at all, more often on a busy
# machine: the program then prints nothing (or only a complaint of Wine's own)
# and fails. Such a start is repeated, up to three starts in all, and each
# repetition is reported on standard error. A program that ran and failed is
# never run again: its exit code stands.
set -uo pipefail

attempts=3

fail() {
  echo "wine-run: $*" >&2
  exit 125
}

[[ ${WINEPREFIX:-} == /* ]] || fail "WINEPREFIX must be set to an absolute path (it is \"${WINEPREFIX:-}\")"
export WINEDEBUG=${WINEDEBUG:--all}
unset DISPLAY

ready=$WINEPREFIX/.velmar-prefix-ready

prepare_prefix() {
  mkdir -p "$WINEPREFIX" || return 1
  local lock
  exec {lock}>"$WINEPREFIX/.velmar-prefix-lock" || return 1
  flock "$lock" || return 1
  if [[ ! -e $ready ]]; then
    # wineboot reports failure for a missing 32-bit part that nothing here
    # needs; the prefix is good when its system directory exists.
    wineboot -i </dev/null >"$WINEPREFIX/.velmar-wineboot.log" 2>&1
    [[ -d $WINEPREFIX/drive_c/windows/system32 ]] || {
      cat "$WINEPREFIX/.velmar-wineboot.log" >&2
      return 1
    }
    local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    wine reg add "$key" /v Debugger /t REG_SZ /d false /f </dev/null >/dev/null 2>&1 || return 1
    wine reg query "$key" /v Debugger </dev/null 2>/dev/null | grep -q 'REG_SZ[[:space:]]*false' ||
      return 1
    touch "$ready"
  fi
  exec {lock}>&-
}

if [[ ${1:-} == --prepare ]]; then
  prepare_prefix || fail "could not prepare the Wine prefix $WINEPREFIX"
  exit 0
fi
(($# > 0)) || fail "no program given"
[[ -e $ready ]] || prepare_prefix || fail "could not prepare the Wine prefix $WINEPREFIX"

scratch=$(mktemp -d) || fail "no temporary directory"
trap 'rm -rf "$scratch"' EXIT

# Whether the run whose output is in $scratch never reached the program:
# nothing on standard output, and nothing on standard error but Wine's own
# start-up messages (a crash report of Wine's is the program's failure).
not_started() {
  [[ -s $scratch/out ]] && return 1
  [[ -s $scratch/err ]] || return 0
  grep -q -i -E 'unhandled|exception|page fault' "$scratch/err" && return 1
  ! grep -q -v -E '^(wine: |wine client error|wineserver: |[0-9a-f]{4}:(err|fixme|warn):|$)' \
    "$scratch/err"
}

for ((attempt = 1; ; attempt++)); do
  # Standard output streams through (so that a test killed for its time
  # still shows what it printed); standard error follows when the run ends.
  wine "$@" 2>"$scratch/err" | tee "$scratch/out"
  rc=${PIPESTATUS[0]}
  cat "$scratch/err" >&2
  if ((rc == 0)) || ! not_started; then exit "$rc"; fi
  how="no output"
  [[ -s $scratch/err ]] && how="only Wine's message: $(head -n 1 "$scratch/err")"
  if ((attempt == attempts)); then
    echo "wine-run: Wine did not start $1 in $attempts attempts (exit code $rc, $how)" >&2
    exit "$rc"
  fi
  echo "wine-run: Wine did not start $1 (exit code $rc, $how); starting it again" >&2
  sleep 1
done
