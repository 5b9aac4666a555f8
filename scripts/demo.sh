#!/usr/bin/env bash
# Runs brindlesync end to end against the sandbox: local stand-ins for the RMM server,
# Salesforce and the Teams webhook, over HTTPS on 127.0.0.1 with a throwaway certificate.
# Prints the job's output, then a summary of what the stand-ins received. Exits with the
# job's status.
#
# Options: --auth password|client-credentials|jwt (the Salesforce login mode; default password)
#          --teams classic|workflows (incoming webhook or Workflows Adaptive Card; default classic)
set -euo pipefail
auth=password
teams=classic
while [ $# -gt 0 ]; do
  case "$1" in
    --auth) auth=${2:-}; shift 2 || true ;;
    --teams) teams=${2:-}; shift 2 || true ;;
    *) echo "usage: scripts/demo.sh [--auth password|client-credentials|jwt] [--teams classic|workflows]" >&2; exit 2 ;;
  esac
done
case "$auth" in password | client-credentials | jwt) ;; *) echo "demo: unknown --auth '$auth'" >&2; exit 2 ;; esac
case "$teams" in classic | workflows) ;; *) echo "demo: unknown --teams '$teams'" >&2; exit 2 ;; esac
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BRINDLESYNC_BUILD_DIR:-build}  # where to build; the README uses build/
case "$build" in /*) ;; *) build="$repo/$build" ;; esac

bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target brindlesync brindlesync-sandbox >/dev/null

work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A self-signed certificate valid for 127.0.0.1 only, thrown away at the end.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" \
  2>/dev/null

data="$repo/sandbox/data/demo.json"
mkfifo "$work/ready"
# The org's objects, fields and access rights: this checkout's Salesforce metadata.
"$build"/brindlesync-sandbox --data "$data" --port 0 --cert "$work/cert.pem" --key "$work/key.pem" \
  --metadata "$repo/salesforce/force-app" >"$work/ready" 2>"$work/sandbox.log" &
sandbox_pid=$!
# The sandbox prints one line when it listens; a sandbox that dies first closes the pipe.
line=""
read -r -t 30 line <"$work/ready" || true
url=${line#sandbox listening on }
if [ -z "$line" ] || [ "$url" = "$line" ]; then
  echo "demo: the sandbox did not start:" >&2
  cat "$work/sandbox.log" >&2
  exit 1
fi
echo "demo: sandbox listening on $url"

# The job's settings for this sandbox and its data, one NAME=value line each.
mapfile -t job_env < <("$build"/brindlesync-sandbox --job-env "$url" --data "$data" \
  --auth "$auth" --teams "$teams")
echo "demo: Salesforce login mode $auth, Teams $teams"
# The job refuses a private key that others can read; the checkout's demo key is 0644.
for i in "${!job_env[@]}"; do
  case "${job_env[$i]}" in
    SALESFORCE_JWT_KEY_FILE=*)
      install -m 0600 "${job_env[$i]#*=}" "$work/jwt-key.pem"
      job_env[$i]="SALESFORCE_JWT_KEY_FILE=$work/jwt-key.pem" ;;
  esac
done

# A clean environment and an empty working directory: no stray .env or setting leaks in.
mkdir "$work/run"
status=0
(
  cd "$work/run"
  env -i PATH="$PATH" HOME="$work/run" "${job_env[@]}" \
    SSL_CERT_FILE="$work/cert.pem" LOG_LEVEL=info "$build/brindlesync"
) || status=$?
echo "demo: brindlesync exited with status $status"

"$build"/brindlesync-sandbox --summary "$url" --cacert "$work/cert.pem" || true
exit "$status"
