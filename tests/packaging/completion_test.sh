#!/usr/bin/env bash
# rvsh's bash completion, driven as bash drives it: COMP_WORDS and COMP_CWORD set, the function
# called, COMPREPLY read. The words come from the rvsh under test.
#
# completion_test.sh COMPLETION_SCRIPT RVSH
set -uo pipefail
script=$1 rvsh=$2
# shellcheck source=/dev/null
source "$script"
complete -p rvsh >/dev/null || { echo "FAIL: $script registers no completion for rvsh" >&2; exit 1; }

status=0
# check "LINE" "EXPECTED": the line as typed before tab (a trailing blank starts a new word), and
# the candidates, sorted, space-separated.
check() {
    local line=$1 expected=$2
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$rvsh
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _rvsh rvsh "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" != "$expected" ]; then
        echo "FAIL: \"$line\": got \"$got\", expected \"$expected\"" >&2
        status=1
    fi
}

check "rvsh " "clear restart show start stop terminal"
check "rvsh s" "show start stop"
check "rvsh sh" "show"
check "rvsh show proc" "processes"
check "rvsh sh proc " "cpu log memory vdc"
check "rvsh show processes l" "log"
check "rvsh show processes log " "details pid vdc vdc-all"
check "rvsh show processes log vdc" "vdc vdc-all"
check "rvsh show processes cpu module " ""
check "rvsh show system resources module " "all"
check "rvsh show system resources " "interval module"
check "rvsh clear processes log " "all pid vdc-all"
check "rvsh show " "agent cores logging processes services system tech-support version"
check "rvsh show se" "services"
check "rvsh rest" "restart"
check "rvsh restart " "service"
check "rvsh st" "start stop"
check "rvsh --socket /nonexistent/rvagent.sock stop service " ""
check "rvsh show bogus " ""
check "rvsh --vdc 2 show " "agent cores logging processes services system tech-support version"
check "rvsh --socket /run/x --json sh" "show"
check "rvsh --vd" "--vdc"
check "rvsh --e" "--embedded"
check "rvsh --vdc " ""
check "rvsh --max" "--max-rows"
check "rvsh --max-rows 5000 show " "agent cores logging processes services system tech-support version"
check "rvsh --ver" "--verbose --version"
check "rvsh --dead" "--deadline"
check "rvsh --deadline " ""
check "rvsh --deadline 500 -v show se" "services"
check "rvsh -c " ""
check "rvsh -c show " ""
[ $status -eq 0 ] && echo "ok"
exit $status
