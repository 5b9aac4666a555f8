#!/usr/bin/env bash
# Checks what `cmake --install` and the Debian package put in place.
#
#   check.sh install  BUILD_DIR VERSION   install into a scratch prefix; files and their text
#   check.sh systemd  BUILD_DIR VERSION   systemd-analyze on the installed units (the
#                                         templates through an instance, brindlesync@acme)
#   check.sh deb      BUILD_DIR VERSION   build the .deb with cpack, twice: the same bytes, every
#                                         file time SOURCE_DATE_EPOCH; then check it
#   check.sh deb-file DEB_FILE  VERSION   check an existing .deb (used by scripts/package.sh)
#   check.sh lintian  BUILD_DIR VERSION   build the .deb with cpack; lintian finds no error
#                                         or warning in it
#   check.sh lintian-file DEB_FILE VERSION  the same for an existing .deb
#   check.sh rules    TEST_FILE VERSION   promtool: the example alerting rules load, and pass
#                                         the rule unit tests in TEST_FILE; the example
#                                         configuration loads and scrapes the Pushgateway with
#                                         honor_labels; every runbook_url names a section of
#                                         docs/operations.md
#
# Exit status: 0 passed, 1 failed, 77 skipped (a tool it needs is missing).
set -euo pipefail

mode=${1:?mode}
target=${2:?build dir or .deb}
version=${3:?version}

# Every setting the job reads; each must be documented in the man page and the example.
settings=(LOG_LEVEL SALESFORCE_USER SALESFORCE_PWD SALESFORCE_SECURITY_TOKEN
  SALESFORCE_CLIENT_ID SALESFORCE_LOGIN_URL SALESFORCE_AUTH SALESFORCE_CLIENT_SECRET
  SALESFORCE_JWT_KEY_FILE SALESFORCE_JWT_AUDIENCE RMM_USERNAME RMM_PASSWORD RMM_URL TEAMS_URL
  TEAMS_FORMAT SYNC_CONCURRENCY SALESFORCE_BATCH_SIZE MAX_ANSWER_MB METRICS_FILE
  METRICS_PUSHGATEWAY_URL METRICS_INSTANCE RUN_INTERVAL REPORT_NAME TEAMS_REPORT
  SALESFORCE_API_RESERVE PROGRESS_BAR
  RETIRE_MISSING_ASSETS DISABLE_DEPARTED_USERS DEPARTURE_MAX_PERCENT
  https_proxy no_proxy SSL_CERT_FILE SSL_CERT_DIR)
# Those that hold a credential: the example offers them as files only (NAME_FILE), and the units
# load them as credentials.
secrets=(RMM_PASSWORD SALESFORCE_PWD SALESFORCE_SECURITY_TOKEN SALESFORCE_CLIENT_SECRET TEAMS_URL
  METRICS_PUSHGATEWAY_URL)

is_secret() {
  local s
  for s in "${secrets[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*"
  exit 77
}
need_file() {
  [ -f "$1" ] || fail "missing $1"
}

# install_into PREFIX: a source install of the build into PREFIX.
install_into() {
  cmake --install "$target" --prefix "$1" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
}

# sandbox UNIT: the unit's sandboxing directives, from its "# Sandbox." comment on,
# comments left out.
sandbox() {
  sed -n '/^# Sandbox\./,$p' "$1" | grep -v '^#'
}

# check_template UNITDIR PREFIX: the template units of an installation with PREFIX. Their
# run is the single-organisation run with the organisation's own settings, directories and
# metrics, under the same sandbox.
check_template() {
  local unitdir=$1 prefix=$2 service=$1/brindlesync@.service
  grep -qx "ExecStart=$prefix/bin/brindlesync" "$service" ||
    fail "the template's ExecStart does not name $prefix/bin/brindlesync"
  grep -qxF "EnvironmentFile=/etc/brindlesync/%i.env" "$service" ||
    fail "the template does not read /etc/brindlesync/<instance>.env"
  grep -qxF "Environment=METRICS_FILE=%S/brindlesync/%i/brindlesync.prom" "$service" ||
    fail "the template does not point METRICS_FILE into its state directory"
  grep -qxF "ExecStopPost=+$prefix/lib/brindlesync/publish-metrics %S/brindlesync/%i/brindlesync.prom /var/lib/prometheus/node-exporter/brindlesync-%i.prom %i" "$service" ||
    fail "the template does not publish its metrics for node_exporter"
  grep -qx "LimitCORE=0" "$service" || fail "the template allows core dumps (no LimitCORE=0)"
  if grep -n '@[A-Z_]*@' "$service" "$unitdir/brindlesync@.timer" >&2; then
    fail "placeholders left in the template units"
  fi
  grep -qxF "Unit=brindlesync@%i.service" "$unitdir/brindlesync@.timer" ||
    fail "the template timer does not start its own instance"
  if ! diff <(sandbox "$unitdir/brindlesync.service") <(sandbox "$service") >&2; then
    fail "the template's sandbox differs from brindlesync.service's"
  fi
  [ -n "$(sandbox "$service")" ] || fail "the template has no sandbox"
  # The same schedule: only the unit it starts differs.
  diff <(grep -v -e '^#' -e '^Description=' -e '^Unit=' "$unitdir/brindlesync.timer") \
    <(grep -v -e '^#' -e '^Description=' -e '^Unit=' "$unitdir/brindlesync@.timer") >&2 ||
    fail "the template timer's schedule differs from brindlesync.timer's"
}

# check_credentials UNIT DIR: the unit hands every secret to the job as a credential read from
# DIR, and passes none through its environment.
check_credentials() {
  local unit=$1 dir=$2 s
  for s in "${secrets[@]}"; do
    grep -qxF "LoadCredential=$s:$dir/$s" "$unit" ||
      fail "$(basename "$unit") does not load $s from $dir"
    grep -qE "^(Environment|PassEnvironment|UnsetEnvironment)=.*\b${s}(_FILE)?\b" "$unit" &&
      fail "$(basename "$unit") names $s in its environment"
  done
  return 0
}

# check_texts ROOT PREFIX: the installed files under ROOT, for an installation whose
# prefix, as the units and the man page name it, is PREFIX.
check_texts() {
  local root=$1 prefix=$2
  local unitdir=$root$prefix/lib/systemd/system
  local example=$root$prefix/share/doc/brindlesync/brindlesync.env.example
  local manpage=$root$prefix/share/man/man1/brindlesync.1.gz
  [ -x "$root$prefix/bin/brindlesync" ] || fail "no executable $prefix/bin/brindlesync"
  for f in "$unitdir/brindlesync.service" "$unitdir/brindlesync.timer" "$example" \
    "$manpage" "$root$prefix/share/doc/brindlesync/operations.md"; do
    need_file "$f"
  done
  for f in "$unitdir/brindlesync@.service" "$unitdir/brindlesync@.timer" \
    "$root$prefix/share/doc/brindlesync/brindlesync.rules.yml" \
    "$root$prefix/share/doc/brindlesync/prometheus.yml" \
    "$root$prefix/share/doc/brindlesync/copyright" "$root$prefix/share/doc/brindlesync/changelog.gz"; do
    need_file "$f"
  done
  [ -x "$root$prefix/lib/brindlesync/publish-metrics" ] ||
    fail "no executable $prefix/lib/brindlesync/publish-metrics"
  [ -x "$root$prefix/lib/brindlesync/render-rules" ] ||
    fail "no executable $prefix/lib/brindlesync/render-rules"
  [ "$failures" -eq 0 ] || return 0
  # render-rules finds the installed rules by itself.
  "$root$prefix/lib/brindlesync/render-rules" https://wiki.example.com/brindlesync >"$scratch/rendered.yml" &&
    grep -q 'runbook_url: "https://wiki.example.com/brindlesync#' "$scratch/rendered.yml" ||
    fail "render-rules does not render the installed rules"
  [ "$failures" -eq 0 ] || return 0

  grep -qx "ExecStart=$prefix/bin/brindlesync" "$unitdir/brindlesync.service" ||
    fail "ExecStart does not name $prefix/bin/brindlesync"
  grep -qx "EnvironmentFile=/etc/brindlesync/brindlesync.env" "$unitdir/brindlesync.service" ||
    fail "the service does not read /etc/brindlesync/brindlesync.env"
  grep -qx "LimitCORE=0" "$unitdir/brindlesync.service" ||
    fail "the service allows core dumps (no LimitCORE=0)"
  local unit
  for unit in brindlesync.service brindlesync@.service; do
    grep -qx "Environment=PROGRESS_BAR=auto" "$unitdir/$unit" ||
      fail "$unit draws progress bars into the journal (no Environment=PROGRESS_BAR=auto)"
    # The job's stop (20 s, then the metrics and their push) with the time other runtimes give.
    grep -qx "TimeoutStopSec=45s" "$unitdir/$unit" || fail "$unit: TimeoutStopSec is not 45s"
    grep -q "^# OnFailure=brindlesync-failure@%n.service" "$unitdir/$unit" ||
      fail "$unit shows no OnFailure= example"
  done
  need_file "$root$prefix/share/doc/brindlesync/examples/brindlesync-failure@.service"
  # The single organisation publishes its metrics as the template does.
  grep -qxF "Environment=METRICS_FILE=%S/brindlesync/single/brindlesync.prom" "$unitdir/brindlesync.service" ||
    fail "brindlesync.service does not point METRICS_FILE into its state directory"
  grep -qxF "ExecStopPost=+$prefix/lib/brindlesync/publish-metrics %S/brindlesync/single/brindlesync.prom /var/lib/prometheus/node-exporter/brindlesync.prom \${METRICS_INSTANCE}" "$unitdir/brindlesync.service" ||
    fail "brindlesync.service does not publish its metrics for node_exporter"
  if grep -n '@[A-Z_]*@' "$unitdir"/brindlesync.* >&2 || zcat "$manpage" | grep -n '@[A-Z_]*@' >&2; then
    fail "placeholders left in the units or the man page"
  fi

  # The example documents every setting and sets none (a copy must not run on made-up
  # values), and once uncommented it reads back through a POSIX shell as written.
  if grep -nE '^[[:space:]]*[A-Za-z_]+=' "$example" >&2; then
    fail "the example sets a variable"
  fi
  sed -E 's/^#([A-Za-z_]+=)/\1/' "$example" >"$scratch/example.env"
  local name
  for s in "${settings[@]}"; do
    name=$s
    if is_secret "$s"; then
      name=${s}_FILE
      grep -q "^#$s=" "$example" && fail "the example offers $s in the environment, not as a file"
    fi
    grep -q "^#$name=" "$example" || fail "the example lacks #$name="
    zcat "$manpage" | grep -q "^\.[BI]R\? .*\b$s\b" || fail "the man page does not list $s"
    env -i sh -c "set -a; . '$scratch/example.env'; [ -n \"\${$name}\" ]" ||
      fail "$name does not read back from the uncommented example"
  done
  # The settings an operator of many tenants wants, in a section of their own, one comment line
  # each: the line before each setting is a comment, the one before that no comment.
  awk '/^# --- Many tenants/ {s = 1; next} s && /^# ---/ {s = 0} s' "$example" >"$scratch/tenants"
  for s in SYNC_CONCURRENCY SALESFORCE_BATCH_SIZE PROGRESS_BAR RUN_INTERVAL REPORT_NAME TEAMS_REPORT; do
    awk -v name="#$s=" 'index($0, name) == 1 { found = 1; ok = NR > 2 && prev ~ /^# [^-]/ && (before !~ /^# / || NR == 3) }
      { before = prev; prev = $0 } END { exit !(found && ok) }' "$scratch/tenants" ||
      fail "the example's section for many tenants lacks #$s= with one comment line"
  done
  env -i sh -c ". '$scratch/example.env'; [ \"\$SALESFORCE_PWD_FILE\" = /run/secrets/SALESFORCE_PWD ]" ||
    fail "a quoted value does not read back unchanged"
  check_credentials "$unitdir/brindlesync.service" /etc/brindlesync/credentials
  check_credentials "$unitdir/brindlesync@.service" /etc/brindlesync/%i.credentials

  if command -v man >/dev/null; then
    local warnings
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >"$scratch/man.txt") || true
    [ -z "$warnings" ] || fail "man page warnings: $warnings"
    grep -q "EXIT STATUS" "$scratch/man.txt" || fail "the man page does not render"
  fi

  # The changelog's latest entry is this version: a release bumps both.
  local logged
  logged=$(zcat "$root$prefix/share/doc/brindlesync/changelog.gz" |
    sed -n '1s/^brindlesync (\([^)]*\)).*/\1/p')
  [ "$logged" = "$version" ] ||
    fail "the changelog's latest entry is '$logged', not $version (packaging/debian/changelog)"

  check_template "$unitdir" "$prefix"
}

check_install() {
  local prefix=$scratch/usr
  install_into "$prefix"
  check_texts "" "$prefix"
  cmp -s "$prefix/bin/brindlesync" "$target/brindlesync" ||
    fail "the installed binary is not the build's"
}

check_systemd() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  local prefix=$scratch/usr out
  install_into "$prefix"
  cd "$prefix/lib/systemd/system"
  # verify exits 0 on settings it ignores, so any message counts as a failure. MANPATH lets
  # it find the man page named by Documentation=.
  out=$(MANPATH=$prefix/share/man systemd-analyze verify ./brindlesync.service ./brindlesync.timer 2>&1) ||
    fail "systemd-analyze verify failed"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  # A template cannot be verified as such: verify an instance of each, named as systemd
  # would find it, beside the templates it resolves to.
  ln -s brindlesync@.service brindlesync@acme.service
  ln -s brindlesync@.timer brindlesync@acme.timer
  out=$(MANPATH=$prefix/share/man systemd-analyze verify ./brindlesync@acme.service ./brindlesync@acme.timer 2>&1) ||
    fail "systemd-analyze verify failed on the template instances"
  [ -z "$out" ] || fail "systemd-analyze verify (template instances): $out"
  # The example notification unit, started by OnFailure= of a drop-in as its instance.
  mkdir -p "$scratch/onfailure/brindlesync.service.d"
  cp ./brindlesync.service ./brindlesync.timer "$prefix/share/doc/brindlesync/examples/brindlesync-failure@.service" "$scratch/onfailure/"
  ln -s brindlesync-failure@.service "$scratch/onfailure/brindlesync-failure@brindlesync.service.service"
  printf '[Unit]\nOnFailure=brindlesync-failure@%%n.service\n' >"$scratch/onfailure/brindlesync.service.d/on-failure.conf"
  out=$(cd "$scratch/onfailure" && MANPATH=$prefix/share/man systemd-analyze verify ./brindlesync.service \
    ./brindlesync-failure@brindlesync.service.service 2>&1) || fail "systemd-analyze verify failed on the OnFailure= example"
  [ -z "$out" ] || fail "systemd-analyze verify (OnFailure= example): $out"
  # The staleness alerts know the schedule: each service's RUN_INTERVAL is its timer's interval.
  local timer calendar elapses interval run_interval
  for unit in brindlesync brindlesync@; do
    calendar=$(sed -n 's/^OnCalendar=//p' "./$unit.timer")
    mapfile -t elapses < <(systemd-analyze calendar --iterations=2 "$calendar" |
      sed -n 's/^ *\(Next elapse\|Iter\. #2\): //p')
    interval=$(($(date -d "${elapses[1]}" +%s) - $(date -d "${elapses[0]}" +%s)))
    run_interval=$(sed -n 's/^Environment=RUN_INTERVAL=//p' "./$unit.service")
    [ -n "$run_interval" ] &&
      [ "$(systemd-analyze timespan "$run_interval" | sed -n 's/^ *μs: //p')" = "${interval}000000" ] ||
      fail "$unit.service: RUN_INTERVAL '$run_interval' is not its timer's interval ($interval s)"
  done
  # Exposure 2.0 at most (the units score 1.2): loosening the sandbox must be a decision.
  local unit
  for unit in brindlesync.service brindlesync@acme.service; do
    systemd-analyze security --offline=true --threshold=20 "./$unit" >"$scratch/security.txt" 2>&1 ||
      { cat "$scratch/security.txt" >&2; fail "$unit: the sandbox is weaker than allowed"; }
  done
}

# check_deb DEB: fields, files, maintainer scripts and the packaged binary.
check_deb() {
  local deb=$1 field depends arch
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
  depends=$(dpkg-deb -f "$deb" Depends)
  arch=$(dpkg --print-architecture)
  [ "$(dpkg-deb -f "$deb" Package)" = brindlesync ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch"
  for field in Maintainer Description; do
    [ -n "$(dpkg-deb -f "$deb" $field)" ] || fail "no $field"
  done
  # The package names of Depends, one a line, alternatives and versions dropped.
  tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' >"$scratch/depends"
  grep -qxF ca-certificates "$scratch/depends" || fail "Depends lacks ca-certificates"

  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/contents"
  if grep -E '^/(usr/local|etc|opt|home)/' "$scratch/contents" >&2; then
    fail "files outside /usr"
  fi
  dpkg-deb -x "$deb" "$scratch/root"
  dpkg-deb -e "$deb" "$scratch/control"
  check_texts "$scratch/root" /usr
  for s in postinst prerm postrm; do
    [ -x "$scratch/control/$s" ] && sh -n "$scratch/control/$s" || fail "maintainer script $s"
  done

  # Every library the binary links directly (its NEEDED entries; their own dependencies
  # are their packages' business) must come from a package the .deb depends on.
  local bin=$scratch/root/usr/bin/brindlesync lib path owner
  readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' >"$scratch/needed"
  [ -s "$scratch/needed" ] || fail "no NEEDED entries read from the binary"
  while read -r lib path; do
    grep -qxF "$lib" "$scratch/needed" || continue
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
      dpkg -S "${path#/usr}" 2>/dev/null || true)
    owner=${owner%%:*}
    owner=${owner%%,*}
    if [ -z "$owner" ]; then
      fail "no Debian package owns $path ($lib)"
    elif ! grep -qxF "$owner" "$scratch/depends"; then
      fail "Depends lacks $owner (for $lib): $depends"
    fi
  done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')

  # The packaged binary runs and answers the two informational options.
  local out rc
  out=$("$bin" --version 2>&1) || fail "--version exits $?"
  grep -qF "$version" <<<"$out" || fail "--version does not print $version: $out"
  out=$("$bin" --help 2>&1) || fail "--help exits $?"
  [ -n "$out" ] || fail "--help prints nothing"
  rc=0
  "$bin" --no-such-option >/dev/null 2>&1 </dev/null || rc=$?
  [ "$rc" -eq 2 ] || fail "an unknown option exits $rc, not 2"
}

# build_deb [DIR]: makes the .deb of the build in $target with cpack, into $scratch/DIR (out).
build_deb() {
  local out=$scratch/${1:-out}
  command -v cpack >/dev/null && command -v dpkg-deb >/dev/null ||
    skip "cpack or dpkg-deb is not installed"
  (cd "$target" && cpack -G DEB --config CPackConfig.cmake -B "$out") \
    >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
}

# check_reproducible EPOCH DEB OTHER_DEB: two packages of the same build with the same
# SOURCE_DATE_EPOCH are the same bytes, and every time in them is that date: the ar members',
# and every file's of the control and data archives.
check_reproducible() {
  local epoch=$1 deb=$2 other=$3 member stamp
  cmp -s "$deb" "$other" || fail "two packages of the same build with the same SOURCE_DATE_EPOCH differ"
  mkdir -p "$scratch/ar"
  (cd "$scratch/ar" && ar xo "$deb") # o: the members keep their dates
  stamp=$(TZ=UTC date -d "@$epoch" '+%F %T')
  for member in "$scratch"/ar/*; do
    [ "$(stat -c %Y "$member")" = "$epoch" ] ||
      fail "the package's member $(basename "$member") is not dated SOURCE_DATE_EPOCH ($stamp)"
  done
  for member in "$scratch"/ar/control.tar.* "$scratch"/ar/data.tar.*; do
    if TZ=UTC tar --full-time -tvf "$member" |
      awk -v d="$stamp" '$4 " " $5 != d { print; bad = 1 } END { exit !bad }' >&2; then
      fail "files of $(basename "$member") are not dated SOURCE_DATE_EPOCH ($stamp)"
    fi
  done
}

# check_lintian DEB: Debian's own checks, informational tags aside, except the hardening ones
# (hardening-no-bindnow, hardening-no-fortify-functions, ...): the build takes Debian's hardening
# flags. Overrides, if any, are shipped in the package (/usr/share/lintian/overrides/brindlesync),
# each with its reason.
check_lintian() {
  command -v lintian >/dev/null || skip "lintian is not installed"
  local report
  report=$(lintian --fail-on error,warning --display-info --tag-display-limit 0 "$1" 2>&1) ||
    fail "lintian: $1"
  [ -z "$report" ] || printf '%s\n' "$report" >&2
  # Only a build with the hardening flags can be held to it (the sanitizer builds go without).
  if [ "${BRINDLESYNC_HARDENED:-1}" = 1 ] && grep -q ' hardening-' <<<"$report"; then
    fail "lintian: hardening tags in $1"
  fi
}

# The Markdown anchor of a heading, as the guide's links use it: lower case, punctuation dropped,
# blanks made hyphens.
anchor() {
  tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# check_prometheus_config SOURCE_DIR: the example configuration loads with its rules, keeps the
# pushed labels, and each alert's runbook_url leads to a section of the operations guide.
check_prometheus_config() {
  local source_dir=$1 config=$1/packaging/prometheus/prometheus.yml url
  promtool check config "$config" >"$scratch/config.log" 2>&1 ||
    { cat "$scratch/config.log" >&2; fail "promtool check config"; }
  awk '/job_name: pushgateway/ {p = 1} p && /honor_labels: true/ {found = 1} END {exit !found}' \
    "$config" || fail "the example scrapes the Pushgateway without honor_labels: true"
  sed -n 's/^#\{1,6\} //p' "$source_dir/docs/operations.md" | anchor >"$scratch/anchors"
  local alerts urls
  alerts=$(grep -c '^ *- alert:' "$source_dir/packaging/prometheus/brindlesync.rules.yml")
  urls=$(grep -c '^ *runbook_url: "file:///usr/share/doc/brindlesync/operations.md#' \
    "$source_dir/packaging/prometheus/brindlesync.rules.yml")
  [ "$alerts" -eq "$urls" ] || fail "$alerts alerts but $urls runbook_url into operations.md"
  while read -r url; do
    grep -qxF "${url#*#}" "$scratch/anchors" || fail "runbook_url $url: no such section"
  done < <(sed -n 's/^ *runbook_url: "\(.*\)"$/\1/p' \
    "$source_dir/packaging/prometheus/brindlesync.rules.yml")
}

# check_render_rules SOURCE_DIR: render-rules puts every runbook_url on the operator's base, each
# with its section, in rules that still load; the file's own links stay the installed guide's,
# which open offline; a base it cannot put in a link is refused.
check_render_rules() {
  local source_dir=$1 rules=$1/packaging/prometheus/brindlesync.rules.yml
  local render=$1/packaging/prometheus/render-rules base=https://wiki.example.com/ops/brindlesync/operations.md
  "$render" "$base" "$rules" >"$scratch/rendered.rules.yml" || fail "render-rules failed"
  promtool check rules "$scratch/rendered.rules.yml" >/dev/null || fail "the rendered rules do not load"
  diff <(sed -n 's/^ *runbook_url: "file:\/\/\/usr\/share\/doc\/brindlesync\/operations.md#\(.*\)"$/\1/p' "$rules") \
    <(sed -n "s|^ *runbook_url: \"$base#\\(.*\\)\"\$|\\1|p" "$scratch/rendered.rules.yml") >&2 ||
    fail "the rendered runbook_url are not the file's sections on $base"
  diff <(grep -v runbook_url "$rules") <(grep -v runbook_url "$scratch/rendered.rules.yml") >&2 ||
    fail "render-rules changed more than the runbook_url"
  local bad
  for bad in "" "ftp://host/x" "https://wiki/a b" 'https://wiki/"x' "https://wiki/x#y" 'https://wiki/\x'; do
    "$render" "$bad" "$rules" >/dev/null 2>&1 && fail "render-rules takes the base '$bad'"
  done
  return 0
}

case $mode in
  install) check_install ;;
  systemd) check_systemd ;;
  deb)
    # A fixed date: the same for both packages, and not today's.
    export SOURCE_DATE_EPOCH=1700000000
    build_deb out && build_deb again
    check_reproducible "$SOURCE_DATE_EPOCH" "$(ls "$scratch"/out/*.deb)" "$(ls "$scratch"/again/*.deb)"
    check_deb "$(ls "$scratch"/out/*.deb)"
    ;;
  deb-file) check_deb "$target" ;;
  lintian)
    command -v lintian >/dev/null || skip "lintian is not installed"
    build_deb && check_lintian "$(ls "$scratch"/out/*.deb)"
    ;;
  lintian-file) check_lintian "$target" ;;
  rules)
    command -v promtool >/dev/null || skip "promtool (package prometheus) is not installed"
    source_dir=$(dirname "$target")/../..
    promtool check rules "$source_dir"/packaging/prometheus/*.rules.yml ||
      fail "promtool check rules"
    promtool test rules "$target" || fail "promtool test rules"
    check_prometheus_config "$source_dir"
    check_render_rules "$source_dir"
    ;;
  *) echo "unknown mode $mode" >&2; exit 1 ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$mode: $failures check(s) failed" >&2
  exit 1
fi
echo "$mode: passed"
