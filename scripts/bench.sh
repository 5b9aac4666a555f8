#!/usr/bin/env bash
# Runs the end-to-end benchmark: the job against the sandbox over HTTPS with a fixed latency
# per answer, on a generated data set, and prints wall time against the latency floor, CPU time,
# peak memory and connections. Arguments go to bench/e2e/bench.py (try --help).
# BRINDLESYNC_BUILD_DIR chooses the build directory (default build/, RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BRINDLESYNC_BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac

bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLESYNC_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target brindlesync brindlesync-sandbox round_trip_bench replay_bench >/dev/null

exec python3 bench/e2e/bench.py --build "$build" "$@"
