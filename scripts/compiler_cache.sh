#!/usr/bin/env bash
# Sourced by scripts/test.sh and scripts/fuzz.sh: a compiler cache (Debian's ccache) in a folder
# outside the clone, so that the next run of the test command on the same machine, in this clone
# or in a fresh one, compiles only what changed. Paths under the clone are hashed relative to it
# (CCACHE_BASEDIR), and the working directory is left out of the hash (CCACHE_NOHASHDIR), so two
# clones share their entries. Sets `cache_flags`, the CMake options that put ccache in front of
# the compilers (empty without ccache, or with BRINDLESYNC_CCACHE=0).
cache_flags=""
if [ "${BRINDLESYNC_CCACHE:-1}" = 1 ] && command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlesync/ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
  cache_flags="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
