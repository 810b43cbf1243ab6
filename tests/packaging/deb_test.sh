#!/usr/bin/env bash
# The Debian packages as an operator gets them: lintian finds no error; then (as root) apt
# installs them, the installed unit verifies, the installed rvsh runs a command with its
# embedded agent, the installed rvagent with the packaged configuration answers the installed
# rvsh and programs built with the installed pkg-config files and CMake package, and a purge
# leaves nothing behind. An installation already on the machine is left alone (skipped).
# Where systemd does not run (a container), the maintainer scripts leave the unit alone and the
# programs are started here directly.
#
# deb_test.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
pkgdir=$(cd "$1" && pwd) src=$2
packages=(librunview1 librunview-platform1 librunview-dev runview-shell runview-agent)
mapfile -t debs < <(find "$pkgdir" -maxdepth 1 -name '*.deb' | sort)
[ ${#debs[@]} -eq ${#packages[@]} ] || { echo "FAIL: ${#debs[@]} packages in $pkgdir, expected ${#packages[@]}" >&2; exit 1; }
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== lintian"
# Errors fail; warnings are printed (and explained in packaging/README.md).
lintian --fail-on error --display-info "${debs[@]}" || fail "lintian reports errors"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the packages needs root"
    exit 0
fi

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }
installed() { dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qvx "not-installed"; }
# An operator's own installation (its configuration, its exit log) is never replaced or purged.
for p in "${packages[@]}"; do
    if installed "$p"; then echo "skipped: $p is installed here; the test would purge it"; exit 0; fi
done
for d in /etc/runview /var/lib/runview /run/runview; do
    [ ! -e "$d" ] || { echo "skipped: $d exists without the packages; the test's purge would remove it"; exit 0; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rv-deb.XXXXXX")
agent_pid=""
ours=no
cleanup() {
    if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
    # A failed run takes its packages away again.
    if [ $ours = yes ]; then apt_get purge "${packages[@]}" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
# What carries the programs' names anywhere a package or its scripts could put it. Not man's
# own cache of formatted pages (/var/cache/man/catN, written when a page is shown, here by
# systemd-analyze checking the unit's Documentation=): it belongs to man-db, whose daily run
# removes the pages whose source has gone.
named_paths() {
    find /etc /usr /var/lib /var/cache /run -xdev \( -name '*runview*' -o -name '*rvsh*' -o -name '*rvagent*' \) \
        2>/dev/null | { grep -Ev '^/var/cache/man/([^/]+/)?cat[0-9]/' || true; } | sort
}

named_paths >"$work/before"
# The packages' own files and folders that are not there yet: all of them must go with the purge.
for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }'; done | sed 's|/$||' | sort -u |
    while read -r path; do [ -z "$path" ] || [ -e "$path" ] || [ -L "$path" ] || echo "$path"; done >"$work/new"

echo "== install"
ours=yes
apt_get install "${debs[@]}" >/dev/null 2>"$work/apt.log" || fail "apt-get install: $(cat "$work/apt.log")"
for p in "${packages[@]}"; do installed "$p" || fail "$p is not installed"; done
[ "$(stat -c %a /var/lib/runview)" = 750 ] || fail "postinst made no /var/lib/runview of mode 0750"
dpkg-query -W -f='${Conffiles}\n' runview-agent | grep -q " /etc/runview/rvagent.toml " ||
    fail "/etc/runview/rvagent.toml is not a conffile"
# With systemd the unit runs now and keeps /var/lib/runview; without it nothing was started.
state_dir=/var/lib/runview
if [ -d /run/systemd/system ]; then
    systemctl is-active --quiet rvagent.service || fail "rvagent.service is not running after the install"
    state_dir=$work/state
elif [ -e /run/runview ]; then
    fail "the maintainer scripts started something without systemd"
fi

# A container image may tell dpkg to leave out man pages; then there are none to look for.
man_check=yes
if grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then man_check=no; fi
out=$(systemd-analyze verify --man=$man_check /lib/systemd/system/rvagent.service 2>&1) && [ -z "$out" ] ||
    fail "systemd-analyze verify on the installed unit: $out"
if [ $man_check = yes ]; then
    for page in rvsh rvagent rvagent.toml; do man -w "$page" >/dev/null || fail "man $page: no page"; done
fi
# The loader bash-completion installs as the default completion (it answers 124: "retry").
loaded=$(bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader rvsh; complete -p rvsh')
[ "$loaded" = "complete -F _rvsh rvsh" ] || fail "bash-completion does not load rvsh's completion: $loaded"
for p in /usr/bin/rvsh /usr/sbin/rvagent; do
    version=$("$p" --version) || fail "$p --version"
    [[ $version == "$(basename "$p") $(dpkg-query -W -f='${Version}' runview-shell)"* ]] || fail "$p --version: $version"
done

echo "== run"
# The embedded default: no agent answers at the socket rvsh looks at.
out=$(RUNVIEW_SOCKET=$work/none.sock /usr/bin/rvsh -c "show processes") || fail "rvsh -c \"show processes\" exits $?: $out"
grep -Eq "^ *$$ +" <<<"$out" || fail "embedded rvsh: no row of this script (pid $$): $out"

# The packaged configuration and (unless the unit's agent uses it) state directory, a socket of
# the test's own.
/usr/sbin/rvagent --config /etc/runview/rvagent.toml --socket "$work/agent.sock" --state-dir "$state_dir" \
    2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 300); do
    [ -S "$work/agent.sock" ] && break
    kill -0 "$agent_pid" 2>/dev/null || fail "rvagent ended: $(cat "$work/agent.log")"
    sleep 0.1
done
[ -S "$work/agent.sock" ] || fail "rvagent did not listen within 30 s"
out=$(/usr/bin/rvsh --socket "$work/agent.sock" -c "show processes") || fail "rvsh against rvagent exits $?: $out"
grep -Eq "^ *$agent_pid +" <<<"$out" || fail "rvsh against rvagent: no row of the agent (pid $agent_pid): $out"
out=$(/usr/bin/rvsh --socket "$work/agent.sock" -c "show system resources | json") || fail "show system resources: $out"
grep -q '"load_1min"' <<<"$out" || fail "show system resources | json: $out"

# shellcheck disable=SC2046 # the flags are words
mkdir -p "$work/with-pkg-config"
g++ -std=c++17 "$src/tests/packaging/consumer/show_processes.cpp" -o "$work/with-pkg-config/show_processes" \
    $(pkg-config --cflags --libs runview) || fail "no program builds with pkg-config runview"
cmake -S "$src/tests/packaging/consumer" -B "$work/with-cmake" >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/with-cmake" >>"$work/cmake.log" 2>&1 || fail "find_package(runview): $(cat "$work/cmake.log")"
for c in with-pkg-config with-cmake; do
    out=$(RUNVIEW_SOCKET=$work/agent.sock "$work/$c/show_processes") || fail "the $c program exits $?: $out"
    grep -Eq "^ *$agent_pid +" <<<"$out" || fail "the $c program: no row of the agent: $out"
done
kill "$agent_pid"
wait "$agent_pid" || fail "rvagent did not stop cleanly: $(cat "$work/agent.log")"
agent_pid=""
[ -f "$state_dir/rvagent.db" ] || fail "rvagent kept no state in $state_dir"

echo "== purge"
apt_get purge "${packages[@]}" >/dev/null 2>"$work/apt.log" || fail "apt-get purge: $(cat "$work/apt.log")"
ours=no
for p in "${packages[@]}"; do ! installed "$p" || fail "$p is still known to dpkg after the purge"; done
named_paths >"$work/after"
left=$(comm -13 "$work/before" "$work/after")
[ -z "$left" ] || fail "left behind after the purge: $left"
left=$(while read -r path; do [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"; done <"$work/new")
[ -z "$left" ] || fail "left behind after the purge: $left"
echo "ok"
