#!/usr/bin/env bash
# Builds the Debian package of brindlesync: a Release build installed under /usr, packed by
# CPack into build-package/brindlesync_<version>_<arch>.deb, then checked by unpacking it
# (fields, files, dependencies, and the packaged binary's --version and --help) and by
# lintian, which must find no error or warning.
#
#   scripts/package.sh                                  # build and check
#   scripts/package.sh --maintainer "Name <address>"    # your Maintainer field
#   sudo apt install ./build-package/brindlesync_*.deb
#
# The maintainer is kept in the build directory's cache: later runs without --maintainer
# keep the last one given.
#
# Reproducible: every time in the package (its files', its archives') is SOURCE_DATE_EPOCH
# (default: the commit's time), and source paths are mapped to "." so that the binary does not
# depend on where the clone lives; the same commit and date on the same machine give the same
# bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

cache_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --maintainer)
      cache_args+=("-DBRINDLESYNC_PACKAGE_MAINTAINER=${2:?--maintainer needs \"Name <address>\"}")
      shift 2
      ;;
    *) echo "usage: $0 [--maintainer \"Name <address>\"]" >&2; exit 2 ;;
  esac
done

build=build-package
jobs=$(nproc 2>/dev/null || echo 2)
# CPack dates every file and archive member with it.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}

bash scripts/deps.sh # dpkg-dev among them, for dpkg-shlibdeps

# Warnings do not fail a package build: GCC 12 gives false -Wrestrict and
# -Wdangling-pointer warnings at -O3 in the standard library and simdjson headers. The
# CI builds keep -Werror.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBRINDLESYNC_TESTS=OFF -DBRINDLESYNC_BENCH=OFF -DBRINDLESYNC_WERROR=OFF \
  "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$PWD=." "${cache_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target brindlesync
rm -f "$build"/brindlesync_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$PWD")

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$(ls "$build"/brindlesync_"$version"_*.deb)
bash tests/packaging/check.sh deb-file "$deb" "$version"
bash tests/packaging/check.sh lintian-file "$deb" "$version"
echo "package: $deb"
echo "package: sha256 $(sha256sum "$deb" | cut -d' ' -f1) (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
