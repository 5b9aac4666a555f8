#!/usr/bin/env bash
# scripts/image.sh on the build's job, without podman (--no-load): the archive is an OCI image
# laid out as the operations guide says, and built twice with the same SOURCE_DATE_EPOCH it is
# byte for byte the same (with another date, it is not), its SBOM too. The CA bundle holds the
# certificates of Debian's ca-certificates package and no other (not the host's additions),
# every package the image takes files from has its copyright file there, and the SBOM lists
# those packages with their licences (from DEP-5 copyright files), the job with its SHA-256 as
# its main component and every library compiled into it, valid against CycloneDX's schema
# (tests/packaging/sbom, npm). --output into a missing folder is refused before any build.
#   image_test.sh SOURCE_DIR JOB_BINARY
set -euo pipefail
source_dir=${1:?source directory}
binary=${2:?job binary}
for tool in objcopy dpkg-query ldd tar gzip sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

build() { # build OUTPUT EPOCH
  SOURCE_DATE_EPOCH=$2 bash "$source_dir/scripts/image.sh" --binary "$binary" --no-load \
    --output "$1" >"$1.log" 2>&1 || { cat "$1.log"; fail "scripts/image.sh failed"; exit 1; }
}
# --output into a folder that is not there fails at once, before anything is built.
start=$SECONDS
rc=0
bash "$source_dir/scripts/image.sh" --binary "$binary" --no-load --output "$work/missing/x.tar" \
  >"$work/missing.log" 2>&1 || rc=$?
[ "$rc" -eq 2 ] && grep -q 'no writable folder' "$work/missing.log" ||
  fail "--output into a missing folder: status $rc, $(cat "$work/missing.log")"
[ $((SECONDS - start)) -lt 10 ] || fail "--output into a missing folder is refused only after $((SECONDS - start)) s"
# The licences of a machine-readable (DEP-5) copyright file, and none claimed from another.
python3 - "$source_dir/scripts" "$work" <<'PY' || fail "the SBOM's licences from copyright files"
import sys
sys.path.insert(0, sys.argv[1])
from sbom import dep5_licenses
dep5 = sys.argv[2] + "/dep5"
open(dep5, "w").write("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                      "Upstream-Name: x\n\nFiles: *\nCopyright: 2020 A\nLicense: GPL-2+ or MIT\n\n"
                      "Files: debian/*\nCopyright: 2021 B\nLicense: Expat\n Permission is hereby granted\n\n"
                      "License: MIT\n Text of MIT\n")
free = sys.argv[2] + "/free"
open(free, "w").write("This package was debianized by someone.\nLicense: GPL\n")
assert dep5_licenses(dep5) == ["GPL-2+", "MIT", "Expat"], dep5_licenses(dep5)
assert dep5_licenses(free) is None
assert dep5_licenses(sys.argv[2] + "/none") is None
PY
build "$work/a.tar" 1700000000
build "$work/b.tar" 1700000000
build "$work/c.tar" 1700000001
cmp -s "$work/a.tar" "$work/b.tar" || fail "two builds with the same SOURCE_DATE_EPOCH differ"
cmp -s "$work/a.cdx.json" "$work/b.cdx.json" || fail "two builds give different SBOMs"
cmp -s "$work/a.tar" "$work/c.tar" && fail "another SOURCE_DATE_EPOCH gives the same archive"
grep -q '^image: digest sha256:' "$work/a.tar.log" || fail "no digest printed"
grep -qx "image: sbom $work/a.cdx.json" "$work/a.tar.log" || fail "the SBOM's path is not printed"
grep -q '^image: size [0-9]* bytes archived' "$work/a.tar.log" || fail "no size printed"

# The layout: index -> manifest -> config and one layer.
mkdir "$work/oci" "$work/root"
tar -xf "$work/a.tar" -C "$work/oci"
python3 - "$work/oci" "$work/root" <<'PY' || fail "the OCI layout"
import hashlib, json, os, sys, tarfile
oci, root = sys.argv[1:]
def blob(digest):
    path = os.path.join(oci, "blobs", *digest.split(":"))
    data = open(path, "rb").read()
    assert "sha256:" + hashlib.sha256(data).hexdigest() == digest, f"{digest} does not match"
    return data
index = json.load(open(os.path.join(oci, "index.json")))
assert json.load(open(os.path.join(oci, "oci-layout")))["imageLayoutVersion"] == "1.0.0"
manifest = json.loads(blob(index["manifests"][0]["digest"]))
config = json.loads(blob(manifest["config"]["digest"]))
c = config["config"]
assert c["User"] == "65532:65532", c["User"]
assert c["Entrypoint"] == ["/usr/bin/brindlesync"], c["Entrypoint"]
assert c["WorkingDir"] == "/work", c["WorkingDir"]
assert "PROGRESS_BAR=auto" in c["Env"], c["Env"]
for label in ("title", "version", "revision", "created", "licenses", "source"):
    assert c["Labels"].get("org.opencontainers.image." + label), "no label " + label
assert config["created"] == "2023-11-14T22:13:20Z", config["created"]
layer = manifest["layers"][0]
blob(layer["digest"])
with tarfile.open(os.path.join(oci, "blobs", *layer["digest"].split(":"))) as t:
    for m in t.getmembers():
        assert m.mtime <= 1700000000, f"{m.name} is dated after SOURCE_DATE_EPOCH"
        assert m.uid == 0 and m.gid == 0, f"{m.name} is not root's"
        assert not (m.mode & 0o022) or m.issym(), f"{m.name} is writable by others"
    t.extractall(root)
PY
for f in usr/bin/brindlesync usr/lib64/ld-linux-x86-64.so.2 etc/ssl/certs/ca-certificates.crt \
  usr/share/zoneinfo/Europe/Paris usr/share/zoneinfo/UTC etc/passwd \
  usr/share/doc/brindlesync/packages.txt; do
  [ -s "$work/root/$f" ] || fail "the image lacks /$f"
done
grep -q '^brindlesync:x:65532:65532:' "$work/root/etc/passwd" || fail "no passwd entry for 65532"
grep -q '^libcurl4 ' "$work/root/usr/share/doc/brindlesync/packages.txt" ||
  fail "packages.txt does not name libcurl4"
[ -d "$work/root/work" ] && [ -z "$(ls -A "$work/root/work")" ] || fail "/work is not an empty folder"

# The CA bundle: each certificate of the package's files, once, and nothing else.
bundle=$work/root/etc/ssl/certs/ca-certificates.crt
mapfile -t certs < <(dpkg-query -L ca-certificates | grep '^/usr/share/ca-certificates/.*\.crt$')
[ "${#certs[@]}" -gt 0 ] || fail "ca-certificates lists no certificate"
[ "$(grep -c -- '-----BEGIN CERTIFICATE-----' "$bundle")" -eq "${#certs[@]}" ] ||
  fail "the bundle holds $(grep -c -- '-----BEGIN CERTIFICATE-----' "$bundle") certificates, the package ${#certs[@]}"
# A certificate's body, for comparisons: its base64 lines only.
body() { sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/{/-----/d;p}' "$1" | tr -d '\r\n'; }
bundle_body=$(tr -d '\r\n' <"$bundle")
for cert in "${certs[@]}"; do
  [[ $bundle_body == *"$(body "$cert")"* ]] || fail "the bundle lacks $cert"
done
for cert in /usr/local/share/ca-certificates/*.crt; do
  [ -f "$cert" ] || continue
  [[ $bundle_body != *"$(body "$cert")"* ]] || fail "the bundle holds this host's own $cert"
done

# The copyright files: one per package listed, and the job's own.
while read -r package _; do
  [ -s "$work/root/usr/share/doc/$package/copyright" ] ||
    fail "the image lacks /usr/share/doc/$package/copyright"
done <"$work/root/usr/share/doc/brindlesync/packages.txt"
cmp -s "$work/root/usr/share/doc/brindlesync/copyright" "$source_dir/packaging/debian/copyright" ||
  fail "the image lacks the job's copyright file"

# The SBOM: the one beside the archive, listing the packages of packages.txt with their versions.
sbom=$work/root/usr/share/doc/brindlesync/sbom.cdx.json
cmp -s "$sbom" "$work/a.cdx.json" || fail "the SBOM in the image is not the one beside the archive"
python3 - "$sbom" "$work/root/usr/share/doc/brindlesync/packages.txt" "$work/root/usr/bin/brindlesync" <<'PY' || fail "the SBOM's packages"
import hashlib, json, sys
bom = json.load(open(sys.argv[1]))
def compiled(c):
    return any(p["name"] == "brindlesync:compiled-in" for p in c.get("properties", []))
listed = sorted(tuple(line.split()) for line in open(sys.argv[2]) if line.strip())
found = sorted((c["name"], c["version"]) for c in bom["components"] if "purl" in c and not compiled(c))
assert found == listed, f"SBOM {found} != packages.txt {listed}"
# The main component: the job as the image holds it, with its SHA-256.
job = bom["metadata"]["component"]
assert job["name"] == "brindlesync" and job["type"] == "application", job
digest = hashlib.sha256(open(sys.argv[3], "rb").read()).hexdigest()
assert job["hashes"] == [{"alg": "SHA-256", "content": digest}], job["hashes"]
# Every library compiled into the job, header-only ones included (tl::expected), and nothing
# that only the tests use (cpp-httplib).
headers = {c["name"] for c in bom["components"] if compiled(c)}
for name in ("libexpected-dev", "libfmt-dev", "libsimdjson-dev", "libcurl4-openssl-dev", "libre2-dev"):
    assert name in headers, f"{name} is not listed as compiled into the job: {sorted(headers)}"
assert "libcpp-httplib-dev" not in headers, "cpp-httplib is the tests' alone"
refs = {c["bom-ref"] for c in bom["components"]}
assert set(bom["dependencies"][0]["dependsOn"]) == refs and bom["dependencies"][0]["ref"] == "brindlesync"
# Licences from the machine-readable copyright files.
zlib = next(c for c in bom["components"] if c["name"] == "zlib1g")
assert zlib.get("licenses") == [{"license": {"name": "Zlib"}}], zlib.get("licenses")
assert sum("licenses" in c for c in bom["components"]) >= len(bom["components"]) // 2
assert all(c["purl"].startswith(f"pkg:deb/debian/{c['name']}@") for c in bom["components"] if "purl" in c)
assert bom["metadata"]["timestamp"] == "2023-11-14T22:13:20Z", bom["metadata"]["timestamp"]
PY
if [ -d "$source_dir/tests/packaging/sbom/node_modules/@cyclonedx" ] && command -v node >/dev/null; then
  node "$source_dir/tests/packaging/sbom/check.mjs" "$sbom" || fail "the SBOM is not valid CycloneDX"
else
  fail "the SBOM's schema check needs node and tests/packaging/sbom/node_modules (scripts/deps.sh)"
fi
# The job starts from the image's files alone: its loader and libraries, none of the host's.
root=$work/root
"$root/usr/lib64/ld-linux-x86-64.so.2" --inhibit-cache --library-path "$root/usr/lib/x86_64-linux-gnu" \
  "$root/usr/bin/brindlesync" --version | grep -q '^brindlesync ' || fail "the image's job does not start"

[ "$failures" -eq 0 ] || exit 1
echo "image: passed"
