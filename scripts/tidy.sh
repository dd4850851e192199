#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the sources.
# Usage: scripts/tidy.sh [--windows] [file...]
# (default: every .cpp of the POSIX build under cmd/ and internal/; with
# --windows, the Windows sources, analysed for the mingw-w64 target)
# Exits non-zero when clang-tidy reports anything.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
windows=false
if [[ ${1:-} == --windows ]]; then
  windows=true
  shift
fi
preset=native
$windows && preset=windows
cmake --preset "$preset" >/dev/null
# Generated sources must exist before they are analysed.
cmake --build --preset "$preset" --target velmar_vcs_info >/dev/null

extra=()
if $windows; then
  # The cross build's own C++ library headers, for clang in the mingw target.
  cxx=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")/include/c++
  extra=(--extra-arg=--target=x86_64-w64-mingw32 "--extra-arg=-isystem$cxx"
         "--extra-arg=-isystem$cxx/x86_64-w64-mingw32" "--extra-arg=-isystem$cxx/backward")
fi
if (($# > 0)); then
  files=("$@")
elif $windows; then
  mapfile -t files < <(git ls-files 'cmd/*.cpp' 'internal/*.cpp' | grep '_windows')
else
  mapfile -t files < <(git ls-files 'cmd/*.cpp' 'internal/*.cpp' | grep -v '_windows')
fi
# The test programs share a precompiled header in the compiler's own format,
# which clang cannot read: analyse them from a copy of the compile commands
# without it (each test file includes what it uses itself).
database="build/$preset/tidy"
mkdir -p "$database"
python3 - "build/$preset/compile_commands.json" "$database/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for entry in entries:
    entry["command"] = re.sub(r" -Winvalid-pch| -include \S*cmake_pch\.hxx", "", entry["command"])
json.dump(entries, open(sys.argv[2], "w"))
PY
out=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$database" --quiet --use-color=false "${extra[@]}" \
    2>/dev/null || true)
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
echo "clang-tidy: ${#files[@]} files, no findings"
