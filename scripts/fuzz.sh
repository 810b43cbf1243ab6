#!/usr/bin/env bash
# The fuzz targets of fuzz/ (libFuzzer, built with clang, ASan and UBSan in build-fuzz/):
#   scripts/fuzz.sh TARGET [SECONDS]   runs one target from its corpus (default: until stopped);
#                                      FUZZ_JOBS=N runs N processes (libFuzzer's -fork).
#   scripts/fuzz.sh --ci [SECONDS]     runs every target for SECONDS (default 30), all at once,
#                                      and fails on any finding: the CI step.
#   scripts/fuzz.sh --merge TARGET     minimizes fuzz/corpus/TARGET together with what the runs
#                                      found (build-fuzz/corpus/TARGET) back into the tree; the
#                                      regression inputs (any name but a SHA-1) all stay.
#   scripts/fuzz.sh --list             the targets.
# TARGET is a file name under fuzz/ without its extension. What a run finds (a crash, a leak, a
# hang, a sanitizer report) is written to build-fuzz/findings/TARGET/; new inputs of a long run
# go to build-fuzz/corpus/TARGET, never into the tree. Extra libFuzzer flags of a target are in
# fuzz/TARGET.options, its dictionary in fuzz/TARGET.dict.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${RUNVIEW_FUZZ_BUILD:-$top/build-fuzz}

targets() {
  for f in "$top"/fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    if [ -d "$top/fuzz/corpus/$name" ]; then echo "$name"; fi
  done
}

build_targets() {
  CC=${FUZZ_CC:-clang-14} CXX=${FUZZ_CXX:-clang++-14} cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRUNVIEW_FUZZ=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@"
}

# The flags every run of a target gets: a hang is an input that takes more than 10 s, a run that
# grows past 2 GiB (or one allocation that large) is a finding; the targets' own output (their
# handlers print) is closed.
run_flags() {
  local t=$1
  echo "-timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1"
  echo "-artifact_prefix=$build/findings/$t/"
  [ -f "$top/fuzz/$t.dict" ] && echo "-dict=$top/fuzz/$t.dict"
  [ -f "$top/fuzz/$t.options" ] && grep -v '^#' "$top/fuzz/$t.options" || true
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
# What the targets and libFuzzer's -fork write to temporary folders stays in the build folder,
# also when a run stops at a finding.
export TMPDIR=$build/tmp
mkdir -p "$TMPDIR"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The agent's targets list this host's processes (every listing request reads /proc): in a PID
# namespace of their own, with its own /proc, they see only themselves, so that a run costs the
# same however many processes the host runs. Without the rights for one, a run sees the host's.
isolate=()
for ns in "unshare --pid --fork --mount-proc" "unshare --user --map-root-user --pid --fork --mount-proc"; do
  # shellcheck disable=SC2086
  if $ns true 2>/dev/null; then read -r -a isolate <<<"$ns"; break; fi
done

# One target for SECONDS (empty: no limit), new inputs into corpus_dir.
run_target() {
  local t=$1 seconds=$2 corpus_dir=$3
  mkdir -p "$build/findings/$t" "$corpus_dir"
  local limit=()
  [ -n "$seconds" ] && limit=(-max_total_time="$seconds")
  local jobs=()
  [ -n "${FUZZ_JOBS:-}" ] && jobs=(-fork="$FUZZ_JOBS" -ignore_crashes=0)
  # shellcheck disable=SC2046
  "${isolate[@]}" "$build/bin/$t" $(run_flags "$t") "${limit[@]}" "${jobs[@]}" "$corpus_dir" "$top/fuzz/corpus/$t"
}

# What a finished run says of itself: executions per second, coverage and features.
summary() {
  local t=$1 log=$2
  local speed cov
  # A run that stops while loading its corpus has no figures yet.
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1) || true
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1) || true
  printf '%-18s %8s exec/s   %s\n' "$t" "${speed:-?}" "${cov:-?}"
}

ci() {
  local seconds=${1:-30}
  mapfile -t all < <(targets)
  build_targets "${all[@]}"
  mkdir -p "$build/logs"
  declare -A pids
  for t in "${all[@]}"; do
    rm -rf "$build/ci-corpus/$t"
    run_target "$t" "$seconds" "$build/ci-corpus/$t" >"$build/logs/$t.log" 2>&1 &
    pids[$t]=$!
  done
  local failed=()
  for t in "${all[@]}"; do
    wait "${pids[$t]}" || failed+=("$t")
  done
  echo "== fuzzing: ${#all[@]} targets, ${seconds} s each"
  for t in "${all[@]}"; do summary "$t" "$build/logs/$t.log"; done
  for t in "${failed[@]}"; do
    echo "== $t found something (log: $build/logs/$t.log, input: $build/findings/$t/):"
    grep -E '^(==[0-9]+==|SUMMARY|fuzz invariant|.*runtime error|artifact_prefix)' "$build/logs/$t.log" | head -20 || true
  done
  [ ${#failed[@]} -eq 0 ]
}

merge() {
  local t=$1
  build_targets "$t"
  local fresh="$top/fuzz/corpus/$t.merging"
  rm -rf "$fresh"
  mkdir -p "$fresh" "$build/corpus/$t"
  # shellcheck disable=SC2046
  "${isolate[@]}" "$build/bin/$t" $(run_flags "$t") -merge=1 "$fresh" "$top/fuzz/corpus/$t" "$build/corpus/$t"
  # The regression inputs of findings keep their names (crash-..., timeout-..., or one that says
  # what it is), whatever their coverage: only inputs named by their SHA-1 may be merged away.
  local f
  for f in "$top/fuzz/corpus/$t"/*; do
    [[ $(basename "$f") =~ ^[0-9a-f]{40}$ ]] || cp -p "$f" "$fresh/"
  done
  rm -rf "$top/fuzz/corpus/$t"
  mv "$fresh" "$top/fuzz/corpus/$t"
  echo "$t: $(ls "$top/fuzz/corpus/$t" | wc -l) inputs in fuzz/corpus/$t"
}

case "${1:-}" in
  --ci) ci "${2:-30}" ;;
  --merge) [ -n "${2:-}" ] || { echo "usage: $0 --merge TARGET" >&2; exit 2; }; merge "$2" ;;
  --list) targets ;;
  ""|-h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  *)
    t=$1
    if [ ! -f "$top/fuzz/$t.cpp" ]; then
      echo "$0: no fuzz target \"$t\" (targets: $(targets | tr '\n' ' '))" >&2
      exit 2
    fi
    build_targets "$t"
    run_target "$t" "${2:-}" "$build/corpus/$t"
    ;;
esac
