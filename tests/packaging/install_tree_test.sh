#!/usr/bin/env bash
# An installed tree as a user gets it from `cmake --install build --prefix DIR`: its layout, the
# paths its unit names, the sonames and run paths, both programs' --version, a program built
# against it with the CMake package and with pkg-config (in C++ and in C) talking to the installed
# agent, and both programs copied with their libraries into another prefix running from there.
#
# install_tree_test.sh BUILD_DIR SOURCE_DIR CMAKE CXX "SANITIZER_FLAGS"
# Environment: RV_BINDIR, RV_SBINDIR, RV_LIBEXECDIR, RV_LIBDIR, RV_INCLUDEDIR, RV_CONFIG_DIR, RV_UNIT_DIR,
# RV_COMPLETION_DIR, RV_MANDIR, RV_VERSION (the build's install folders and version).
set -euo pipefail
build=$1 src=$2 cmake=$3 cxx=$4 san=${5:-}

if [[ $RV_CONFIG_DIR == /* ]]; then
    echo "skipped: this build installs its configuration outside the prefix ($RV_CONFIG_DIR);" \
         "configure with a prefix other than /usr to run it"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/rv-install-tree.XXXXXX")
agent_pid=""
cleanup() {
    if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset RVSH_LIBRARY RUNVIEW_SOCKET LD_LIBRARY_PATH

# Starts PREFIX's rvagent on its own socket (and STATE_DIR, none by default) and waits until it
# answers there.
start_agent() {
    local prefix=$1 state=${2:--}
    "$prefix/$RV_SBINDIR/rvagent" --config "$inst/$RV_CONFIG_DIR/rvagent.toml" \
        --socket "$work/agent.sock" --state-dir "$state" 2>"$work/agent.log" &
    agent_pid=$!
    for _ in $(seq 300); do
        [ -S "$work/agent.sock" ] && return 0
        kill -0 "$agent_pid" 2>/dev/null || fail "rvagent ended: $(cat "$work/agent.log")"
        sleep 0.1
    done
    fail "rvagent did not listen within 30 s"
}
stop_agent() {
    kill "$agent_pid"
    wait "$agent_pid" || fail "rvagent did not stop cleanly: $(cat "$work/agent.log")"
    agent_pid=""
}
# A row of "show processes" whose pid is the agent's.
has_agent_row() { grep -Eq "^ *$agent_pid +" <<<"$1"; }

inst=$work/inst
"$cmake" --install "$build" --prefix "$inst" >/dev/null

for f in "$RV_BINDIR/rvsh" "$RV_SBINDIR/rvagent" \
         "$RV_LIBDIR/librunview.so.1" "$RV_LIBDIR/librunview-platform.so.1" \
         "$RV_LIBDIR/librunview.so" "$RV_LIBDIR/librunview-platform.so" \
         "$RV_INCLUDEDIR/runview.h" "$RV_INCLUDEDIR/runview/platform.h" \
         "$RV_INCLUDEDIR/runview/rv_errors.h" "$RV_INCLUDEDIR/runview/host_output.h" \
         "$RV_INCLUDEDIR/runview/host_transport.h" "$RV_INCLUDEDIR/runview/host_services.h" \
         "$RV_LIBDIR/pkgconfig/runview.pc" "$RV_LIBDIR/pkgconfig/runview-platform.pc" \
         "$RV_LIBDIR/cmake/runview/runviewConfig.cmake" \
         "$RV_CONFIG_DIR/rvagent.toml" "$RV_UNIT_DIR/rvagent.service" \
         "$RV_COMPLETION_DIR/rvsh" "$RV_MANDIR/man1/rvsh.1.gz" "$RV_MANDIR/man8/rvagent.8.gz" \
         "$RV_MANDIR/man5/rvagent.toml.5.gz"; do
    [ -e "$inst/$f" ] || fail "$f is not installed"
done

# The unit names the agent and the configuration where this install put them, not where the
# build was configured to install.
want="ExecStart=$inst/$RV_SBINDIR/rvagent --config $inst/$RV_CONFIG_DIR/rvagent.toml"
grep -qxF "$want" "$inst/$RV_UNIT_DIR/rvagent.service" ||
    fail "the installed unit has $(grep '^ExecStart=' "$inst/$RV_UNIT_DIR/rvagent.service"), not $want"

# Sonames from the version; run paths relative to the programs, never into the build tree.
for lib in librunview librunview-platform; do
    readelf -d "$inst/$RV_LIBDIR/$lib.so.1" | grep -q "(SONAME).*\[$lib\.so\.1\]" ||
        fail "$lib.so.1 has no soname $lib.so.1"
done
readelf -d "$inst/$RV_BINDIR/rvsh" | grep -q '(RUNPATH).*\[\$ORIGIN/\.\./lib\]' ||
    fail "rvsh's run path: $(readelf -d "$inst/$RV_BINDIR/rvsh" | grep -E 'RPATH|RUNPATH')"
for f in "$RV_BINDIR/rvsh" "$RV_SBINDIR/rvagent" "$RV_LIBDIR/librunview.so.1" "$RV_LIBDIR/librunview-platform.so.1"; do
    if readelf -d "$inst/$f" | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then fail "$f has a run path into the build tree"; fi
done

# --version: the project's version, and the git revision when built from a checkout.
for p in "$RV_BINDIR/rvsh" "$RV_SBINDIR/rvagent"; do
    out=$("$inst/$p" --version) || fail "$p --version exits $?"
    name=$(basename "$p")
    grep -Eq "^$name ${RV_VERSION//./\\.}( \(git [0-9a-f]{7,}(-dirty)?\))?$" <<<"$out" ||
        fail "$p --version printed \"$out\""
done
"$inst/$RV_SBINDIR/rvagent" --help | grep -q "keygen" || fail "rvagent --help does not list keygen"

# A program against the installed tree, with the CMake package and with pkg-config.
"$cmake" -S "$src/tests/packaging/consumer" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$inst" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" \
    >"$work/cmake.log" 2>&1 || fail "find_package(runview): $(cat "$work/cmake.log")"
"$cmake" --build "$work/with-cmake" >"$work/build.log" 2>&1 || fail "CMake consumer: $(cat "$work/build.log")"

export PKG_CONFIG_PATH=$inst/$RV_LIBDIR/pkgconfig
[ "$(pkg-config --modversion runview)" = "$RV_VERSION" ] || fail "runview.pc version $(pkg-config --modversion runview)"
pkg-config --libs runview | grep -q -- "-lrunview-platform" || fail "runview.pc does not bring the platform"
libdir=$(pkg-config --variable=libdir runview-platform)
[ "$libdir" = "$inst/$RV_LIBDIR" ] || fail "runview-platform.pc names libdir $libdir, not the installed $inst/$RV_LIBDIR"
mkdir -p "$work/with-pkg-config"
# shellcheck disable=SC2046,SC2086 # the flags are words
"$cxx" -std=c++17 $san "$src/tests/packaging/consumer/show_processes.cpp" -o "$work/with-pkg-config/show_processes" \
    $(pkg-config --cflags --libs runview) -Wl,-rpath,"$libdir" || fail "pkg-config consumer does not build"

# The same in C (runview/host_output.h's C part), with the C compiler beside the C++ one.
cc=${CC:-cc}
# shellcheck disable=SC2046,SC2086 # the flags are words
"$cc" -std=c11 -Wall -Wextra -Werror $san "$src/tests/packaging/consumer/show_processes.c" \
    -o "$work/with-pkg-config/show_processes_c" $(pkg-config --cflags --libs runview) -Wl,-rpath,"$libdir" ||
    fail "the C consumer does not build"

start_agent "$inst"
out=$(RUNVIEW_SOCKET=$work/agent.sock "$work/with-pkg-config/show_processes_c") || fail "C consumer exits $?: $out"
has_agent_row "$out" || fail "C consumer: no row of the agent (pid $agent_pid) in: $out"
for c in with-cmake with-pkg-config; do
    out=$(RUNVIEW_SOCKET=$work/agent.sock "$work/$c/show_processes") || fail "$c consumer exits $?: $out"
    has_agent_row "$out" || fail "$c consumer: no row of the agent (pid $agent_pid) in: $out"
done
stop_agent

# Both programs, the agent's service keeper and their libraries copied into another prefix; the
# first one goes away. The copied agent runs a service of its own, under the copied keeper.
other=$work/other
mkdir -p "$other/$RV_BINDIR" "$other/$RV_SBINDIR" "$other/$RV_LIBDIR" "$other/$RV_CONFIG_DIR" \
    "$other/$RV_LIBEXECDIR"
cp -a "$inst/$RV_BINDIR/rvsh" "$other/$RV_BINDIR/"
cp -a "$inst/$RV_SBINDIR/rvagent" "$other/$RV_SBINDIR/"
cp -a "$inst/$RV_LIBEXECDIR/runview" "$other/$RV_LIBEXECDIR/"
cp -a "$inst/$RV_LIBDIR"/librunview*.so* "$other/$RV_LIBDIR/"
cp -a "$inst/$RV_CONFIG_DIR/rvagent.toml" "$other/$RV_CONFIG_DIR/"
printf '\n[[service]]\nname = "copied"\ncommand = ["sleep", "600"]\n' >>"$other/$RV_CONFIG_DIR/rvagent.toml"
mv "$inst" "$work/gone"
inst=$other

loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$other/$RV_BINDIR/rvsh")
grep -q "librunview-platform.so.1 => $other/$RV_BINDIR/../$RV_LIBDIR/librunview-platform.so.1" <<<"$loaded" ||
    fail "the copied rvsh loads another platform library: $loaded"
"$other/$RV_BINDIR/rvsh" --version >/dev/null || fail "the copied rvsh does not run"
out=$("$other/$RV_BINDIR/rvsh" --embedded -c "show processes") || fail "copied rvsh --embedded exits $?: $out"
grep -Eq "^ *$$ +" <<<"$out" || fail "copied rvsh --embedded: no row of this script (pid $$)"
mkdir -m 700 "$work/state"
start_agent "$other" "$work/state"
out=$("$other/$RV_BINDIR/rvsh" --socket "$work/agent.sock" -c "show processes") || fail "copied rvsh exits $?: $out"
has_agent_row "$out" || fail "copied rvsh with the copied rvagent: no row of the agent (pid $agent_pid)"
for _ in $(seq 300); do
    out=$("$other/$RV_BINDIR/rvsh" --socket "$work/agent.sock" -c "show services | include copied") || true
    grep -q "running" <<<"$out" && break
    sleep 0.1
done
grep -q "running" <<<"$out" || fail "the copied agent's service does not run: $out $(cat "$work/agent.log")"
stop_agent
echo "ok"
