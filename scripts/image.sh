#!/usr/bin/env bash
# Builds the OCI image of brindlesync from this machine's Debian packages alone (no base image):
# the job, the shared libraries it links against, the CA bundle, the time-zone data and a
# passwd entry for the non-root user 65532. Writes an oci-archive file, loads it into the local
# container storage (podman) and prints its size.
#
#   scripts/image.sh                    # Release build of the job, then the image
#   scripts/image.sh --binary PATH      # the image of an already built job (the tests' way)
#   scripts/image.sh --tag NAME:TAG     # another name than localhost/brindlesync:<version>
#   scripts/image.sh --no-load          # only the oci-archive file
#
# Reproducible: every timestamp is SOURCE_DATE_EPOCH (default: the commit's time), files are
# packed in name order with numeric owners, and the layer is compressed without a name or
# time; built twice from the same commit on the same machine, the image has the same digest.
# The archive goes to build-image/brindlesync-<version>.oci.tar (or --output FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

binary=""
tag=""
output=""
load=1
while [ $# -gt 0 ]; do
  case $1 in
    --binary) binary=$(realpath "${2:?--binary needs a path}"); shift 2 ;;
    --tag) tag=${2:?--tag needs NAME:TAG}; shift 2 ;;
    --output) output=${2:?--output needs a file}; shift 2 ;;
    --no-load) load=0; shift ;;
    *) echo "usage: $0 [--binary PATH] [--tag NAME:TAG] [--output FILE] [--no-load]" >&2; exit 2 ;;
  esac
done

version=$(sed -n 's/^project(brindlesync VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  revision="$revision-dirty"
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
tag=${tag:-localhost/brindlesync:$version}
work=build-image
output=${output:-$work/brindlesync-$version.oci.tar}
mkdir -p "$work"

if [ -z "$binary" ]; then
  bash scripts/deps.sh
  # Source paths mapped to "." so that the binary does not depend on where the clone lives.
  cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBRINDLESYNC_TESTS=OFF \
    -DBRINDLESYNC_BENCH=OFF -DBRINDLESYNC_WERROR=OFF \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$source_dir=." >/dev/null
  cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" --target brindlesync
  binary=$source_dir/$work/build/brindlesync
fi

root=$(mktemp -d "$work/root.XXXXXX")
layout=$(mktemp -d "$work/layout.XXXXXX")
trap 'rm -rf "$root" "$layout"' EXIT

# The file system: merged /usr as on Debian, the loader where the binary asks for it.
mkdir -p "$root"/usr/bin "$root"/usr/lib/x86_64-linux-gnu "$root"/usr/lib64 \
  "$root"/etc/ssl/certs "$root"/usr/share "$root"/work
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
ln -s usr/bin "$root/bin"
objcopy --strip-all "$binary" "$root/usr/bin/brindlesync"

# Every library ldd lists, under its soname; each must come from an installed Debian package.
packages=()
while read -r path; do
  real=$(realpath "$path")
  owner=$(dpkg-query -S "$real" 2>/dev/null | head -n1 | cut -d: -f1) ||
    owner=$(dpkg-query -S "$path" 2>/dev/null | head -n1 | cut -d: -f1) || true
  if [ -z "$owner" ]; then
    echo "image: $path belongs to no Debian package" >&2
    exit 1
  fi
  packages+=("$owner")
  case $path in
    */ld-linux-x86-64.so.2) cp "$real" "$root/usr/lib64/ld-linux-x86-64.so.2" ;;
    *) cp "$real" "$root/usr/lib/x86_64-linux-gnu/$(basename "$path")" ;;
  esac
done < <(ldd "$binary" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^\s*\(\/[^ ]*\) .*/\1/p')

# The trust store of ca-certificates (libcurl's default bundle), the time-zone data of tzdata
# (TZ=Europe/Paris works as on the host), and the user.
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
cp -a /usr/share/zoneinfo "$root/usr/share/"
packages+=(ca-certificates tzdata)
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\nbrindlesync:x:65532:65532:brindlesync:/work:/usr/sbin/nologin\n' \
  >"$root/etc/passwd"
printf 'root:x:0:\nbrindlesync:x:65532:\n' >"$root/etc/group"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
# What the image was made of, for whoever audits it.
mkdir -p "$root/usr/share/doc/brindlesync"
printf '%s\n' "${packages[@]}" | sort -u | while read -r p; do
  dpkg-query -W -f='${Package} ${Version}\n' "$p"
done >"$root/usr/share/doc/brindlesync/packages.txt"
# Read-only for the user: anything written goes to a mounted volume.
chmod -R u=rwX,go=rX "$root"

sha() { sha256sum "$1" | cut -d' ' -f1; }
size() { stat -c %s "$1"; }
# A tar of a directory that depends on nothing but the files' contents and names.
pack() {
  tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime --owner=0 --group=0 \
    --numeric-owner --format=posix \
    --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime -C "$1" -cf - .
}

mkdir -p "$layout/blobs/sha256"
pack "$root" >"$layout/layer.tar"
diff_id=$(sha "$layout/layer.tar")
gzip -n -9 <"$layout/layer.tar" >"$layout/layer.tar.gz"
rm "$layout/layer.tar"
layer_digest=$(sha "$layout/layer.tar.gz")
layer_size=$(size "$layout/layer.tar.gz")
mv "$layout/layer.tar.gz" "$layout/blobs/sha256/$layer_digest"

labels=$(printf '"%s":"%s",' \
  org.opencontainers.image.title brindlesync \
  org.opencontainers.image.description "Brings a Salesforce org and an RMM server into line, once per run" \
  org.opencontainers.image.version "$version" \
  org.opencontainers.image.revision "$revision" \
  org.opencontainers.image.created "$created" \
  org.opencontainers.image.licenses "LicenseRef-all-rights-reserved")
labels="{${labels%,}}"

config=$layout/config.json
printf '{"architecture":"amd64","os":"linux","created":"%s","config":{"User":"65532:65532","Entrypoint":["/usr/bin/brindlesync"],"WorkingDir":"/work","Env":["PATH=/usr/bin"],"Labels":%s},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]},"history":[{"created":"%s","created_by":"scripts/image.sh"}]}' \
  "$created" "$labels" "$diff_id" "$created" >"$config"
config_digest=$(sha "$config")
config_size=$(size "$config")
mv "$config" "$layout/blobs/sha256/$config_digest"

manifest=$layout/manifest.json
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:%s","size":%s}],"annotations":%s}' \
  "$config_digest" "$config_size" "$layer_digest" "$layer_size" "$labels" >"$manifest"
manifest_digest=$(sha "$manifest")
manifest_size=$(size "$manifest")
mv "$manifest" "$layout/blobs/sha256/$manifest_digest"

printf '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"%s"}}]}' \
  "$manifest_digest" "$manifest_size" "$tag" >"$layout/index.json"
pack "$layout" >"$output"

echo "image: $output"
echo "image: digest sha256:$manifest_digest"
if [ "$load" = 1 ]; then
  if ! command -v podman >/dev/null; then
    echo "image: podman is not installed (scripts/deps.sh installs it); --no-load writes only the archive" >&2
    exit 1
  fi
  # The project's podman settings (runtime, ulimits), written by scripts/deps.sh.
  export CONTAINERS_CONF=${CONTAINERS_CONF:-$source_dir/.cache/containers/containers.conf}
  podman pull -q "oci-archive:$output" >/dev/null
  loaded=$(podman image inspect --format '{{.Id}}' "$tag")
  echo "image: loaded $tag (id $loaded)"
  echo "image: size $(podman image inspect --format '{{.Size}}' "$tag") bytes uncompressed, $(size "$output") bytes archived"
else
  echo "image: size $(size "$output") bytes archived"
fi
