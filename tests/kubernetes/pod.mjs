// Turns a rendered overlay into what `podman kube play` runs in place of the CronJob: the Pod
// that the CronJob's pod template makes, after the ConfigMaps its settings come from (the base's
// defaults and the tenant's own). Debian 12's
// podman (4.3) cannot mount a Secret as a volume, so the Secret's files are written where a
// kubelet would put them, mode 0400 for the pod's user (the defaultMode; owner 65532, as the
// pod's fsGroup would make them readable), and the volume becomes a host directory holding them.
//
//   node pod.mjs rendered.yaml OUT_DIR POD_NAME IMAGE [NAME=VALUE...]
//
// Writes OUT_DIR/pod.yaml and OUT_DIR/secrets/<key> for each key of the Secret. IMAGE replaces
// the container's image (the one under test); each NAME=VALUE replaces the value of that `env`
// entry of the container, or of that setting in the ConfigMaps (the Pushgateway address of the
// test's own gateway).

import fs from 'node:fs';
import path from 'node:path';

import yaml from 'js-yaml';

const [rendered, outDir, podName, image, ...overrides] = process.argv.slice(2);
const objects = yaml.loadAll(fs.readFileSync(rendered, 'utf8')).filter(Boolean);
const cronJob = objects.find((o) => o.kind === 'CronJob');
const secret = objects.find((o) => o.kind === 'Secret');
const configMaps = objects.filter((o) => o.kind === 'ConfigMap');
if (!cronJob || !secret || configMaps.length === 0) {
  console.error('the render holds no CronJob, Secret or ConfigMap');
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
  const value = override.slice(at + 1);
  const entry = (container.env ?? []).find((e) => e.name === name);
  if (entry) {
    entry.value = value;
    continue;
  }
  // A setting of the ConfigMaps: set in each of them (podman 4.3 does not give an `env` entry
  // the precedence Kubernetes gives it over envFrom), the tenant's at least.
  const maps = configMaps.filter((m) => m.data && name in m.data);
  for (const map of maps.length > 0 ? maps : configMaps.slice(-1)) {
    map.data ??= {};
    map.data[name] = value;
  }
}

const volume = pod.spec.volumes.find((v) => v.secret?.secretName === secret.metadata.name);
if (!volume) {
  console.error('the pod mounts no volume of the Secret');
  process.exit(1);
}
const secretsDir = path.join(outDir, 'secrets');
fs.mkdirSync(secretsDir, { mode: 0o755 });
const user = pod.spec.securityContext.runAsUser;
for (const [key, value] of Object.entries(secret.data ?? {})) {
  const file = path.join(secretsDir, key);
  fs.writeFileSync(file, Buffer.from(value, 'base64'), { mode: volume.secret.defaultMode });
  fs.chmodSync(file, volume.secret.defaultMode);
  fs.chownSync(file, user, pod.spec.securityContext.fsGroup ?? user);
}
delete volume.secret;
volume.hostPath = { path: path.resolve(secretsDir), type: 'Directory' };

fs.writeFileSync(path.join(outDir, 'pod.yaml'),
  [...configMaps, pod].map((o) => yaml.dump(o)).join('---\n'));
