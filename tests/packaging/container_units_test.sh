#!/usr/bin/env bash
# The container units of deploy/podman: the podman template (brindlesync-container@.service and
# its timer) and the Quadlet example (brindlesync-acme.container and .volume). systemd-analyze
# verify takes them (the Quadlet file as the service its generator makes of it: this host's
# podman may have no Quadlet), and each bounds a run as the host units do, below the timer's
# interval, and stops it with the job's own grace: a oneshot service being started never runs
# ExecStop=, so the stop is SIGTERM to podman, handed to the job, with time to end.
#   container_units_test.sh SOURCE_DIR
# Exit status: 0 passed, 1 failed, 77 skipped (no systemd-analyze or podman).
set -euo pipefail
source_dir=${1:?source directory}
units=$source_dir/deploy/podman
for tool in systemd-analyze python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
# verify checks that ExecStart='s program exists.
[ -x /usr/bin/podman ] || { echo "skipped: podman is not installed"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The job stops within 20 s of the signal, then writes and pushes its metrics (10 s at most).
job_stop_s=30

# value FILE KEY: the unit file's last value of KEY ("" if none).
value() { sed -n "s/^$2=//p" "$1" | tail -n1; }
# seconds TIMESPAN: a systemd time span in whole seconds.
seconds() {
  local us
  us=$(systemd-analyze timespan "$1" 2>/dev/null | sed -n 's/^ *μs: //p')
  [ -n "$us" ] && echo $((us / 1000000)) || echo -1
}
# command_line FILE: the unit's ExecStart= with its continuation lines joined.
command_line() {
  sed -n '/^ExecStart=/,/[^\\]$/p' "$1" | sed 's/\\$//' | tr '\n' ' '
}

# --- The podman template and its timer -------------------------------------------------------
cp "$units/brindlesync-container@.service" "$units/brindlesync-container@.timer" "$scratch/"
ln -s brindlesync-container@.service "$scratch/brindlesync-container@acme.service"
ln -s brindlesync-container@.timer "$scratch/brindlesync-container@acme.timer"
# verify exits 0 on settings it ignores: any message counts as a failure.
out=$(cd "$scratch" && systemd-analyze verify ./brindlesync-container@acme.service \
  ./brindlesync-container@acme.timer 2>&1) || fail "systemd-analyze verify failed"
[ -z "$out" ] || fail "systemd-analyze verify (podman template): $out"

service=$scratch/brindlesync-container@.service
run=$(command_line "$service")
# The timer's interval: the time between two of its next elapses.
mapfile -t elapses < <(systemd-analyze calendar --iterations=2 "$(value "$scratch/brindlesync-container@.timer" OnCalendar)" |
  sed -n 's/^ *\(Next elapse\|Iter\. #2\): //p')
interval=$(($(date -d "${elapses[1]}" +%s) - $(date -d "${elapses[0]}" +%s)))
[ "$interval" -gt 0 ] || fail "the timer's interval cannot be read"

# check_bounds NAME FILE: a oneshot run bounded below the timer's interval, stopped with time
# for the job's own stop, and no ExecStop= that would never run.
check_bounds() {
  local name=$1 file=$2 start stop
  [ "$(value "$file" Type)" = oneshot ] || fail "$name: not Type=oneshot"
  start=$(seconds "$(value "$file" TimeoutStartSec)")
  [ "$start" -gt 0 ] || fail "$name: no TimeoutStartSec=: a hung run is never bounded"
  [ "$start" -le "$interval" ] ||
    fail "$name: TimeoutStartSec= ($start s) lets a run last past the next one's start ($interval s)"
  stop=$(seconds "$(value "$file" TimeoutStopSec)")
  [ "$stop" -gt "$job_stop_s" ] ||
    fail "$name: TimeoutStopSec= ($stop s) leaves the job no time for its own stop ($job_stop_s s)"
  if grep -q '^ExecStop=' "$file"; then
    fail "$name: ExecStop= never runs while a oneshot service is starting: stop by signal"
  fi
}
check_bounds "brindlesync-container@.service" "$service"
[ "$(value "$service" KillMode)" = mixed ] ||
  fail "brindlesync-container@.service: KillMode=mixed, so that the SIGTERM goes to podman, which hands it to the job"
for option in --rm --replace --read-only --cap-drop=all --security-opt=no-new-privileges \
  --user=65532:65532 "-e PROGRESS_BAR=auto" "-e METRICS_INSTANCE=%i" \
  "--env-file /etc/brindlesync/%i.env" "--volume brindlesync-%i:/work" "--tmpfs /run/secrets" \
  "-e CREDENTIALS_DIRECTORY=/run/secrets"; do
  [[ " $run " == *" $option "* ]] || fail "brindlesync-container@.service: podman run lacks $option"
done
[[ $run != *--sig-proxy=false* ]] || fail "brindlesync-container@.service: the signal must reach the job"
stop_timeout=$(sed -n 's/.*--stop-timeout=\([0-9]*\).*/\1/p' <<<"$run")
[ "${stop_timeout:-0}" -gt "$job_stop_s" ] ||
  fail "brindlesync-container@.service: --stop-timeout= must give the job its stop (podman stop by hand)"
grep -qF "podman volume create --opt o=uid=65532,gid=65532 brindlesync-%i" "$service" ||
  fail "brindlesync-container@.service: /work's volume is not made for uid 65532"

# The secrets: the podman secrets brindlesync-<tenant>-<SETTING> that exist, and those alone, are
# mounted for the job's user alone; none goes through the environment. The ExecStart= line is
# run as systemd would start it for the tenant acme ($$ is $, %i the instance), with a podman
# that knows two of the secrets and prints the command it is asked to run.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/podman" <<'STUB'
#!/bin/sh
case "$1 $2" in
  "secret inspect") [ "$3" = brindlesync-acme-RMM_PASSWORD ] || [ "$3" = brindlesync-acme-TEAMS_URL ] ;;
  run\ *) printf '%s\n' "$@" ;;
  *) exit 2 ;;
esac
STUB
chmod +x "$scratch/bin/podman"
python3 - "$service" "$scratch/argv" <<'PY'
import shlex, sys
text = open(sys.argv[1], encoding="utf-8").read().replace("\\\n", " ")
line = next(l for l in text.splitlines() if l.startswith("ExecStart="))
words = shlex.split(line[len("ExecStart="):].replace("%i", "acme").replace("$$", "$"))
open(sys.argv[2], "w").write("".join(w + "\0" for w in words))
PY
mapfile -d '' -t argv <"$scratch/argv"
ran=$(PATH=$scratch/bin:/usr/bin:/bin BRINDLESYNC_IMAGE=image:test \
  BRINDLESYNC_RUN_INTERVAL="$(sed -n 's/^Environment=BRINDLESYNC_RUN_INTERVAL=//p' "$service")" \
  "${argv[@]}") ||
  fail "brindlesync-container@.service: its ExecStart= does not run"
for option in "--secret=brindlesync-acme-RMM_PASSWORD,type=mount,target=RMM_PASSWORD,uid=65532,gid=65532,mode=0400" \
  "--secret=brindlesync-acme-TEAMS_URL,type=mount,target=TEAMS_URL,uid=65532,gid=65532,mode=0400" \
  "--name" "brindlesync-acme" "image:test"; do
  grep -qxF -- "$option" <<<"$ran" || fail "brindlesync-container@.service: the run lacks $option: $ran"
done
# The staleness alerts know the schedule: RUN_INTERVAL is the timer's interval.
run_interval=$(grep -A1 -xF -- -e <<<"$ran" | sed -n 's/^RUN_INTERVAL=//p')
[ -n "$run_interval" ] && [ "$(seconds "$run_interval")" -eq "$interval" ] ||
  fail "brindlesync-container@.service: RUN_INTERVAL '$run_interval' is not the timer's interval ($interval s)"
! grep -q 'SALESFORCE_PWD\|SALESFORCE_CLIENT_SECRET' <<<"$ran" ||
  fail "brindlesync-container@.service: a secret that does not exist is asked for: $ran"
if grep -A1 -xE -- '-e|--env' <<<"$ran" | grep -qE '^(RMM_PASSWORD|SALESFORCE_PWD|SALESFORCE_SECURITY_TOKEN|SALESFORCE_CLIENT_SECRET|TEAMS_URL|METRICS_PUSHGATEWAY_URL)='; then
  fail "brindlesync-container@.service: a secret in the environment"
fi

# --- The Quadlet example ------------------------------------------------------------------------
# The service Quadlet (podman 4.4) makes of a .container file, for the keys the example uses;
# any other key fails, so a misspelt one does not pass unseen.
python3 - "$units/brindlesync-acme.container" "$units/brindlesync-acme.volume" \
  "$scratch/brindlesync-acme.service" <<'PY' || fail "the Quadlet example"
import re, sys
container, volume, out = sys.argv[1:]

def sections(path):
    result, current = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line.strip() or line.lstrip().startswith(("#", ";")):
            continue
        match = re.fullmatch(r"\[(\w+)\]", line.strip())
        if match:
            current = result.setdefault(match.group(1), [])
        else:
            key, _, value = line.partition("=")
            current.append((key.strip(), value.strip()))
    return result

units = sections(container)
volumes = sections(volume)
assert set(volumes) == {"Volume"}, f"{volume}: sections {sorted(volumes)}"
for key, _ in volumes["Volume"]:
    assert key in {"User", "Group", "Label", "Device", "Options", "Type", "Copy"}, f"{volume}: {key}"
owner = dict(volumes["Volume"])
assert owner.get("User") == "65532" and owner.get("Group") == "65532", f"{volume}: not uid 65532's"
assert set(units) <= {"Unit", "Container", "Service", "Install"}, f"sections {sorted(units)}"
c = dict(units["Container"])
args = []
for key, value in units["Container"]:
    if key == "Image": continue
    elif key == "ContainerName": args.append(f"--name={value}")
    elif key == "ReadOnly" and value == "true": args.append("--read-only")
    elif key == "DropCapability": args.append(f"--cap-drop={value}")
    elif key == "NoNewPrivileges" and value == "true": args.append("--security-opt=no-new-privileges")
    elif key == "User": args.append(f"--user={value}:{c.get('Group', value)}")
    elif key == "Group": continue
    elif key == "EnvironmentFile": args.append(f"--env-file={value}")
    elif key == "Environment": args += [f"--env={pair}" for pair in value.split()]
    elif key == "Secret": args.append(f"--secret={value}")
    elif key == "Tmpfs": args.append(f"--tmpfs={value}")
    elif key == "Volume":
        source, _, target = value.partition(":")
        if source.endswith(".volume"): source = "systemd-" + source[:-7]
        args.append(f"--volume={source}:{target}")
    else: raise SystemExit(f"{container}: [Container] {key}= is no key this check knows")
environment = [pair for key, value in units["Container"] if key == "Environment"
               for pair in value.split()]
assert "PROGRESS_BAR=auto" in environment, "no PROGRESS_BAR=auto"
# Started every 30 minutes (the template timer's [Timer] section): the staleness alerts know it.
assert "RUN_INTERVAL=30m" in environment, "no RUN_INTERVAL=30m, the timer's interval"
secret_settings = {"RMM_PASSWORD", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN",
                   "SALESFORCE_CLIENT_SECRET", "TEAMS_URL", "METRICS_PUSHGATEWAY_URL"}
assert not [p for p in environment if p.partition("=")[0] in secret_settings], "a secret in the environment"
assert "CREDENTIALS_DIRECTORY=/run/secrets" in environment, "the secrets are not where the job reads them"
secrets = [value for key, value in units["Container"] if key == "Secret"]
assert secrets and all(s.endswith(",uid=65532,gid=65532,mode=0400") for s in secrets), \
    "the secrets are not mounted for the job's user alone"
assert ("Tmpfs", "/run/secrets") in units["Container"], "no tmpfs for the secrets' mount points"
assert c.get("User") == "65532" and c.get("ReadOnly") == "true", "not locked down as 65532"
assert any(a.endswith(":/work") and "systemd-" in a for a in args), "/work is not the .volume's"
service = dict(units["Service"])
assert "KillMode" not in service, "Quadlet refuses a KillMode other than its own (mixed)"
run = ["/usr/bin/podman", "run", "--name=systemd-%N", "--cidfile=%t/%N.cid", "--replace", "--rm",
       "--cgroups=split"] + args + [c["Image"]]
if service.get("Type") != "oneshot":
    run[2:2] = ["--sdnotify=conmon", "-d"]
lines = []
for name in ("Unit", "Service", "Install"):
    if name not in units and name != "Service": continue
    lines.append(f"[{name}]")
    lines += [f"{k}={v}" for k, v in units.get(name, [])]
    if name == "Service":
        lines += ["Environment=PODMAN_SYSTEMD_UNIT=%n", "KillMode=mixed", "Delegate=yes",
                  "ExecStart=" + " ".join(run),
                  "ExecStopPost=-/usr/bin/podman rm -f -i --cidfile=%t/%N.cid"]
open(out, "w").write("\n".join(lines) + "\n")
PY
if [ -f "$scratch/brindlesync-acme.service" ]; then
  out=$(cd "$scratch" && systemd-analyze verify ./brindlesync-acme.service 2>&1) ||
    fail "systemd-analyze verify failed on the Quadlet example's service"
  [ -z "$out" ] || fail "systemd-analyze verify (Quadlet example): $out"
  check_bounds "brindlesync-acme.container" "$scratch/brindlesync-acme.service"
fi

# The self-check: a unit without its bound, or with an ExecStop=, fails the checks above.
sed '/^TimeoutStartSec=/d; s/^KillMode=mixed$/ExecStop=\/usr\/bin\/podman stop brindlesync-%i/' \
  "$service" >"$scratch/planted.service"
planted=$(check_bounds planted "$scratch/planted.service" | grep -c '^FAIL: planted: ' || true)
[ "$planted" -ge 2 ] || fail "the checks miss a unit without TimeoutStartSec= and with ExecStop="

[ "$failures" -eq 0 ] || exit 1
echo "container units: passed"
