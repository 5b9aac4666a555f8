#!/usr/bin/env bash
# Fuzzes the parsers of what the remote services and the .env file send the job.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#
# Installs what is missing, builds the libFuzzer targets with clang 14 in build-fuzz/ (or in
# $BRINDLESYNC_FUZZ_BUILD), then runs TARGET (default: all of them, one after the other) for
# SECONDS each (default 60) on a scratch copy of its seed corpus in fuzz/corpus/<target>/, so
# that the repository's corpus does not grow. Exits non-zero when any target finds something:
# a crash, a sanitizer report, a broken property, a leak, an input taking more than 10 s, or
# more than 2 GB of memory. The inputs that did it are kept in build-fuzz/fuzz/findings/<target>/
# and the logs in build-fuzz/fuzz/logs/; replay one with build-fuzz/fuzz/fuzz_<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(envfile rmm_json query_answer salesforce_error soap_login rfc3339 postal_code
  oauth_token identity_url http_lines command_line api_usage describe)
target=${1:-all}
seconds=${2:-60}
build=${BRINDLESYNC_FUZZ_BUILD:-build-fuzz}
max_len=524288

if [ "$target" = all ]; then
  targets=("${all_targets[@]}")
elif [[ " ${all_targets[*]} " == *" $target "* ]]; then
  targets=("$target")
else
  echo "fuzz: unknown target '$target'; one of: all ${all_targets[*]}" >&2
  exit 2
fi
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

bash scripts/deps.sh
# shellcheck source=scripts/compiler_cache.sh
source scripts/compiler_cache.sh

echo "== fuzz build ($build/)"
if [ ! -f "$build/CMakeCache.txt" ]; then
  # shellcheck disable=SC2086 # cache_flags is a list of options
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" $cache_flags -DBRINDLESYNC_FUZZ=ON \
    -DBRINDLESYNC_TESTS=OFF -DBRINDLESYNC_BENCH=OFF -DBRINDLESYNC_WERROR=OFF >/dev/null
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/fuzz/logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  corpus="$scratch/$t"
  findings="$build/fuzz/findings/$t"
  log="$build/fuzz/logs/$t.log"
  cp -r "fuzz/corpus/$t" "$corpus"
  mkdir -p "$findings"
  echo "== fuzz $t for ${seconds}s"
  status=0
  # Real answers run to hundreds of KB: inputs up to 512 KiB, mutated at any length from the
  # start (-len_control=0) rather than grown slowly from small ones, so that the large seeds
  # are kept and mutated too.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -max_len="$max_len" -len_control=0 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d ' ' -f 2 || true)
  if [ "$status" -ne 0 ]; then
    echo "fuzz $t: FINDING (exit $status); input kept in $findings/, log in $log" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|property broken|.*runtime error)' "$log" | head -n 5 >&2 || true
    failed+=("$t")
  else
    echo "fuzz $t: ${runs:-?} executions, coverage ${cov:-?} edges, no finding"
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s), no finding"
