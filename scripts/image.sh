#!/usr/bin/env bash
# Builds the OCI image of brindlesync from this machine's Debian packages alone (no base image):
# the job, the shared libraries it links against, the CA bundle, the time-zone data and a
# passwd entry for the non-root user 65532, with the copyright file of every package it takes
# files from and a CycloneDX SBOM of them. Writes an oci-archive file and the SBOM beside it,
# loads the image into the local container storage (podman) and prints its size.
#
#   scripts/image.sh                    # Release build of the job, then the image
#   scripts/image.sh --binary PATH      # the image of an already built job (the tests' way)
#   scripts/image.sh --tag NAME:TAG     # another name than localhost/brindlesync:<version>
#   scripts/image.sh --no-load          # only the oci-archive file
#
# Reproducible: every timestamp is SOURCE_DATE_EPOCH (default: the commit's time), files are
# packed in name order with numeric owners, and the layer is compressed without a name or
# time; built twice from the same commit on the same machine, the image has the same digest.
# The archive goes to build-image/brindlesync-<version>.oci.tar (or --output FILE), the SBOM to
# the same name ending in .cdx.json instead of .oci.tar (or .tar).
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

# package_files PACKAGE PATH...: fails unless each PATH is PACKAGE's file as dpkg installed it
# (its md5sums entry), so that nothing changed on this machine slips into the image.
package_files() {
  local package=$1 sums
  shift
  sums=$(dpkg-query --control-path "$package" md5sums)
  # md5sums lines: 32 hex digits, two blanks, the path without its leading /.
  if ! printf '%s\n' "$@" | sed 's|^/||' |
    awk 'NR == FNR { want[$0] = 1; n++; next } (substr($0, 35) in want) { print; found++ }
         END { exit found != n }' - "$sums" | (cd / && md5sum --quiet --strict -c - >&2); then
    echo "image: files of $package are not as the package installed them" >&2
    exit 1
  fi
}

# ca_bundle FILE: the bundle update-ca-certificates makes from the package's own certificates,
# in the order a fresh install lists them (/etc/ca-certificates.conf: every one, sorted), each
# ended by a line feed. The host's bundle would also hold the authorities its administrator
# added (/usr/local/share/ca-certificates) and lack those it deselected.
ca_bundle() {
  local certs
  mapfile -t certs < <(dpkg-query -L ca-certificates |
    grep '^/usr/share/ca-certificates/.*\.crt$' | LC_ALL=C sort)
  if [ "${#certs[@]}" -eq 0 ]; then
    echo "image: the package ca-certificates lists no certificate" >&2
    exit 1
  fi
  package_files ca-certificates "${certs[@]}"
  sed -s -e '$a\' "${certs[@]}" >"$1"
}

# copyright_of PACKAGE: the path of the package's copyright file. A package whose documentation
# folder is a link to that of a package of the same source it depends on (libstdc++6 and
# gcc-12-base, as Debian's policy allows) has that package's file.
copyright_of() {
  local p=$1 source candidate
  source=$(dpkg-query -W -f='${source:Package}' "$p")
  for candidate in "$p" $(dpkg-query -W -f='${Depends}' "$p" | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//'); do
    [ -n "$candidate" ] || continue
    [ "$candidate" = "$p" ] || [ "$(dpkg-query -W -f='${source:Package}' "$candidate" 2>/dev/null)" = "$source" ] || continue
    # grep without -q: it reads the whole list (no broken pipe under pipefail).
    if dpkg-query -L "$candidate" 2>/dev/null | grep -x "/usr/share/doc/$candidate/copyright" >/dev/null; then
      package_files "$candidate" "/usr/share/doc/$candidate/copyright"
      echo "/usr/share/doc/$candidate/copyright"
      return
    fi
  done
  echo "image: no copyright file for the package $p (is /usr/share/doc excluded from dpkg's installs?)" >&2
  exit 1
}

# sbom VERSION REVISION CREATED PACKAGE...: the CycloneDX document of the image, from dpkg's own
# data: the job, and each package with its version, architecture, source, maintainer and purl.
# Every value comes from the inputs, so that the same packages give the same bytes.
sbom() {
  local version=$1 revision=$2 created=$3 distro data
  shift 3
  distro="$(. /etc/os-release && echo "$ID-$VERSION_ID")"
  data=$(dpkg-query -W -f='${Package}\t${Version}\t${Architecture}\t${source:Package}\t${source:Version}\t${Maintainer}\t${Homepage}\n' "$@")
  python3 - "$version" "$revision" "$created" "$distro" "$data" <<'PY'
import json, sys, uuid
from urllib.parse import quote

version, revision, created, distro, data = sys.argv[1:]
components, refs = [], []
for line in data.splitlines():
    name, ver, arch, source, source_version, maintainer, homepage = line.split("\t")
    purl = f"pkg:deb/debian/{name}@{quote(ver, safe='.-_~')}?arch={arch}&distro={distro}"
    component = {
        "type": "data" if name in ("ca-certificates", "tzdata") else "library",
        "bom-ref": purl,
        "supplier": {"name": "Debian", "url": ["https://www.debian.org"]},
        "publisher": maintainer,
        "name": name,
        "version": ver,
        "purl": purl,
        "properties": [
            {"name": "debian:source", "value": f"{source} {source_version}"},
            {"name": "debian:copyright", "value": f"/usr/share/doc/{name}/copyright"},
        ],
    }
    if homepage:
        component["externalReferences"] = [{"type": "website", "url": homepage}]
    components.append(component)
    refs.append(purl)
job = {
    "type": "application",
    "bom-ref": "brindlesync",
    "name": "brindlesync",
    "version": version,
    "licenses": [{"license": {"name": "All rights reserved (no licence published)"}}],
    "properties": [
        {"name": "revision", "value": revision},
        {"name": "copyright", "value": "/usr/share/doc/brindlesync/copyright"},
    ],
}
# The serial number follows from the content, as the rest does.
serial = uuid.uuid5(uuid.NAMESPACE_URL, "brindlesync-image:" + json.dumps([version, revision, refs]))
bom = {
    "bomFormat": "CycloneDX",
    "specVersion": "1.6",
    "serialNumber": serial.urn,
    "version": 1,
    "metadata": {
        "timestamp": created,
        "tools": {"components": [{"type": "application", "name": "scripts/image.sh", "version": version}]},
        "component": {"type": "container", "bom-ref": "image", "name": "brindlesync", "version": version},
    },
    "components": [job] + components,
    "dependencies": [{"ref": "image", "dependsOn": ["brindlesync"] + refs},
                     {"ref": "brindlesync", "dependsOn": refs}] + [{"ref": r} for r in refs],
}
json.dump(bom, sys.stdout, indent=2, ensure_ascii=False)
print()
PY
}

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
ca_bundle "$root/etc/ssl/certs/ca-certificates.crt"
cp -a /usr/share/zoneinfo "$root/usr/share/"
packages+=(ca-certificates tzdata)
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\nbrindlesync:x:65532:65532:brindlesync:/work:/usr/sbin/nologin\n' \
  >"$root/etc/passwd"
printf 'root:x:0:\nbrindlesync:x:65532:\n' >"$root/etc/group"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
# What the image was made of, for whoever audits it: the packages and their versions, the
# copyright file of each (the job's own too), and the SBOM, also written beside the archive.
mkdir -p "$root/usr/share/doc/brindlesync"
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | LC_ALL=C sort -u)
for p in "${packages[@]}"; do
  copyright=$(copyright_of "$p")
  mkdir -p "$root/usr/share/doc/$p"
  cp "$copyright" "$root/usr/share/doc/$p/copyright"
  dpkg-query -W -f='${Package} ${Version}\n' "$p"
done >"$root/usr/share/doc/brindlesync/packages.txt"
cp packaging/debian/copyright "$root/usr/share/doc/brindlesync/copyright"
sbom "$version" "$revision" "$created" "${packages[@]}" >"$root/usr/share/doc/brindlesync/sbom.cdx.json"
sbom_file=${output%.tar}
sbom_file=${sbom_file%.oci}.cdx.json
cp "$root/usr/share/doc/brindlesync/sbom.cdx.json" "$sbom_file"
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
# PROGRESS_BAR=auto: a container's log is rarely a terminal, and then holds no progress bar
# (`podman run -t` still draws them; -e PROGRESS_BAR=always forces them).
printf '{"architecture":"amd64","os":"linux","created":"%s","config":{"User":"65532:65532","Entrypoint":["/usr/bin/brindlesync"],"WorkingDir":"/work","Env":["PATH=/usr/bin","PROGRESS_BAR=auto"],"Labels":%s},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]},"history":[{"created":"%s","created_by":"scripts/image.sh"}]}' \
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
echo "image: sbom $sbom_file"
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
