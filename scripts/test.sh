#!/usr/bin/env bash
# Installs what is missing, builds, runs every test; then runs them again in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh

echo "== build (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLESYNC_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== build with sanitizers (build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBRINDLESYNC_SANITIZE=ON \
  -DBRINDLESYNC_BENCH=OFF -DBRINDLESYNC_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs")

# A short fuzzing of the parsers of outside input, about 10 s per target (clang build in
# build-fuzz/). BRINDLESYNC_TEST_FUZZ=0 leaves it out.
if [ "${BRINDLESYNC_TEST_FUZZ:-1}" = 1 ]; then
  echo "== quick fuzzing (build-fuzz/)"
  bash scripts/fuzz.sh all 10
fi
