#!/usr/bin/env bash
# Installs what is missing, then builds and tests every configuration: native,
# ASan+UBSan, TSan, and the Windows cross build under Wine; the Debian package
# and the Windows zip are made from the native and Windows builds and checked.
#
# The builds run one after another with every core; each configuration's tests
# start as soon as it is built and run beside the next builds (they mostly wait
# on I/O). The output of each test run is printed when all are done, and the
# last line sums them up: "tests: N passed, N failed[, N skipped]".
#
# VELMAR_TEST_PRESETS="native asan" limits the run to some configurations.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

if ! "$root/scripts/setup.sh"; then
  echo "tests: 0 passed, 1 failed"
  exit 1
fi

read -r -a presets <<<"${VELMAR_TEST_PRESETS:-native windows asan tsan}"
cores=$(nproc)
test_jobs=$((cores > 4 ? cores : 4))
logs=$root/build/logs
mkdir -p "$logs"
rm -f "$logs"/*.rc

# Wine: headless, quiet, in a private prefix that lives with the build.
unset DISPLAY
export WINEDEBUG=-all
export WINEPREFIX=$root/build/windows/wineprefix
wine_started=false

step_names=()  # in start order
declare -A step_pid=()

cleanup() {
  local name
  for name in "${step_names[@]}"; do
    if [[ -n ${step_pid[$name]:-} ]] && kill -0 "${step_pid[$name]}" 2>/dev/null; then
      kill -- "-${step_pid[$name]}" 2>/dev/null || kill "${step_pid[$name]}" 2>/dev/null
    fi
  done
  if $wine_started; then
    "$root/cmake/wine-run.sh" --stop
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s; }

# start_step NAME KIND COMMAND...: runs COMMAND in the background (in its own
# process group, so that cleanup can end all of it), its output in
# build/logs/NAME.log and its exit code in build/logs/NAME.rc. KIND is "ctest"
# when the output ends with ctest's summary, "plain" when only the exit code counts.
declare -A step_kind=()
start_step() {
  local name=$1 kind=$2
  shift 2
  step_names+=("$name")
  step_kind[$name]=$kind
  set -m
  (
    started=$(now)
    "$@" </dev/null >"$logs/$name.log" 2>&1
    rc=$?
    echo "($name: $(($(now) - started)) s)" >>"$logs/$name.log"
    echo "$rc" >"$logs/$name.rc"
  ) &
  step_pid[$name]=$!
  set +m
}

start_wine() {
  # The prefix is made on first use, with Wine's debugger off (with it on, a
  # test program that crashes exits with code 0 and passes), and a persistent
  # server is started before the tests, so that every later wine run uses it.
  # A server left over from an earlier run of this prefix is replaced.
  "$root/cmake/wine-run.sh" --stop
  wine_started=true
  "$root/cmake/wine-run.sh" --prepare >"$logs/wineboot.log" 2>&1
}

build_failures=()
total_started=$(now)
for preset in "${presets[@]}"; do
  started=$(now)
  if ! cmake --preset "$preset" >"$logs/$preset.configure.log" 2>&1; then
    echo "== $preset: configure failed"
    tail -n 60 "$logs/$preset.configure.log"
    build_failures+=("$preset")
    continue
  fi
  if ! cmake --build --preset "$preset" -j "$cores" >"$logs/$preset.build.log" 2>&1; then
    echo "== $preset: build failed"
    grep -E -A12 "error:|FAILED:" "$logs/$preset.build.log" | head -n 150
    build_failures+=("$preset")
    continue
  fi
  warnings=$(grep -c "warning:" "$logs/$preset.build.log")
  echo "== $preset: built in $(($(now) - started)) s, $warnings warning lines"
  if [[ $preset == windows ]] && ! start_wine; then
    echo "== windows: could not start Wine"
    cat "$logs/wineboot.log"
    build_failures+=("wine")
    continue
  fi
  jobs=$test_jobs
  # Wine starting many programs at once now and then leaves some of them
  # hanging before they run; four at a time is what it takes reliably.
  if [[ $preset == windows ]] && ((jobs > 4)); then jobs=4; fi
  start_step "$preset" ctest ctest --preset "$preset" -j "$jobs" --no-tests=error
  if [[ $preset == native ]]; then
    # Smoke run of the benchmark driver: every scenario completes; no figure is judged.
    start_step bench plain "$root/build/native/bench/velmar-bench" --quick
  fi
  # The packages, made from this build and checked as a user installs them.
  case $preset in
  native) start_step package-deb plain "$root/scripts/package_test.sh" deb ;;
  windows) start_step package-zip plain "$root/scripts/package_test.sh" zip ;;
  esac
done
# The fuzz targets (their own clang preset), each run for a bounded time beside the tests.
start_step fuzz plain "$root/scripts/fuzz.sh"

passed=0
failed=${#build_failures[@]}
skipped=0
for name in "${step_names[@]}"; do
  wait "${step_pid[$name]}"
  unset "step_pid[$name]"
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  echo
  echo "== $name: tests"
  cat "$logs/$name.log"
  if [[ ${step_kind[$name]} == plain ]]; then
    if [[ $rc == 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    continue
  fi
  summary=$(grep -E "tests? failed out of [0-9]+" "$logs/$name.log" | tail -n 1)
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    step_failed=${BASH_REMATCH[1]}
    step_total=${BASH_REMATCH[2]}
    step_skipped=$(grep -c -E "^[[:space:]]*[0-9]+ - .* \((Skipped|Disabled)\)$" "$logs/$name.log")
    passed=$((passed + step_total - step_failed - step_skipped))
    failed=$((failed + step_failed))
    skipped=$((skipped + step_skipped))
    # ctest failing with every test passed: a discovery or harness error.
    if [[ $rc != 0 && $step_failed == 0 ]]; then failed=$((failed + 1)); fi
  else
    failed=$((failed + 1))
  fi
done

echo
if ((${#build_failures[@]} > 0)); then echo "not built: ${build_failures[*]}"; fi
echo "total time: $(($(now) - total_started)) s"
line="tests: $passed passed, $failed failed"
if ((skipped > 0)); then line+=", $skipped skipped"; fi
echo "$line"
((failed == 0))
