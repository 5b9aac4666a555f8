#!/usr/bin/env bash
# Clang's thread-safety analysis over the job's own sources (src/), with the flags of a build's
# compile_commands.json: data marked GUARDED_BY is touched only under its mutex, a function marked
# REQUIRES only called with it held. GCC, which builds the job, does not check the annotations;
# this pass does, with -fsyntax-only (no code is made), in a minute or two.
#   thread_safety.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
commands="$build/compile_commands.json"
[ -f "$commands" ] || { echo "thread-safety: no $commands (configure the build first)" >&2; exit 2; }
clang=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$clang" ] || { echo "thread-safety: clang++ not found (scripts/deps.sh installs clang-14)" >&2; exit 2; }

# One line per source of src/: the file, then the flags that decide what it means (defines,
# include folders, the standard); GCC's own options are left out.
python3 - "$commands" "$PWD/src/" >"$build/thread_safety.args" <<'PY'
import json, shlex, sys
entries, root = json.load(open(sys.argv[1])), sys.argv[2]
seen = set()
for e in entries:
    f = e["file"]
    if not f.startswith(root) or f in seen:
        continue
    seen.add(f)
    args = shlex.split(e["command"])
    keep, i = [], 0
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D"):
            keep += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(("-I", "-D", "-std=", "-isystem")) or a == "-pthread":
            keep.append(a)
        i += 1
    print(shlex.join([f] + keep))
PY

count=$(wc -l <"$build/thread_safety.args")
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2016 # expanded by the inner shell
xargs -P "$jobs" -L 1 sh -c '"$0" -fsyntax-only -Wthread-safety -Werror=thread-safety \
  -Wno-unknown-warning-option "$@"' "$clang" <"$build/thread_safety.args"
echo "thread-safety: $count sources of src/ checked, no finding"
