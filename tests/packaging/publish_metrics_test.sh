#!/usr/bin/env bash
# publish-metrics, the root step of brindlesync@NAME.service that hands a run's metrics to
# node_exporter. It reads a file the sandboxed run controls and writes as root, so what it
# refuses matters as much as what it copies; and the label it adds is what keeps the
# instances' series apart.
#
#   publish_metrics_test.sh PATH_TO_PUBLISH_METRICS
set -euo pipefail

script=${1:?publish-metrics}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What a run writes, and what node_exporter must get for organisation acme.
cat >"$scratch/new" <<'PROM'
# HELP brindlesync_run_success 1 when the run went through, else 0.
# TYPE brindlesync_run_success gauge
brindlesync_run_success 1

brindlesync_agents_seen{} 42
brindlesync_last_run_writes{kind="asset",result="ok"} 3
brindlesync_last_run_requests{service="rmm",code="200"} 17 1709604000000
PROM
cat >"$scratch/new.acme" <<'PROM'
# HELP brindlesync_run_success 1 when the run went through, else 0.
# TYPE brindlesync_run_success gauge
brindlesync_run_success{org="acme",tenant="acme"} 1

brindlesync_agents_seen{org="acme",tenant="acme"} 42
brindlesync_last_run_writes{org="acme",tenant="acme",kind="asset",result="ok"} 3
brindlesync_last_run_requests{org="acme",tenant="acme",service="rmm",code="200"} 17 1709604000000
PROM
printf 'brindlesync_run_success 1\n' >"$scratch/one"
# An instance name may hold a backslash (systemd-escape) and, in principle, a quote.
printf 'brindlesync_run_success{org="a\\\\x2db\\"c",tenant="a\\\\x2db\\"c"} 1\n' >"$scratch/one.escaped"
# No name (brindlesync.service without METRICS_INSTANCE): the host's, as the job's default.
printf 'brindlesync_run_success{org="%s",tenant="%s"} 1\n' "$(uname -n)" "$(uname -n)" >"$scratch/one.host"
printf 'brindlesync_run_success{org="acme",tenant="acme"} 0\n' >"$scratch/old"
printf 'root:secret\n' >"$scratch/secret"

# Each case prepares $src (the run's file) and $textdir (node_exporter's directory); "old"
# stands for the target an earlier run published.
no_textfile_dir() { cp "$scratch/new" "$src"; rm -rf "$textdir"; }
no_metrics() { :; }
metrics() { cp "$scratch/new" "$src"; }
metrics_replace() { cp "$scratch/new" "$src"; cp "$scratch/old" "$dst"; }
escaped_name() { cp "$scratch/one" "$src"; }
unnamed() { cp "$scratch/one" "$src"; }
link_to_secret() { ln -s "$scratch/secret" "$src"; cp "$scratch/old" "$dst"; }
dangling_link() { ln -s "$scratch/nowhere" "$src"; }
directory() { mkdir "$src"; }
fifo() { mkfifo "$src"; }

# case | organisation | exit status | target afterwards: a file under $scratch, or - for none
cases=(
  'no_textfile_dir|acme|0|-'
  'no_metrics|acme|0|-'
  'metrics|acme|0|new.acme'
  'metrics_replace|acme|0|new.acme'
  'escaped_name|a\x2db"c|0|one.escaped'
  'unnamed||0|one.host'
  'link_to_secret|acme|1|old'
  'dangling_link|acme|1|-'
  'directory|acme|1|-'
  'fifo|acme|1|-'
)

for c in "${cases[@]}"; do
  IFS='|' read -r name org want_rc want <<<"$c"
  run=$scratch/$name
  mkdir -p "$run/state" "$run/textfile"
  src=$run/state/brindlesync.prom
  textdir=$run/textfile
  dst=$textdir/brindlesync-acme.prom
  "$name"

  rc=0
  sh "$script" "$src" "$dst" "$org" </dev/null 2>"$run/stderr" || rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "$name: exit status $rc, want $want_rc ($(cat "$run/stderr"))"
  if [ "$want" = - ]; then
    [ ! -e "$dst" ] || fail "$name: published $(cat "$dst")"
  elif [ ! -f "$dst" ] || [ -L "$dst" ]; then
    fail "$name: no regular target"
  else
    diff "$scratch/$want" "$dst" >&2 || fail "$name: the target is not $want"
    if [ "$want_rc" -eq 0 ]; then
      # node_exporter runs as another user: the copy must be readable by all, and no more.
      [ "$(stat -c %a "$dst")" = 644 ] || fail "$name: target mode $(stat -c %a "$dst")"
    fi
  fi
  if [ -d "$textdir" ] && ls "$textdir" | grep -v '^brindlesync-acme\.prom$' >&2; then
    fail "$name: temporary files left in the textfile directory"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "publish-metrics: $failures check(s) failed" >&2
  exit 1
fi
echo "publish-metrics: passed"
