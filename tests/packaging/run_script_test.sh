#!/usr/bin/env bash
# scripts/run.sh on a tree of its own: a stand-in project whose rvsh prints its arguments. The
# first run configures and shows the build on standard error; a second builds nothing and
# prints no progress; a copy of the tree (its build folder included, which names the old tree
# in CMake's cache) runs too.
#
# run_script_test.sh RUN_SH
set -euo pipefail
run_sh=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/rv-run-sh.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree=$work/tree
mkdir -p "$tree/scripts"
cp "$run_sh" "$tree/scripts/run.sh"
printf '#!/bin/sh\necho rvsh "$@"\n' >"$tree/rvsh.in"
chmod +x "$tree/rvsh.in"
cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(stand_in LANGUAGES NONE)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/rvsh
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/rvsh.in ${CMAKE_BINARY_DIR}/bin/rvsh
  DEPENDS ${CMAKE_SOURCE_DIR}/rvsh.in)
add_custom_target(rvsh ALL DEPENDS ${CMAKE_BINARY_DIR}/bin/rvsh)
add_custom_target(runview ALL)
CMAKE

out=$("$tree/scripts/run.sh" show x 2>"$work/err") || fail "first run exits $?: $(cat "$work/err")"
[ "$out" = "rvsh show x" ] || fail "first run printed \"$out\""
grep -q "configuring" "$work/err" || fail "the first run does not say it configures: $(cat "$work/err")"
grep -q "Generating" "$work/err" || fail "the first run hides the build: $(cat "$work/err")"

out=$("$tree/scripts/run.sh" -c y 2>"$work/err") || fail "second run exits $?"
[ "$out" = "rvsh -c y" ] || fail "second run printed \"$out\""
[ ! -s "$work/err" ] || fail "the second run built or said something: $(cat "$work/err")"

cp -a "$tree" "$work/copy"
out=$("$work/copy/scripts/run.sh" z 2>"$work/err") || fail "the copied tree's run exits $?: $(cat "$work/err")"
[ "$out" = "rvsh z" ] || fail "the copied tree's run printed \"$out\""
grep -q "configuring it afresh" "$work/err" || fail "the copied tree's run does not say why: $(cat "$work/err")"
echo "ok"
