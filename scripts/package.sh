#!/usr/bin/env bash
# Builds the Debian package of brindlesync: a Release build installed under /usr, packed by
# CPack into build-package/brindlesync_<version>_<arch>.deb, then checked by unpacking it
# (fields, files, dependencies, and the packaged binary's --version and --help).
#
#   scripts/package.sh            # build and check
#   sudo apt install ./build-package/brindlesync_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-package
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh # dpkg-dev among them, for dpkg-shlibdeps

# Warnings do not fail a package build: GCC 12 gives false -Wrestrict and
# -Wdangling-pointer warnings at -O3 in the standard library and simdjson headers. The
# CI builds keep -Werror.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBRINDLESYNC_TESTS=OFF -DBRINDLESYNC_BENCH=OFF -DBRINDLESYNC_WERROR=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target brindlesync
rm -f "$build"/brindlesync_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$PWD")

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$(ls "$build"/brindlesync_"$version"_*.deb)
bash tests/packaging/check.sh deb-file "$deb" "$version"
echo "package: $deb"
