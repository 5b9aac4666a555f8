#!/usr/bin/env bash
# Installs what is missing, builds, runs every test; then runs them all again in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and those that start threads or processes
# (CTest label `threads`) in one with ThreadSanitizer; ends with a short fuzzing of the parsers.
# Prints each phase's time as it ends, and all of them with the total at the end. Exits non-zero
# on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

# phase NAME COMMAND...: runs the command as one timed phase.
times=()
started=$SECONDS
phase() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  times+=("$(printf '%-44s %5d s' "$name" $((SECONDS - start)))")
  echo "== $name: $((SECONDS - start)) s"
}
report_times() {
  [ "${#times[@]}" -eq 0 ] && return
  echo "== phase times"
  printf '%s\n' "${times[@]}"
  printf '%-44s %5d s\n' "total" $((SECONDS - started))
}
trap report_times EXIT

phase "dependencies (scripts/deps.sh)" bash scripts/deps.sh
# shellcheck source=scripts/compiler_cache.sh
source scripts/compiler_cache.sh

# The test builds keep line tables only (-g1): enough for every stack a failure prints, and a
# quarter less compile time than full debug information on the two-core CI machine.
phase "build (build/)" bash -c "cmake -S . -B build $cache_flags -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' \
  -DBRINDLESYNC_WERROR=ON >/dev/null && cmake --build build -j $jobs"
phase "tests" bash -c "cd build && ctest --output-on-failure -j $jobs"
# What GCC does not check in the job's sources, with build/'s flags: Clang's thread-safety
# analysis and the names' style (.clang-tidy).
phase "clang checks: thread safety, names (src/)" bash scripts/clang_checks.sh build

phase "build with sanitizers (build-asan/)" bash -c "cmake -S . -B build-asan $cache_flags \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DBRINDLESYNC_SANITIZE=ON \
  -DBRINDLESYNC_BENCH=OFF -DBRINDLESYNC_WERROR=ON >/dev/null && cmake --build build-asan -j $jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The container tests run the image, not the sanitized binary, and the `files` tests check the
# package, the manifests and the metadata: once, in build/, is enough for both.
phase "tests under AddressSanitizer and UBSan" bash -c "cd build-asan && \
  ctest --output-on-failure -j $jobs -LE 'container|files'"

# ThreadSanitizer over the tests that start threads or processes (label `threads`): the job's two
# logins and two tasks per account, fleet mode's workers, the loggers, the shared connection pool
# and the sandbox (docs/reliability.md). The others run one thread: TSan has nothing to find
# there that the two builds above have not run. BRINDLESYNC_TEST_TSAN=0 leaves it out.
if [ "${BRINDLESYNC_TEST_TSAN:-1}" = 1 ]; then
  phase "build with ThreadSanitizer (build-tsan/)" bash -c "cmake -S . -B build-tsan $cache_flags \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG' \
    -DBRINDLESYNC_TSAN=ON -DBRINDLESYNC_BENCH=OFF \
    -DBRINDLESYNC_WERROR=ON >/dev/null && cmake --build build-tsan -j $jobs \
    --target threads_tests"
  export TSAN_OPTIONS="halt_on_error=1 report_thread_leaks=0 suppressions=$(pwd)/tests/tsan.supp"
  phase "tests under ThreadSanitizer (label threads)" bash -c "cd build-tsan && \
    ctest --output-on-failure -j $jobs -L threads -LE 'container|files'"
fi

# A short fuzzing of the parsers of outside input, about 15 s per target (clang build in
# build-fuzz/). BRINDLESYNC_TEST_FUZZ=0 leaves it out.
if [ "${BRINDLESYNC_TEST_FUZZ:-1}" = 1 ]; then
  phase "quick fuzzing (build-fuzz/)" bash scripts/fuzz.sh all 15
fi
