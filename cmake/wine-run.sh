#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: the emulator through
# which ctest runs the tests and lists them (CMAKE_CROSSCOMPILING_EMULATOR).
#
#   wine-run.sh PROGRAM [ARGS...]   runs PROGRAM; its exit code is this script's
#   wine-run.sh --prepare           readies the prefix and its server, nothing else
#   wine-run.sh --stop              ends the prefix's server (and its programs)
#
# The prefix is $WINEPREFIX (an absolute path). Before its first use it is
# made and Wine's debugger is turned off in it: with the debugger on, a
# program that crashes exits with code 0, and its test passes.
#
# Every program runs beside a persistent Wine server, started when none runs
# (without one each run holds its output pipe open for seconds), and Wine's
# own services are started with a new server, outside any test's output. The
# server's socket lives in a directory beside the prefix rather than in the
# system's temporary directory, where a cleaner may take it away.
#
# Wine sometimes fails to start a program at all, more often on a busy
# machine: the program then prints nothing (or only a complaint of Wine's own)
# and fails. Such a start is repeated, up to three starts in all, and each
# repetition is reported on standard error. A program that ran and failed is
# never run again: its exit code stands. (Every test program prints before
# it can fail.)
set -uo pipefail

attempts=3

fail() {
  echo "wine-run: $*" >&2
  exit 125
}

[[ ${WINEPREFIX:-} == /* ]] || fail "WINEPREFIX must be set to an absolute path (it is \"${WINEPREFIX:-}\")"
export WINEDEBUG=${WINEDEBUG:--all}
unset DISPLAY
export TMPDIR=${WINEPREFIX%/}.tmp

ready=$WINEPREFIX/.velmar-prefix-ready

# Runs this script with `what` (--locked-prepare, --locked-server) holding
# the prefix's lock, which keeps concurrent runs from making the prefix or
# starting servers at the same time. The lock stays with flock itself: the
# daemons started meanwhile (the server, Wine's services) must not hold it.
locked() {
  mkdir -p "$WINEPREFIX" "$TMPDIR" || return 1
  flock -o "$WINEPREFIX.lock" "$0" "$1"
}

make_prefix() {
  [[ -e $ready ]] && return 0
  # wineboot reports failure for a missing 32-bit part that nothing here
  # needs; the prefix is good when its system directory exists.
  wineboot -i </dev/null >"$TMPDIR/wineboot.log" 2>&1
  if [[ ! -d $WINEPREFIX/drive_c/windows/system32 ]]; then
    cat "$TMPDIR/wineboot.log" >&2
    return 1
  fi
  local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  wine reg add "$key" /v Debugger /t REG_SZ /d false /f </dev/null >/dev/null 2>&1 || return 1
  wine reg query "$key" /v Debugger </dev/null 2>/dev/null |
    grep -q 'REG_SZ[[:space:]]*false' || return 1
  touch "$ready"
}

ensure_server() {
  wineserver -p </dev/null >/dev/null 2>&1
  case $? in
    0) wine cmd /c exit </dev/null >/dev/null 2>&1 ;;  # a new server
    2) ;;                                               # one runs already
    *) return 1 ;;
  esac
}

prepare() {
  make_prefix && ensure_server
}

case ${1:-} in
  --prepare)
    locked --locked-prepare || fail "could not prepare the Wine prefix $WINEPREFIX"
    exit 0
    ;;
  --locked-prepare) prepare; exit ;;
  --locked-server) ensure_server; exit ;;
  --stop)
    wineserver -k </dev/null >/dev/null 2>&1
    exit 0
    ;;
  "") fail "no program given" ;;
esac
locked --locked-prepare || fail "could not prepare the Wine prefix $WINEPREFIX"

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
  locked --locked-server || fail "could not start a Wine server for $WINEPREFIX"
done
