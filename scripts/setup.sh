#!/usr/bin/env bash
# Installs the Debian packages that runview builds and tests with; only the missing ones.
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libzmq3-dev cppzmq-dev
          libsqlite3-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libedit-dev libre2-dev tmux procps
          iproute2 python3
          # the chassis tests' partitions (dropping traffic between supervisors and modules)
          nftables
          # packaging: sd_notify, man pages, the Debian packages and their checks
          libsystemd-dev systemd scdoc mandoc groff-base man-db bash-completion dpkg-dev file
          lintian git
          # the metrics endpoint (libmicrohttpd, crypt) and its tests: a real Prometheus and
          # promtool, certificates and an https client
          libmicrohttpd-dev libcrypt-dev prometheus openssl curl
          # events (the journal through libsystemd) and the tests' syslog collector;
          # show tech-support's archive
          rsyslog libarchive-dev
          # the lab chassis's network (tests/rig/chassis-net.sh): bridges and namespaces, loss
          # and partitions, and delayed links (this kernel has no netem)
          nftables vde2 vde-switch vde-wirefilter
          # fuzzing (scripts/fuzz.sh): clang with libFuzzer and the sanitizers' runtimes, and the
          # symbolizer of their reports
          clang-14 libclang-rt-14-dev llvm-14)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # Root (a fresh Debian machine has no sudo) installs directly; anyone else through sudo.
  SUDO=()
  [ "$(id -u)" -ne 0 ] && SUDO=(sudo)
  # Another apt-get (or unattended-upgrades on a fresh machine) may hold the package lock:
  # wait for it, up to 10 minutes, rather than fail at once.
  lock=(-o DPkg::Lock::Timeout=600)
  echo "setup.sh: installing ${missing[*]} (waiting for the package lock if another apt holds it)" >&2
  "${SUDO[@]}" apt-get "${lock[@]}" update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -qq "${missing[@]}"
fi
