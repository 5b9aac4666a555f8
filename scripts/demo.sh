#!/usr/bin/env bash
# Builds the job and shows its usage. (A whole run against local stand-ins comes with the sandbox.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target brindlesync >/dev/null
build/brindlesync --help
