#!/usr/bin/env python3
"""The CycloneDX SBOM of the job's image, from dpkg's own data (scripts/image.sh runs it).

  sbom.py VERSION REVISION CREATED DISTRO JOB_BINARY < PACKAGES

JOB_BINARY is the job as the image holds it: the SBOM's main component, with its SHA-256.
PACKAGES has one tab-separated line per Debian package:
  KIND NAME VERSION ARCH SOURCE SOURCE_VERSION MAINTAINER HOMEPAGE COPYRIGHT_FILE
KIND is "shipped" (the image holds its files: a shared library, the CA bundle, the time zones)
or "compiled" (its headers were compiled into the job: header-only libraries and the header
parts of the others). Each package's licences come from its copyright file when that file is
machine-readable (DEP-5: its first line names the copyright-format 1.0); otherwise none is
claimed. Every value comes from the inputs, so that the same inputs give the same bytes.
"""
import hashlib
import json
import sys
import uuid
from urllib.parse import quote

DEP5 = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"


def dep5_licenses(path):
    """The licence short names of a DEP-5 copyright file's Files paragraphs, in order of first
    appearance; None when the file is not machine-readable (or cannot be read)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    lines = text.splitlines()
    if not lines or not lines[0].startswith("Format:") or \
            DEP5 not in lines[0].replace("http://", "https://"):
        return None
    names = []
    for paragraph in text.split("\n\n"):
        fields = {}
        for line in paragraph.splitlines():
            if line[:1] in (" ", "\t") or ":" not in line:
                continue
            key, _, value = line.partition(":")
            fields[key.strip().lower()] = value.strip()
        if "files" in fields and fields.get("license"):
            # "GPL-2+ or MIT", "BSD-3-clause and Expat": each name apart.
            for word in fields["license"].replace(",", " ").split():
                if word.lower() in ("or", "and", "with", "exception") or not word.strip("()"):
                    continue
                name = word.strip("()")
                if name not in names:
                    names.append(name)
    return names


def main(argv):
    version, revision, created, distro, binary = argv[1:6]
    with open(binary, "rb") as f:
        job_sha = hashlib.sha256(f.read()).hexdigest()
    components, shipped, compiled = [], [], []
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        kind, name, ver, arch, source, source_version, maintainer, homepage, copyright = line.split("\t")
        purl = f"pkg:deb/debian/{name}@{quote(ver, safe='.-_~')}?arch={arch}&distro={distro}"
        component = {
            "type": "data" if name in ("ca-certificates", "tzdata") else "library",
            "bom-ref": purl,
            "supplier": {"name": "Debian", "url": ["https://www.debian.org"]},
            "publisher": maintainer,
            "name": name,
            "version": ver,
        }
        licenses = dep5_licenses(copyright) if copyright else None
        if licenses:
            component["licenses"] = [{"license": {"name": n}} for n in licenses]
        component["purl"] = purl
        properties = [{"name": "debian:source", "value": f"{source} {source_version}"}]
        if kind == "shipped":
            properties.append({"name": "debian:copyright", "value": f"/usr/share/doc/{name}/copyright"})
        else:
            properties.append({"name": "brindlesync:compiled-in", "value": "headers"})
        properties.append({"name": "debian:copyright-format",
                           "value": "DEP-5" if licenses is not None else "not machine-readable"})
        component["properties"] = properties
        if homepage:
            component["externalReferences"] = [{"type": "website", "url": homepage}]
        components.append(component)
        (shipped if kind == "shipped" else compiled).append(purl)
    job = {
        "type": "application",
        "bom-ref": "brindlesync",
        "name": "brindlesync",
        "version": version,
        "hashes": [{"alg": "SHA-256", "content": job_sha}],
        "licenses": [{"license": {"name": "All rights reserved (no licence published)"}}],
        "properties": [
            {"name": "revision", "value": revision},
            {"name": "path", "value": "/usr/bin/brindlesync"},
            {"name": "copyright", "value": "/usr/share/doc/brindlesync/copyright"},
        ],
    }
    refs = shipped + compiled
    # The serial number follows from the content, as the rest does.
    serial = uuid.uuid5(uuid.NAMESPACE_URL,
                        "brindlesync-image:" + json.dumps([version, revision, job_sha, refs]))
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": serial.urn,
        "version": 1,
        "metadata": {
            "timestamp": created,
            "tools": {"components": [{"type": "application", "name": "scripts/image.sh", "version": version}]},
            "component": job,
            "properties": [{"name": "brindlesync:image", "value": f"the OCI image of brindlesync {version}"}],
        },
        "components": components,
        "dependencies": [{"ref": "brindlesync", "dependsOn": refs}] + [{"ref": r} for r in refs],
    }
    json.dump(bom, sys.stdout, indent=2, ensure_ascii=False)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
