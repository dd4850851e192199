#!/usr/bin/env bash
# The client's help text and its manual page must not drift apart: both name
# the same commands, the same options for each command, and the same exit
# codes. Every difference is reported with where to fix it.
# Usage: help_drift_test.sh CLIENT PAGE COMPLETION
#   CLIENT      the velmar-client program whose "help" (and "help COMMAND") is read
#   PAGE        its manual page source (velmar-client.1, or .1.gz)
#   COMPLETION  the bash completion script, whose help reader this test uses,
#               so that what completion offers is what is checked here
set -uo pipefail

client=$1 page=$2
# shellcheck source=/dev/null
source "$3"
page_name=$(basename "$page")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
problems=0
problem() {
  echo "help_drift_test: $*"
  problems=$((problems + 1))
}

# --- what the help text names: "command C", "option OWNER OPT", "exit N"
if ! "$client" help >"$work/help.txt"; then
  echo "help_drift_test: '$client help' failed"
  exit 1
fi
mapfile -t help_commands < <(_velmar_client_parse_help - <"$work/help.txt" | awk '$1 == "command" { print $2 }')
if ((${#help_commands[@]} == 0)); then
  echo "help_drift_test: found no commands in 'velmar-client help' (lines \"  velmar-client COMMAND ...\");" \
    "if the help text's layout changed, update _velmar_client_parse_help in completion/velmar-client.bash"
  exit 1
fi
{
  printf 'command %s\n' help "${help_commands[@]}"
  _velmar_client_help_items "$client" help "${help_commands[@]}" | awk '$1 == "option" { print $1, $2, $3 }'
  awk '/^Exit codes:/ { on = 1; next } on && /^[^ ]/ { on = 0 } on && $1 ~ /^[0-9]+$/ { print "exit", $1 }' \
    "$work/help.txt"
} | sort -u >"$work/help.items"

# --- what the page documents: commands are the subsections of COMMANDS, with
# the options in each; the OPTIONS section holds the options of no command
# ("-"); options anywhere else are "mention OPT"; exit codes are the tags of
# EXIT STATUS; "synopsis C" for each command with a line in the SYNOPSIS.
if [[ $page == *.gz ]]; then zcat -- "$page"; else cat -- "$page"; fi |
  awk '
    function scan(text,    rest, opt) {
      rest = " " text
      while (match(rest, /[] [|(,"`]--?[A-Za-z][A-Za-z0-9-]*/)) {
        opt = substr(rest, RSTART + 1, RLENGTH - 1)
        rest = substr(rest, RSTART + RLENGTH)
        if (owner != "") print "option", owner, opt
        else print "mention", opt
      }
    }
    /^\.\\"/ { next }
    /^\.SH/ {
      section = $0
      sub(/^\.SH[ \t]+/, "", section)
      gsub(/"/, "", section)
      owner = section == "OPTIONS" ? "-" : ""
      next
    }
    /^\.SS/ && section == "COMMANDS" {
      owner = $2
      gsub(/"/, "", owner)
      print "command", owner
      next
    }
    section == "EXIT STATUS" && /^\.B [0-9]+$/ { print "exit", $2; next }
    section == "SYNOPSIS" && /^\.B velmar\\-client [a-z]/ { print "synopsis", $3 }
    {
      line = $0
      gsub(/\\-/, "-", line)
      gsub(/\\f(\[[^]]*\]|\(..|.)/, "", line)
      scan(line)
    }
  ' | sort -u >"$work/page.items"
grep '^mention ' "$work/page.items" | cut -d' ' -f2 | sort -u >"$work/page.mentions"
grep -v '^mention \|^synopsis ' "$work/page.items" >"$work/page.owned"

# Every command has its line in the SYNOPSIS.
while read -r command; do
  problem "$page_name lacks command '$command' in its SYNOPSIS: add a line '.B velmar\\-client $command' with its arguments"
done < <(comm -23 <(awk '$1 == "command" { print $2 }' "$work/help.items") \
  <(awk '$1 == "synopsis" { print $2 }' "$work/page.items" | sort -u))

where() { [[ $1 == - ]] && echo "the OPTIONS section (options of no command)" || echo "'.SS $1' under COMMANDS"; }
of() { [[ $1 == - ]] && echo "as an option of no command" || echo "for command '$1'"; }

# In the help, not on the page.
while read -r kind a b; do
  case $kind in
  command) problem "$page_name lacks command '$a', which 'velmar-client help' lists: add a subsection '.SS $a' under COMMANDS" ;;
  option) problem "$page_name lacks option $b $(of "$a"), which 'velmar-client help' lists: add it to $(where "$a")" ;;
  exit) problem "$page_name lacks exit code $a, which 'velmar-client help' lists: add it under EXIT STATUS" ;;
  esac
done < <(comm -23 "$work/help.items" "$work/page.owned")

# On the page, not in the help.
while read -r kind a b; do
  case $kind in
  command) problem "$page_name documents command '$a', which 'velmar-client help' does not list: remove its subsection, or add it to the help" ;;
  option) problem "$page_name documents option $b in $(where "$a"), which 'velmar-client help' does not list $(of "$a")" ;;
  exit) problem "$page_name lists exit code $a under EXIT STATUS, which 'velmar-client help' does not" ;;
  esac
done < <(comm -13 "$work/help.items" "$work/page.owned")

# Options the page mentions elsewhere (description, examples) must exist.
awk '$1 == "option" { print $3 }' "$work/help.items" | sort -u >"$work/help.options"
while read -r opt; do
  problem "$page_name mentions option $opt, which 'velmar-client help' does not list for any command"
done < <(comm -23 "$work/page.mentions" "$work/help.options")

if ((problems > 0)); then
  echo "help_drift_test: $problems differences between 'velmar-client help' and $page_name"
  exit 1
fi
echo "help_drift_test: ok ($(grep -c '^command ' "$work/help.items") commands," \
  "$(grep -c '^option ' "$work/help.items") options, $(grep -c '^exit ' "$work/help.items") exit codes)"
