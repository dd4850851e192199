#!/usr/bin/env bash
# Builds velmar-holder and runs a short smoke check of holder mode, then prints
# the version text the holder reports to its clients.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"

echo "== building velmar-holder"
cmake --preset native >/dev/null
cmake --build --preset native --target velmar-holder velmar-print-version >/dev/null

holder=$root/build/native/cmd/velmar-holder/velmar-holder
echo "== holder mode with an empty launch document (must refuse it)"
set +e
"$holder" </dev/null 2>&1
code=$?
set -e
echo "exit code: $code"
echo "== version"
"$root/build/native/internal/buildinfo/velmar-print-version"
