// Validates a CycloneDX JSON document against the schema of its specVersion, strictly (no field
// CycloneDX does not define), with CycloneDX's own library and the schemas it ships: no
// network. Prints "valid", or each error, and exits 1 on any.
//
//   node check.mjs sbom.cdx.json

import fs from 'node:fs';

import { Spec, Validation } from '@cyclonedx/cyclonedx-library';

const text = fs.readFileSync(process.argv[2], 'utf8');
const { specVersion } = JSON.parse(text);
const version = Object.values(Spec.Version).find((v) => v === specVersion);
if (!version) {
  console.log(`unknown specVersion ${specVersion}`);
  process.exit(1);
}
const errors = await new Validation.JsonStrictValidator(version).validate(text);
if (errors === null) {
  console.log('valid');
} else {
  for (const error of errors) console.log(`${error.instancePath || '/'}: ${error.message}`);
  process.exitCode = 1;
}
