// Turns a rendered overlay into what `podman kube play` runs in place of the CronJob: the
// Pod that the CronJob's pod template makes, and the Secret's data as podman keeps a secret
// for `envFrom.secretRef` (a JSON object of base64 values).
//
//   node pod.mjs rendered.yaml OUT_DIR POD_NAME IMAGE [NAME=VALUE...]
//
// Writes OUT_DIR/pod.yaml and OUT_DIR/secret.json and prints the Secret's name. IMAGE replaces
// the container's image (the one under test); each NAME=VALUE replaces the value of that `env`
// entry of the container (the Pushgateway address of the test's own gateway).

import fs from 'node:fs';
import path from 'node:path';

import yaml from 'js-yaml';

const [rendered, outDir, podName, image, ...overrides] = process.argv.slice(2);
const objects = yaml.loadAll(fs.readFileSync(rendered, 'utf8')).filter(Boolean);
const cronJob = objects.find((o) => o.kind === 'CronJob');
const secret = objects.find((o) => o.kind === 'Secret');
if (!cronJob || !secret) {
  console.error('the render holds no CronJob or no Secret');
  process.exit(1);
}

const template = cronJob.spec.jobTemplate.spec.template;
const pod = {
  apiVersion: 'v1',
  kind: 'Pod',
  metadata: { ...template.metadata, name: podName },
  spec: structuredClone(template.spec),
};
const container = pod.spec.containers[0];
container.image = image;
for (const override of overrides) {
  const at = override.indexOf('=');
  const name = override.slice(0, at);
  const entry = (container.env ?? []).find((e) => e.name === name);
  if (!entry) {
    console.error(`the container has no env entry ${name}`);
    process.exit(1);
  }
  entry.value = override.slice(at + 1);
}

fs.writeFileSync(path.join(outDir, 'pod.yaml'), yaml.dump(pod));
fs.writeFileSync(path.join(outDir, 'secret.json'), JSON.stringify(secret.data ?? {}));
console.log(secret.metadata.name);
