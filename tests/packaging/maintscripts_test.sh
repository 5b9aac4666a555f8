#!/usr/bin/env bash
# The package's maintainer scripts, run as dpkg runs them through an install, an upgrade, a
# removal, a reinstall and a purge, against a scratch root ($DPKG_ROOT) with the real
# deb-systemd-helper. What matters is what the administrator sees: the timers they enabled
# survive an upgrade, are disabled by a removal and stay so on reinstall, and a purge
# forgets the package's state but not their settings.
#
#   maintscripts_test.sh PACKAGING_DEBIAN_DIR PACKAGING_SYSTEMD_DIR
#
# Exit status: 0 passed, 1 failed, 77 skipped (no deb-systemd-helper: not a Debian system).
set -euo pipefail

scripts=${1:?packaging/debian}
units=${2:?packaging/systemd}
command -v deb-systemd-helper >/dev/null || { echo "SKIP: no deb-systemd-helper"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# systemctl and deb-systemd-invoke act on the host's systemd: with $DPKG_ROOT set the
# scripts must leave it alone, so these stand-ins only record that they were called.
mkdir -p "$scratch/bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/host-calls"\n' "$tool" "$scratch" >"$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done

# run SCRIPT ARGS...: one maintainer script, with the environment dpkg gives it.
run() {
  local script=$1
  shift
  PATH=$scratch/bin:$PATH DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=brindlesync \
    DPKG_MAINTSCRIPT_NAME=$script sh -e "$scripts/$script" "$@" ||
    fail "$script $* exits $?"
}

# What dpkg itself does between the scripts: unpack and delete the package's files.
unpack() {
  mkdir -p "$root/usr/lib/systemd/system"
  cp "$units/brindlesync.timer" "$units/brindlesync@.timer" "$root/usr/lib/systemd/system/"
}
delete_files() {
  rm -f "$root"/usr/lib/systemd/system/brindlesync*
}

wants=$root/etc/systemd/system/timers.target.wants
# enable_as_admin: what `systemctl enable brindlesync.timer brindlesync@acme.timer` links,
# plus an instance of the administrator's own copy of the template in /etc.
enable_as_admin() {
  mkdir -p "$wants"
  ln -sfn /usr/lib/systemd/system/brindlesync.timer "$wants/brindlesync.timer"
  ln -sfn /usr/lib/systemd/system/brindlesync@.timer "$wants/brindlesync@acme.timer"
  ln -sfn /etc/systemd/system/brindlesync@.timer "$wants/brindlesync@own.timer"
}

# expect_links STEP STATE...: for brindlesync.timer, brindlesync@acme.timer and
# brindlesync@own.timer in turn, whether the link enabling it is there (on) or not (off).
expect_links() {
  local step=$1 name state
  shift
  for name in brindlesync.timer brindlesync@acme.timer brindlesync@own.timer; do
    state=off
    [ -L "$wants/$name" ] && state=on
    [ "$state" = "$1" ] || fail "after $step, $name is $state, not $1"
    shift
  done
}

# Install. Without root the settings directory cannot be made root's: it is made here and
# only its presence is checked.
[ "$(id -u)" -eq 0 ] || install -d -m 0700 "$root/etc/brindlesync"
unpack
run postinst configure
[ -d "$root/etc/brindlesync" ] || fail "install: no /etc/brindlesync"
if [ "$(id -u)" -eq 0 ]; then
  [ "$(stat -c %a:%U "$root/etc/brindlesync")" = 700:root ] ||
    fail "install: /etc/brindlesync is $(stat -c %a:%U "$root/etc/brindlesync"), not 700:root"
fi
expect_links install off off off
echo 'RMM_URL=https://rmm.example' >"$root/etc/brindlesync/brindlesync.env"

# Upgrade with the timers enabled: they stay enabled.
enable_as_admin
run prerm upgrade 0.1.0
unpack
run postrm upgrade 0.1.0
run postinst configure 0.1.0
expect_links upgrade on on on

# Removal disables them, but for the instance of the administrator's own template.
run prerm remove
delete_files
run postrm remove
expect_links removal off off on

# A reinstall does not resume the runs.
unpack
run postinst configure 0.1.0
expect_links reinstall off off on

# Purge, with the timers enabled again and metrics left by an instance.
enable_as_admin
mkdir -p "$root/var/lib/private/brindlesync/acme" "$root/var/lib/prometheus/node-exporter"
ln -sfn private/brindlesync "$root/var/lib/brindlesync"
mkdir -p "$root/var/lib/private/brindlesync/single"
touch "$root/var/lib/private/brindlesync/acme/brindlesync.prom" \
  "$root/var/lib/private/brindlesync/single/brindlesync.prom" \
  "$root/var/lib/prometheus/node-exporter/brindlesync-acme.prom" \
  "$root/var/lib/prometheus/node-exporter/brindlesync.prom" \
  "$root/var/lib/prometheus/node-exporter/node.prom"
run prerm remove
delete_files
run postrm remove
run postrm purge
expect_links purge off off on
[ ! -e "$root/var/lib/brindlesync" ] && [ ! -L "$root/var/lib/brindlesync" ] ||
  fail "purge: /var/lib/brindlesync is left"
[ ! -e "$root/var/lib/private/brindlesync" ] || fail "purge: the instances' metrics are left"
[ ! -e "$root/var/lib/prometheus/node-exporter/brindlesync-acme.prom" ] &&
  [ ! -e "$root/var/lib/prometheus/node-exporter/brindlesync.prom" ] ||
  fail "purge: the published metrics are left"
[ -e "$root/var/lib/prometheus/node-exporter/node.prom" ] ||
  fail "purge: another exporter's file is gone"
[ -f "$root/etc/brindlesync/brindlesync.env" ] || fail "purge: the settings file is gone"
ls "$root"/var/lib/systemd/deb-systemd-helper-enabled/*brindlesync* >/dev/null 2>&1 &&
  fail "purge: deb-systemd-helper still has state for the package"

if [ -s "$scratch/host-calls" ]; then
  fail "with DPKG_ROOT set, the scripts called the host's systemd: $(cat "$scratch/host-calls")"
fi

if [ "$failures" -ne 0 ]; then
  echo "maintscripts: $failures check(s) failed" >&2
  exit 1
fi
echo "maintscripts: passed"
