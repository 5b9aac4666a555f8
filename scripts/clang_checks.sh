#!/usr/bin/env bash
# Two checks of the job's own sources (src/) that GCC, which builds the job, does not make, in one
# clang-tidy pass with the flags of a build's compile_commands.json (nothing is compiled):
# - Clang's thread-safety analysis: data marked GUARDED_BY is touched only under its mutex, a
#   function marked REQUIRES only called with it held;
# - the names' style of .clang-tidy: types (classes, structs, enums, aliases) in PascalCase.
#   clang_checks.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] ||
  { echo "clang checks: no $build/compile_commands.json (configure the build first)" >&2; exit 2; }
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
[ -n "$tidy" ] || { echo "clang checks: clang-tidy not found (scripts/deps.sh installs it)" >&2; exit 2; }

python3 - "$build/compile_commands.json" "$PWD/src/" >"$build/clang_checks.files" <<'PY'
import json, sys
root = sys.argv[2]
print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1])) if e["file"].startswith(root)})))
PY

count=$(wc -l <"$build/clang_checks.files")
jobs=$(nproc 2>/dev/null || echo 2)
# GCC's own options (-Wno-restrict) are unknown to clang: not an error here.
xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet \
  --checks='-*,readability-identifier-naming,clang-diagnostic-thread-safety*' \
  --warnings-as-errors='readability-identifier-naming,clang-diagnostic-thread-safety*' \
  --extra-arg=-Wthread-safety --extra-arg=-Wno-unknown-warning-option \
  <"$build/clang_checks.files" 2>/dev/null
echo "clang checks: $count sources of src/, thread safety and names, no finding"
