#!/usr/bin/env bash
# rvagent.toml(5) names every setting, table and value the agent's configuration readers know,
# so a new setting cannot go undocumented.
#
# config_reference_test.sh SOURCE_DIR PAGE_SOURCE
set -euo pipefail
src=$1 page=$2
mapfile -t readers < <(find "$src/agent" -name config.cpp)
[ ${#readers[@]} -ge 2 ] || { echo "FAIL: the agent's and the chassis's config.cpp not found" >&2; exit 1; }
missing=()
for word in $(grep -ohE '"[a-z][a-z_]*"' "${readers[@]}" | tr -d '"' | sort -u); do
    grep -qw -- "$word" "$page" || missing+=("$word")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: $page does not name: ${missing[*]}" >&2
    exit 1
fi
echo "ok"
