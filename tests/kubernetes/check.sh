#!/usr/bin/env bash
# Renders every tenant overlay of deploy/kubernetes (and the test's own, tests/kubernetes/overlays:
# a tenant with the JWT key's component) with `kubectl kustomize`, each after the namespace it
# goes to (deploy/kubernetes/namespace), and checks each offline (check.mjs: schemas, unknown
# fields, the CronJob's rules, schedule, tenant labels, image digest and Secrets); checks the
# operations guide's figures against the example tenant; then injects known faults into the
# first render, each of which the checks must catch, and valid variants, which they must take.
#   check.sh SOURCE_DIR
# Exits 77 (skipped) without kubectl or node; 1 when the npm packages are missing (scripts/deps.sh
# installs them) or a check fails.
set -euo pipefail
source_dir=${1:?source directory}
here=$source_dir/tests/kubernetes

for tool in kubectl node; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
if [ ! -d "$here/node_modules/kubernetes-models" ]; then
  echo "the checks' npm packages are missing: run scripts/deps.sh" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
if ! kubectl kustomize "$source_dir/deploy/kubernetes/namespace" >"$work/namespace.yaml"; then
  echo "FAIL namespace: kubectl kustomize failed"
  exit 1
fi
first=""
for overlay in "$source_dir"/deploy/kubernetes/overlays/*/ "$here"/overlays/*/; do
  name=$(basename "$overlay")
  rendered=$work/$name.yaml
  if ! { cat "$work/namespace.yaml"; echo ---; kubectl kustomize "$overlay"; } >"$rendered"; then
    echo "FAIL $name: kubectl kustomize failed"
    status=1
    continue
  fi
  docs=()
  # The guide describes the example tenant: its figures are checked against that render.
  [ "$name" != example-tenant ] || docs=(--docs "$source_dir/docs/operations.md")
  if node "$here/check.mjs" "${docs[@]}" "$rendered"; then
    echo "ok $name"
  else
    echo "FAIL $name"
    status=1
  fi
  first=${first:-$rendered}
done
if [ -z "$first" ]; then
  echo "FAIL: no overlay in deploy/kubernetes/overlays"
  exit 1
fi
node "$here/check.mjs" --self-test "$first" || status=1
exit $status
