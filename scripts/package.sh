#!/usr/bin/env bash
# Builds the Debian packages into build-deb/packages/ and tests them (tests/packaging/deb_test.sh:
# lintian; as root also install, run, purge): scripts/package.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-deb}
# Debian's compiler and linker flags (hardening included); run from the top, so that the paths in
# the binaries name the sources relative to it.
cd "$top"
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DRUNVIEW_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB >/dev/null)
bash "$top/tests/packaging/deb_test.sh" "$dir/packages" "$top"
