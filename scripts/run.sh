#!/usr/bin/env bash
# Builds rvsh and the command library (when needed) and runs one rvsh command on this host:
#   scripts/run.sh show processes cpu
#   scripts/run.sh -c "show system resources | json"
# With no arguments it starts the interactive shell. With no rvagent running, rvsh runs the
# agent inside itself, so nothing else needs to be started. The build's progress goes to
# standard error (the first one takes minutes), so that the command's output stays its own;
# the tests and benchmarks are scripts/build.sh's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd -P)
build=$top/build
cache=$build/CMakeCache.txt

# A build folder copied along with the tree names the old tree in its cache, which CMake
# refuses: configure it afresh for this one.
if [ -f "$cache" ]; then
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    if [ "$home" != "$top" ]; then
        echo "run.sh: $build was configured for $home; configuring it afresh for $top" >&2
        rm -rf "$cache" "$build/CMakeFiles"
    fi
fi
# Configured once; after that the build reconfigures by itself when a CMakeLists.txt changes.
if [ ! -f "$cache" ]; then
    echo "run.sh: configuring $build" >&2
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# What is up to date says nothing; what is built shows its progress.
set +e
cmake --build "$build" -j"$(nproc)" --target rvsh runview 2>&1 |
    grep --line-buffered -v -E -e '^(\[ *[0-9]*%\] )?Built target' -e '^g?make(\[[0-9]*\])?: ' >&2
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "run.sh: the build failed (status $status)" >&2
    exit "$status"
fi
exec "$build/bin/rvsh" "$@"
