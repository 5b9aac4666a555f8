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
#   scripts/image.sh --output FILE      # the archive there (its folder must exist), the SBOM beside
#   scripts/image.sh --source URL       # the source repository's address, the image's
#                                       # org.opencontainers.image.source (default: git's
#                                       # remote.origin.url when it is a web or ssh address)
#   scripts/image.sh --build-dir DIR    # the job's build folder (default: the binary's folder):
#                                       # its compiler dependency files name the libraries whose
#                                       # headers were compiled into the job, for the SBOM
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
source_url=""
build_dir=""
load=1
while [ $# -gt 0 ]; do
  case $1 in
    --binary) binary=$(realpath "${2:?--binary needs a path}"); shift 2 ;;
    --tag) tag=${2:?--tag needs NAME:TAG}; shift 2 ;;
    --output) output=${2:?--output needs a file}; shift 2 ;;
    --source) source_url=${2:?--source needs a URL}; shift 2 ;;
    --build-dir) build_dir=$(realpath "${2:?--build-dir needs a folder}"); shift 2 ;;
    --no-load) load=0; shift ;;
    *) echo "usage: $0 [--binary PATH] [--tag NAME:TAG] [--output FILE] [--source URL] [--build-dir DIR] [--no-load]" >&2; exit 2 ;;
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
# Where the archive and the SBOM go, checked before the build: a folder that is not there (or
# not writable) would fail only once everything is built.
out_dir=$(dirname "$output")
if [ -d "$output" ] || [ ! -d "$out_dir" ] || [ ! -w "$out_dir" ]; then
  echo "image: --output $output: $out_dir is no writable folder, or $output is a folder" >&2
  exit 2
fi
# The source repository, for org.opencontainers.image.source: an address others can reach (a
# web or ssh URL), never a path on this machine; the default names no one (RFC 2606).
if [ -z "$source_url" ]; then
  source_url=$(git config --get remote.origin.url 2>/dev/null || true)
  case $source_url in
    https://* | http://* | ssh://* | git@*) ;;
    *) source_url=https://brindlesync.invalid/brindlesync.git ;;
  esac
fi

if [ -z "$binary" ]; then
  bash scripts/deps.sh
  # Source paths mapped to "." so that the binary does not depend on where the clone lives.
  cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBRINDLESYNC_TESTS=OFF \
    -DBRINDLESYNC_BENCH=OFF -DBRINDLESYNC_WERROR=OFF \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$source_dir=." >/dev/null
  cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" --target brindlesync
  binary=$source_dir/$work/build/brindlesync
fi
build_dir=${build_dir:-$(dirname "$binary")}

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

# compiled_packages DIR: the Debian packages whose headers the job's objects were compiled with
# (the compiler's dependency files of DIR/src): the header-only libraries (tl::expected) and the
# header parts of the others (fmt, simdjson, the C++ library...), one a line, sorted.
compiled_packages() {
  local depfiles
  mapfile -t depfiles < <(find "$1/src" -name '*.o.d' 2>/dev/null | LC_ALL=C sort)
  if [ "${#depfiles[@]}" -eq 0 ]; then
    echo "image: no compiler dependency file under $1/src: the SBOM needs the job's build folder (--build-dir)" >&2
    exit 1
  fi
  cat "${depfiles[@]}" | tr ' \\' '\n\n' | grep '^/usr/include/' | LC_ALL=C sort -u |
    xargs -r realpath | LC_ALL=C sort -u | xargs -r dpkg-query -S 2>/dev/null |
    cut -d: -f1 | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v '^$' | LC_ALL=C sort -u
}

# sbom VERSION REVISION CREATED JOB KIND:PACKAGE...: the CycloneDX document of the image
# (scripts/sbom.py), from dpkg's own data: the job with its SHA-256, each package it takes files
# from (shipped) and each whose headers were compiled into it (compiled), with its licences.
sbom() {
  local version=$1 revision=$2 created=$3 job=$4 distro entry kind p copyright
  shift 4
  distro="$(. /etc/os-release && echo "$ID-$VERSION_ID")"
  for entry in "$@"; do
    kind=${entry%%:*}
    p=${entry#*:}
    if [ "$kind" = shipped ]; then
      copyright=$root/usr/share/doc/$p/copyright
    else
      copyright=$(copyright_of "$p")
    fi
    dpkg-query -W -f="$kind"'\t${Package}\t${Version}\t${Architecture}\t${source:Package}\t${source:Version}\t${Maintainer}\t${Homepage}\t'"$copyright"'\n' "$p"
  done | python3 "$source_dir/scripts/sbom.py" "$version" "$revision" "$created" "$distro" "$job"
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
mapfile -t compiled < <(compiled_packages "$build_dir")
entries=()
for p in "${packages[@]}"; do entries+=("shipped:$p"); done
for p in "${compiled[@]}"; do entries+=("compiled:$p"); done
sbom "$version" "$revision" "$created" "$root/usr/bin/brindlesync" "${entries[@]}" \
  >"$root/usr/share/doc/brindlesync/sbom.cdx.json"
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
  org.opencontainers.image.source "$source_url" \
  org.opencontainers.image.licenses "LicenseRef-all-rights-reserved")
labels="{${labels%,}}"

config=$layout/config.json
# PROGRESS_BAR=auto: a container's log is rarely a terminal, and then holds no progress bar
# (`podman run -t` still draws them; -e PROGRESS_BAR=always forces them). LOG_FORMAT=json: a
# container's log goes to a log system, which reads one JSON object a line (-e LOG_FORMAT=text
# gives the text lines back).
printf '{"architecture":"amd64","os":"linux","created":"%s","config":{"User":"65532:65532","Entrypoint":["/usr/bin/brindlesync"],"WorkingDir":"/work","Env":["PATH=/usr/bin","PROGRESS_BAR=auto","LOG_FORMAT=json"],"Labels":%s},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]},"history":[{"created":"%s","created_by":"scripts/image.sh"}]}' \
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
