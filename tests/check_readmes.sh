#!/usr/bin/env bash
# Every source folder has a README.md that names each of its files, so that the map a newcomer
# reads stays true as files come and go. Lists what is missing and fails when anything is.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
status=0
while IFS= read -r dir; do
  readme="$dir/README.md"
  if [ ! -f "$readme" ]; then
    echo "$dir: no README.md"
    status=1
    continue
  fi
  for f in "$dir"/*; do
    name=$(basename "$f")
    [ -f "$f" ] && [ "$name" != README.md ] || continue
    case "$name" in *.cpp|*.h|*.c|*.sh|*.cmake|*.py|*.tsv|CMakeLists.txt) ;; *) continue ;; esac
    grep -qF "\`$name\`" "$readme" || { echo "$readme: does not name $name"; status=1; }
  done
done < <(git ls-files -- '*.cpp' '*.h' '*.c' '*.sh' '*.cmake' '*.py' '*.tsv' '*CMakeLists.txt' 2>/dev/null |
         grep -vE '^(fuzz/corpus|docs|packaging|\.ci)/' | grep / | xargs -r -n1 dirname | sort -u)
exit $status
