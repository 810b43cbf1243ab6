#!/usr/bin/env bash
# systemd-analyze verify on rvagent.service as the build made it, with ExecStart pointing at the
# rvagent just built (verify checks the program exists) and the man pages of Documentation=
# where man finds them. Any warning fails the test.
#
# unit_verify_test.sh UNIT RVAGENT MAN_DIR
set -euo pipefail
unit=$1 agent=$2 man_dir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/rv-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT

sed -E "s|^ExecStart=[^ ]+|ExecStart=$agent|" "$unit" >"$work/rvagent.service"
grep -q "^ExecStart=$agent " "$work/rvagent.service" || { echo "FAIL: no ExecStart in $unit" >&2; exit 1; }
mkdir -p "$work/man/man5" "$work/man/man8"
cp "$man_dir/rvagent.8" "$work/man/man8/"
cp "$man_dir/rvagent.toml.5" "$work/man/man5/"

if ! out=$(MANPATH=$work/man systemd-analyze verify "$work/rvagent.service" 2>&1) || [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify:" >&2
    echo "$out" >&2
    exit 1
fi
# The folders it serves from and keeps its state in, and the readiness it signals.
for key in "Type=notify" "RuntimeDirectory=runview" "StateDirectory=runview"; do
    grep -qx "$key" "$unit" || { echo "FAIL: $unit has no $key" >&2; exit 1; }
done
echo "ok"
