# bash completion for velmar-client                        -*- shell-script -*-
#
# Commands and options are read from the program's own help text (and from
# "help COMMAND" where the program has it), so that they are those of the
# version that runs; session names come from "velmar-client sessions", channel
# ids from "velmar-client ls NAME". What those print is treated as data: only
# words that can be session names or channel ids are offered, and nothing is
# passed through the shell's expansions.

# _velmar_client_parse_help OWNER
# Reads a help text on standard input and prints what it names, one item a
# line: "command NAME", and "option COMMAND OPTION" with " value" appended
# when the text shows the option followed by a value. With OWNER "-", the
# text is the general help: a line "  velmar-client WORD ..." starts WORD's
# block, which runs until the next such line or an unindented line; options
# outside every block belong to "-". With another OWNER, every option in the
# text is that command's.
_velmar_client_parse_help()
{
    awk -v owner="$1" '
        function scan(text, who,    rest, opt, value) {
            rest = " " text
            while (match(rest, /[] [|(,"`]--?[A-Za-z][A-Za-z0-9-]*/)) {
                opt = substr(rest, RSTART + 1, RLENGTH - 1)
                rest = substr(rest, RSTART + RLENGTH)
                value = (rest ~ /^( [A-Z]|=)/) ? " value" : ""
                print "option", who, opt value
            }
        }
        owner != "-" { scan($0, owner); next }
        /^  velmar-client / {
            if ($2 ~ /^[a-z][a-z0-9-]*$/) {
                block = $2
                print "command", block
            } else {
                block = "-"
            }
            line = $0
            sub(/^  velmar-client /, "", line)
            scan(line, block)
            next
        }
        /^[^ \t]/ { block = "-" }
        { scan($0, block == "" ? "-" : block) }
    '
}

# _velmar_client_help_items PROGRAM [COMMAND...]
# The items of PROGRAM's help, then of "PROGRAM help COMMAND" for each COMMAND
# whose help succeeds.
_velmar_client_help_items()
{
    local program=$1 command text
    shift
    "$program" help 2>/dev/null | _velmar_client_parse_help -
    for command; do
        text=$("$program" help "$command" 2>/dev/null) || continue
        _velmar_client_parse_help "$command" <<<"$text"
    done
}

# Offers the words that start with $cur.
_velmar_client_offer()
{
    local word
    for word; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
}

# Session names: the first word of each line of "sessions" that can be one
# (a header line of capitals only, and "no sessions", are not).
_velmar_client_sessions()
{
    local line first
    local -a fields
    while IFS= read -r line; do
        [[ $line == "no sessions" ]] && continue
        read -r -a fields <<<"$line"
        first=${fields[0]-}
        [[ $first =~ ^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$ ]] || continue
        [[ $line =~ ^[A-Z][A-Z\ ]*$ ]] && continue
        printf '%s\n' "$first"
    done < <("$1" sessions 2>/dev/null)
}

# Channel ids of session $2: the lines of "ls" that start with a number.
_velmar_client_channels()
{
    local line
    while IFS= read -r line; do
        [[ $line =~ ^([0-9]+)([[:space:]]|$) ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done < <("$1" ls "$2" 2>/dev/null)
}

_velmar_client()
{
    local cur prev words cword split
    _init_completion -s || return

    local program=$1
    # A command typed as ~/...: the tilde is still in the word.
    # shellcheck disable=SC2088
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}

    # The command word: the first word that is not an option.
    local i command="" command_at=0
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            command_at=$i
            break
        fi
    done

    local -a items
    mapfile -t items < <(_velmar_client_help_items "$program" ${command:+"$command"})
    local item owner
    local -a fields commands=() options=() valued=() found=()
    for item in "${items[@]}"; do
        read -r -a fields <<<"$item"
        case ${fields[0]} in
        command) commands+=("${fields[1]}") ;;
        option)
            owner=${fields[1]}
            [[ $owner == "${command:--}" ]] || continue
            options+=("${fields[2]}")
            [[ ${fields[3]-} == value ]] && valued+=("${fields[2]}")
            ;;
        esac
    done

    # "help" prints the help text, which need not list it.
    [[ " ${commands[*]} " == *" help "* ]] || commands+=(help)

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t found < <(printf '%s\n' "${options[@]}" | sort -u)
            _velmar_client_offer "${found[@]}"
        else
            _velmar_client_offer "${commands[@]}"
        fi
        return
    fi

    # After "--": the program of start, new and spawn, then its arguments;
    # for other commands the words after it are operands.
    local dashdash=0
    for ((i = command_at + 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            dashdash=$i
            break
        fi
    done
    if ((dashdash > 0)); then
        case $command in
        start | new | spawn)
            _command_offset $((dashdash + 1))
            return
            ;;
        esac
    fi

    # The value of an option.
    if ((dashdash == 0)) && [[ " ${valued[*]} " == *" $prev "* ]]; then
        case $prev in
        --dir) _filedir -d ;;
        --stdout | --stderr | --holder) _filedir ;;
        --detach-key) _velmar_client_offer none ;;
        esac
        return
    fi
    [[ $split == true ]] && return

    if ((dashdash == 0)) && [[ $cur == -* ]]; then
        mapfile -t found < <(printf '%s\n' "${options[@]}" | sort -u)
        _velmar_client_offer "${found[@]}"
        return
    fi

    # Operands: count those before the cursor, skipping options and their values.
    local -a operands=()
    for ((i = command_at + 1; i < cword; i++)); do
        if ((dashdash == 0 || i < dashdash)) && [[ ${words[i]} == -* ]]; then
            [[ ${words[i]} != *=* && " ${valued[*]} " == *" ${words[i]} "* ]] && ((i++))
            continue
        fi
        [[ ${words[i]} == -- ]] && continue
        operands+=("${words[i]}")
    done
    case ${#operands[@]} in
    0)
        case $command in
        start | new | sessions) ;;
        help) _velmar_client_offer "${commands[@]}" ;;
        *)
            mapfile -t found < <(_velmar_client_sessions "$program")
            _velmar_client_offer "${found[@]}"
            ;;
        esac
        ;;
    1)
        case $command in
        attach | send | kill | capture)
            mapfile -t found < <(_velmar_client_channels "$program" "${operands[0]}")
            _velmar_client_offer "${found[@]}"
            [[ $command == kill ]] && _velmar_client_offer all
            ;;
        esac
        ;;
    esac
}
complete -F _velmar_client velmar-client
