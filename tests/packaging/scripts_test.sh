#!/usr/bin/env bash
# Every script under scripts/ runs as the README and the guides call it (scripts/image.sh, not
# bash scripts/image.sh): each starts with a #! line and carries its run bit, both in git (what
# a clone gets) and in the work tree.
#   scripts_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?source directory}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cd "$source_dir"
found=0
for script in scripts/*; do
  [ -f "$script" ] || continue
  found=$((found + 1))
  head -c 2 "$script" | grep -q '^#!' || fail "$script does not start with #!"
  [ -x "$script" ] || fail "$script has no run bit in the work tree (chmod +x)"
done
[ "$found" -gt 0 ] || fail "no script found under scripts/"

# The mode git records is the one every clone gets, whatever this work tree says.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while read -r mode _ _ path; do
    [ "$mode" = 100755 ] ||
      fail "$path is recorded in git without its run bit (git update-index --chmod=+x $path)"
  done < <(git ls-files --stage -- scripts)
fi

[ "$failures" -eq 0 ] || exit 1
echo "scripts: $found scripts, each with its run bit"
