#!/usr/bin/env bash
# The bash completion of velmar-client, sourced into bash as bash-completion
# loads it and called as bash calls it: commands and options from the help,
# session names and channel ids from a real holder, option values, the
# program after "--", and hostile output from the program it asks.
# Usage: completion_test.sh CLIENT COMPLETION
set -uo pipefail

client=$(realpath -- "$1")
completion=$2
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
cleanup() {
  "$client" kill jobs all >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion || exit 1
# shellcheck source=/dev/null
source "$completion" || exit 1
# Outside a real completion compopt only complains; what it sets is display.
compopt() { :; }

failures=0
# check LINE EXPECTED [PROGRAM]: completes LINE (the cursor at its end) for
# PROGRAM (default: the client) and compares the sorted, distinct offers.
check() {
  local line=$1 expected=$2 program=${3:-$client}
  local full="$program $line"
  COMP_LINE=$full
  COMP_POINT=${#full}
  read -r -a COMP_WORDS <<<"$full"
  [[ $full == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _velmar_client "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u | paste -sd' ')
  if [[ $got != "$expected" ]]; then
    echo "completion_test: 'velmar-client $line<TAB>' offers '$got', expected '$expected'"
    failures=$((failures + 1))
    return 1
  fi
}

# What the help lists, through the completion's own reader.
help_commands=$({
  echo help
  _velmar_client_help_items "$client" | awk '$1 == "command" { print $2 }'
} | sort -u | paste -sd' ')
[[ $help_commands == *start* && $help_commands == *attach* ]] ||
  { echo "completion_test: the help lists no commands: '$help_commands'"; exit 1; }
spawn_st=$(_velmar_client_help_items "$client" spawn | awk '$1 == "option" && $2 == "spawn" && $3 ~ /^--st/ { print $3 }' |
  sort -u | paste -sd' ')
general=$(_velmar_client_help_items "$client" | awk '$1 == "option" && $2 == "-" { print $3 }' | sort -u | paste -sd' ')

# A real session with two channels, and one whose holder is gone (a session
# file alone is listed too).
"$client" start jobs >/dev/null || exit 1
"$client" spawn jobs --pipe --stdout "$work/out" --stderr "$work/err" -- sleep 60 >/dev/null || exit 1
"$client" spawn jobs --pipe --stdout "$work/out" --stderr "$work/err" -- sleep 60 >/dev/null || exit 1
: >"$XDG_RUNTIME_DIR/velmar/gone.session"
mkdir "$work/dir" "$work/dir/sub"
: >"$work/dir/file"

check "" "$help_commands"
check "se" "send sessions"
check "-" "$general"
check "help " "$help_commands"
check "spawn jobs --st" "$spawn_st"
check "attach " "gone jobs"
check "attach j" "jobs"
check "ls " "gone jobs"
check "start " ""
check "attach jobs " "1 2"
check "kill jobs " "1 2 all"
check "attach jobs --detach-key " "none"
check "attach jobs --detach-after 1 " "1 2"
check "send jobs 2 " ""
check "kill nosuch " "all"
(cd "$work/dir" && check "spawn jobs --dir " "sub") || failures=$((failures + 1))
(cd "$work/dir" && check "spawn jobs --pipe --stdout " "file sub") || failures=$((failures + 1))
check "start x -- printenv" "printenv"
check "spawn jobs --pty -- ls --almost-al" "--almost-all"

# A program whose "sessions" and "ls" print hostile words: nothing of it is
# run, and only what can be a session name or a channel id is offered.
cat >"$work/hostile" <<EOF
#!/bin/sh
case \$1 in
help) printf '  velmar-client attach NAME [CHANNEL]\n  velmar-client kill NAME CHANNEL|all\n' ;;
sessions) printf 'NAME STATE\n\$(touch $work/pwned)  running\n\`touch $work/pwned\`\na;b\n*\n../up\nok-name running\n' ;;
ls) printf 'CHANNEL KIND\n1;touch $work/pwned\n\$((1+1))\n3 pty\n' ;;
esac
EOF
chmod +x "$work/hostile"
(cd "$work/dir" && check "attach " "ok-name" "$work/hostile") || failures=$((failures + 1))
check "attach ok-name " "3" "$work/hostile"
[[ ! -e $work/pwned ]] || { echo "completion_test: the completion ran a word from the program's output"; failures=$((failures + 1)); }

if ((failures > 0)); then exit 1; fi
echo "completion_test: ok"
