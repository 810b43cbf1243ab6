#!/usr/bin/env bash
# Puts each fault of a table into the tree in turn, builds, runs the tests that should catch
# it, and says whether they did; the tree is put back after each one, also when interrupted.
#
#   scripts/mutate.sh [TABLE] [NAME-REGEX]
#
# TABLE (default scripts/mutations.tsv) has one fault a line, five fields separated by tabs:
# a name, a file of the tree, the text to change (a distinctive piece of one line, found exactly
# once in the file), its replacement, and a ctest regex of the tests to run. Lines starting
# with # and empty lines are skipped. NAME-REGEX runs only the faults whose name matches.
# BUILD_DIR (default build) is the configured build used; it is rebuilt from the restored tree
# at the end. Exit status 0 when every fault applied was caught.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
table=${1:-$top/scripts/mutations.tsv}
only=${2:-}
build=${BUILD_DIR:-$top/build}
jobs=${MUTATE_JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
[ -f "$table" ] || { echo "mutate.sh: no table at $table" >&2; exit 2; }
[ -f "$build/CMakeCache.txt" ] || { echo "mutate.sh: $build is not a configured build (scripts/build.sh)" >&2; exit 2; }

backup=$(mktemp -d /tmp/rv-mutate-XXXXXX)
current=""
restore() {
  if [ -n "$current" ] && [ -f "$backup/original" ]; then
    # A new modification time, so that the build compiles the restored file again.
    cp "$backup/original" "$top/$current"
    touch "$top/$current"
    current=""
  fi
}
on_exit() {
  restore
  rm -rf "$backup"
}
trap on_exit EXIT
trap 'restore; echo; echo "mutate.sh: interrupted; the tree is restored" >&2; exit 130' INT TERM

# Replaces the one occurrence of $2 in file $1 by $3; status 1 when the text is not there,
# 3 when it is there more than once (nothing changed then).
apply() {
  python3 - "$@" <<'PY'
import sys
path, old, new = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(path, encoding="utf-8").read()
n = text.count(old)
if n != 1:
    sys.exit(1 if n == 0 else 3)
open(path, "w", encoding="utf-8").write(text.replace(old, new, 1))
PY
}

caught=0 survived=0 missing=0 broken=0
report=()
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in '#'* | '') continue ;; esac
  name=$(printf '%s' "$line" | awk -F'\t' '{print $1}')
  file=$(printf '%s' "$line" | awk -F'\t' '{print $2}')
  from=$(printf '%s' "$line" | awk -F'\t' '{print $3}')
  to=$(printf '%s' "$line" | awk -F'\t' '{print $4}')
  tests=$(printf '%s' "$line" | awk -F'\t' '{print $5}')
  [ -n "$only" ] && ! [[ "$name" =~ $only ]] && continue
  if [ -z "$tests" ] || [ ! -f "$top/$file" ]; then
    verdict="not found"
  else
    cp -p "$top/$file" "$backup/original"
    current=$file
    apply "$top/$file" "$from" "$to"
    case $? in
      0)
        if ! cmake --build "$build" -j"$jobs" >"$backup/build.log" 2>&1; then
          verdict="not built"
        elif (cd "$build" && ctest -R "$tests" --timeout 300 -j4 --stop-on-failure >"$backup/test.log" 2>&1); then
          if grep -q "No tests were found" "$backup/test.log"; then verdict="no tests"; else verdict="survived"; fi
        else
          verdict="caught"
        fi
        ;;
      3) verdict="not found (more than once)" ;;
      *) verdict="not found" ;;
    esac
    restore
  fi
  case $verdict in
    caught) caught=$((caught + 1)) ;;
    survived | "no tests") survived=$((survived + 1)) ;;
    "not built") broken=$((broken + 1)) ;;
    *) missing=$((missing + 1)) ;;
  esac
  printf '%-12s %s (%s)\n' "$verdict" "$name" "$file"
  report+=("$verdict $name")
done <"$table"

echo "== $caught caught, $survived survived, $missing not found, $broken not built"
echo "== rebuilding $build from the restored tree"
cmake --build "$build" -j"$jobs" >"$backup/build.log" 2>&1 || { cat "$backup/build.log"; exit 1; }
[ $survived -eq 0 ] && [ $broken -eq 0 ] && [ $missing -eq 0 ]
