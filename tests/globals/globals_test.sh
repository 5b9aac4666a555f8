#!/usr/bin/env bash
# The writable globals of the job's code: every object the given archives and object files keep
# in a writable section (.data, .bss and their thread-local kin .tdata and .tbss, whatever the
# suffix, but .data.rel.ro, which is read-only once the program is loaded). Fails, naming it, on
# any that the allow-list does not match.
#
#   globals_test.sh ALLOW_LIST FILE...
#
# ALLOW_LIST holds one extended regular expression a line, matched against the whole demangled
# name; '#' starts a comment, blank lines are skipped.
set -euo pipefail

allow_list=$1
shift

# objdump -t: "ADDRESS FLAGS SECTION<TAB>SIZE [.hidden ]NAME"; section symbols bear their
# section's own name, file symbols sit in *ABS*.
writable() {
  objdump -tw "$@" 2>/dev/null | awk -F'\t' '
    NF < 2 { next }
    {
      n = split($1, head, " ")
      section = head[n]
      if (section !~ /^\.(data|bss|tdata|tbss)/ || section ~ /^\.data\.rel\.ro/) next
      rest = $2
      sub(/^[0-9a-f]+ /, "", rest)
      sub(/^\.hidden /, "", rest)
      if (rest == "" || rest ~ /^\./) next
      print rest
    }'
}

patterns=$(mktemp)
trap 'rm -f "$patterns"' EXIT
sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d' -e 's/^/^(/' -e 's/$/)$/' "$allow_list" \
  >"$patterns"

found=$(writable "$@" | c++filt | sort -u)
echo "writable globals of the job's code:"
printf '%s\n' "$found" | sed 's/^/  /'
unexpected=$(printf '%s\n' "$found" | grep -Ev -f "$patterns" || true)
if [ -n "$unexpected" ]; then
  echo "FAIL: writable globals not in $(basename "$allow_list") (make them values passed down," \
    "constexpr tables, or justify them there):" >&2
  printf '%s\n' "$unexpected" | sed 's/^/  /' >&2
  exit 1
fi
echo "every one is in the allow-list"
