#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan+UBSan) and runs each
# one for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh                      every target, 60 s each, 2 at a time
#   FUZZ_SECONDS=1800 FUZZ_JOBS=8 scripts/fuzz.sh frame_fuzz batch_fuzz
#   FUZZ_SECONDS=0 scripts/fuzz.sh       nothing (scripts/test.sh runs this script)
#
# Environment: FUZZ_SECONDS (per target, default 60), FUZZ_JOBS (targets run
# at once, default 2), FUZZ_BUILD=0 to skip the build. New inputs go to
# build/fuzz/corpus/<target>/ (the committed seeds stay as they are), logs to
# build/fuzz/logs/, crashing inputs to build/fuzz/artifacts/. Exits non-zero
# when a target finds a fault or cannot run.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
if [ "$seconds" = 0 ]; then
  echo "fuzz: skipped (FUZZ_SECONDS=0)"
  exit 0
fi
jobs=${FUZZ_JOBS:-2}
build=build/fuzz

# libFuzzer ships with clang's runtime package; install it where we may.
if ! command -v clang++ >/dev/null ||
  ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq clang libclang-rt-14-dev >/dev/null ||
      { apt-get update -qq && apt-get install -y -qq clang libclang-rt-14-dev >/dev/null; }
  else
    echo "fuzz: clang and libFuzzer (Debian: clang libclang-rt-14-dev) are needed" >&2
    exit 1
  fi
fi

if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target fuzz_targets
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sort)
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }

mkdir -p "$build/logs" "$build/artifacts"

run_one() {
  local target=$1 work=$build/corpus/$1 seeds=$root/fuzz/corpus/$1
  local log=$build/logs/$target.log
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096
    -artifact_prefix="$build/artifacts/$target-")
  case $target in
    launch_fuzz | hello_fuzz | channel_spec_fuzz | resize_fuzz) args+=(-dict="$root/fuzz/json.dict") ;;
    frame_fuzz) args+=(-max_len=8192) ;;
  esac
  mkdir -p "$work"
  local rc=0
  "$build/fuzz/$target" "${args[@]}" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "fuzz: $target: ${execs:-?} executions in ${seconds} s, corpus $(find "$work" -type f | wc -l) inputs"
  else
    echo "fuzz: $target: FAILED (exit $rc) after ${execs:-?} executions; log $log" >&2
    grep -E 'ERROR|SUMMARY|_fuzz:|Test unit written' "$log" | head -20 >&2 || true
  fi
  return $rc
}

failed=0
running=0
for target in "${targets[@]}"; do
  [ -x "$build/fuzz/$target" ] || { echo "fuzz: no target $target" >&2; failed=1; continue; }
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

if [ $failed -ne 0 ]; then
  echo "fuzz: failed" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets passed"
