#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the native build's sources.
# Usage: scripts/tidy.sh [file...]   (default: every POSIX-side .cpp under cmd/ and internal/)
# Exits non-zero when clang-tidy reports anything.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake --preset native >/dev/null
# Generated sources must exist before they are analysed.
cmake --build --preset native --target velmar_vcs_info >/dev/null

if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'cmd/*.cpp' 'internal/*.cpp' | grep -v '_windows\.cpp$')
fi
out=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy -p build/native --quiet --use-color=false 2>/dev/null || true)
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
echo "clang-tidy: ${#files[@]} files, no findings"
