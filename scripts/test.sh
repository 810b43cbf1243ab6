#!/usr/bin/env bash
# Builds the normal and the sanitizer configurations and runs the whole test suite in both.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# nproc counts the CPUs this process may run on (taskset, a cpuset), so a run pinned to two CPUs
# runs two tests at once; TEST_JOBS sets another number.
jobs=${TEST_JOBS:-$(nproc)}
"$top/scripts/build.sh" "$top/build"
"$top/scripts/build.sh" "$top/build-asan" -DRUNVIEW_SANITIZE=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for dir in build build-asan; do
  echo "== tests: $dir"
  (cd "$top/$dir" && ctest --output-on-failure -j"$jobs" --timeout 300) || status=1
done
exit $status
