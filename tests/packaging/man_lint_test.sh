#!/usr/bin/env bash
# The man pages lint clean with mandoc and groff, and render through man without warnings (as
# lintian checks them).
#
# man_lint_test.sh PAGE...
set -uo pipefail
status=0
for page in "$@"; do
    out=$(mandoc -Tlint -W warning "$page" 2>&1; groff -ww -man -Tutf8 -z "$page" 2>&1;
          LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    if [ -n "$out" ]; then
        echo "FAIL: $page:" >&2
        echo "$out" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "ok: $#"
exit $status
