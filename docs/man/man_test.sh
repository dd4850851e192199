#!/usr/bin/env bash
# The manual pages render without a warning, through man as a user reads them
# and through groff with every warning on (-ww: -wall leaves some out), and each has the sections a reader
# looks for.
# Usage: man_test.sh PAGE...   (sources, .1 or .1.gz)
set -uo pipefail

sections=(NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO")
problems=0
problem() {
  echo "man_test: $*"
  problems=$((problems + 1))
}

for page in "$@"; do
  name=$(basename "$page")
  name=${name%.gz}
  # man reports what its formatter warns about only on standard error.
  if ! text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -l "$page" 2>"${TMPDIR:-/tmp}/man_test.$$"); then
    problem "$name: man -l failed"
  fi
  if [[ -s ${TMPDIR:-/tmp}/man_test.$$ ]]; then
    problem "$name: man --warnings reports:"
    cat "${TMPDIR:-/tmp}/man_test.$$"
  fi
  rm -f "${TMPDIR:-/tmp}/man_test.$$"
  if [[ $page == *.gz ]]; then raw=$(zcat -- "$page"); else raw=$(cat -- "$page"); fi
  warnings=$(groff -man -z -ww -rLL=80n <<<"$raw" 2>&1)
  [[ -z $warnings ]] || problem "$name: groff -ww reports: $warnings"

  for section in "${sections[@]}"; do
    grep -q -x "$section" <<<"$text" || problem "$name: no section $section"
  done
  # The NAME line is what whatis and apropos show: "program - summary".
  program=${name%.*}
  grep -q -E "^ +$program - [a-z]" <<<"$text" || problem "$name: the NAME line is not \"$program - summary\""
done

if ((problems > 0)); then exit 1; fi
echo "man_test: ok ($# pages)"
