#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the
# benchmarks need. Installs only what is missing; safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config openssl ca-certificates
  libcurl4-openssl-dev libsimdjson-dev libre2-dev libpugixml-dev libfmt-dev
  libexpected-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  clang-tidy # the names' style and the thread-safety analysis of src/ (scripts/clang_checks.sh)
  ccache # the compiler cache of the test command's builds, outside the clone (compiler_cache.sh)
  clang-14 libclang-rt-14-dev
  dpkg-dev
  lintian # Debian's checks of the built package (packaging.lintian, scripts/package.sh)
  prometheus # promtool, for the alerting rules' test (packaging.rules)
  libxml2-utils # xmllint, for the Salesforce metadata's schema check (metadata.xsd)
  prometheus-pushgateway # the gateway the push tests send the metrics to (e2e_push_test)
  podman runc # the container tests and scripts/image.sh's load (crun fails on some cgroups)
  catatonit # the pause process of the pods that `podman kube play` starts
  tzdata # the time-zone data that scripts/image.sh puts in the image
  python3 time curl
)

# podman's settings for this project only: its tests and scripts/image.sh point CONTAINERS_CONF
# here, so the host's own containers.conf is never changed. runc, since crun fails on some
# machines' cgroups; default ulimits low enough for a machine that refuses to raise them.
containers_conf="$(dirname "$0")/../.cache/containers/containers.conf"
mkdir -p "$(dirname "$containers_conf")"
cat >"$containers_conf" <<'EOF_CONF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=4096:4096"]

[engine]
runtime = "runc"
EOF_CONF

# The offline checks of the Kubernetes manifests and of the image's SBOM: pinned npm packages in
# folders of the project's own (node_modules there, ignored by git), installed again when the
# lock file changes.
for npm_dir in tests/kubernetes tests/packaging/sbom; do
  npm_dir="$(dirname "$0")/../$npm_dir"
  if command -v npm >/dev/null &&
    { [ ! -f "$npm_dir/node_modules/.package-lock.json" ] ||
      [ "$npm_dir/package-lock.json" -nt "$npm_dir/node_modules/.package-lock.json" ]; }; then
    echo "deps: installing the npm packages of ${npm_dir#*/../}" >&2
    (cd "$npm_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
  fi
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
