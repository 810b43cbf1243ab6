#!/usr/bin/env bash
# Builds runview (when needed) and runs one rvsh command on this host:
#   scripts/run.sh show processes cpu
#   scripts/run.sh -c "show system resources | json"
# With no arguments it starts the interactive shell. With no rvagent running, rvsh runs the
# agent inside itself, so nothing else needs to be started.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build" >/dev/null
exec "$top/build/bin/rvsh" "$@"
