#!/usr/bin/env bash
# Installs what is missing, builds, runs every test; then runs them again in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and in one with ThreadSanitizer; ends with a
# short fuzzing of the parsers. Exits non-zero on any failure.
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
# The container tests run the image, not the sanitized binary: once, in build/, is enough.
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE container)

# ThreadSanitizer over the whole suite: the job's two logins and two tasks per account, the
# loggers and the shared connection pool (docs/reliability.md). BRINDLESYNC_TEST_TSAN=0 leaves
# it out.
if [ "${BRINDLESYNC_TEST_TSAN:-1}" = 1 ]; then
  echo "== build with ThreadSanitizer (build-tsan/)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLESYNC_TSAN=ON \
    -DBRINDLESYNC_BENCH=OFF -DBRINDLESYNC_WERROR=ON >/dev/null
  cmake --build build-tsan -j "$jobs"
  echo "== tests under ThreadSanitizer"
  export TSAN_OPTIONS="halt_on_error=1 report_thread_leaks=0 suppressions=$(pwd)/tests/tsan.supp"
  (cd build-tsan && ctest --output-on-failure -j "$jobs" -LE container)
fi

# A short fuzzing of the parsers of outside input, about 15 s per target (clang build in
# build-fuzz/). BRINDLESYNC_TEST_FUZZ=0 leaves it out.
if [ "${BRINDLESYNC_TEST_FUZZ:-1}" = 1 ]; then
  echo "== quick fuzzing (build-fuzz/)"
  bash scripts/fuzz.sh all 15
fi
