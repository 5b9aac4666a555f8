// Offline checks of a rendered kustomize overlay (multi-document YAML on standard input or in
// the file named by the first argument), with no cluster:
//   1. schema: kubernetes-models validates each object (types, enums, quantities, required
//      fields);
//   2. unknown fields: a round trip through @kubernetes/client-node's typed (de)serialiser must
//      give back the same object (a misspelt or misplaced field is dropped on the way);
//   3. the job's own rules: the CronJob as the operations guide describes it, its schedule
//      parsed and firing every 30 minutes, its settings from the ConfigMap generated beside it
//      and its secrets as files of the Secret generated beside it, mounted read-only with mode
//      0400, never in the environment.
// Prints one line per fault and exits 1 when there is any.
//
//   node check.mjs rendered.yaml
//   node check.mjs --self-test rendered.yaml   # every known fault injected must be caught

import fs from 'node:fs';
import { isDeepStrictEqual } from 'node:util';

import yaml from 'js-yaml';
import { dumpYaml, loadAllYaml } from '@kubernetes/client-node';
import { CronExpressionParser } from 'cron-parser';
import { CronJob } from 'kubernetes-models/batch/v1';
import { ConfigMap, Secret } from 'kubernetes-models/v1';

const models = { 'batch/v1 CronJob': CronJob, 'v1 Secret': Secret, 'v1 ConfigMap': ConfigMap };

// The settings that hold a credential: files of the Secret, named by NAME_FILE.
const secretSettings = ['RMM_PASSWORD', 'SALESFORCE_PWD', 'SALESFORCE_SECURITY_TOKEN',
  'SALESFORCE_CLIENT_SECRET', 'TEAMS_URL', 'METRICS_PUSHGATEWAY_URL'];

// The job's stop: 20 s for the requests in flight, then the metrics push (10 s).
const stopDelaySeconds = 30;

function schemaFaults(object) {
  const Model = models[`${object.apiVersion} ${object.kind}`];
  if (!Model) return [`no schema for ${object.apiVersion} ${object.kind}`];
  try {
    new Model(object).validate();
    return [];
  } catch (error) {
    return [`schema: ${object.kind} ${object.metadata?.name}: ${error.message.split('\n')[0]}`];
  }
}

// Fields the typed model does not know are lost in the round trip.
function roundTripFaults(object) {
  try {
    const [typed] = loadAllYaml(yaml.dump(object));
    const back = yaml.load(dumpYaml(typed));
    if (isDeepStrictEqual(back, object)) return [];
    return [`unknown or misplaced field in ${object.kind} ${object.metadata?.name}: ${firstDifference(object, back)}`];
  } catch (error) {
    return [`round trip: ${object.kind}: ${error.message}`];
  }
}

function firstDifference(a, b, path = '') {
  if (typeof a !== 'object' || a === null || typeof b !== 'object' || b === null) {
    return `${path || '/'}: ${JSON.stringify(a)} became ${JSON.stringify(b)}`;
  }
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (!isDeepStrictEqual(a[key], b[key])) return firstDifference(a[key], b[key], `${path}/${key}`);
  }
  return path;
}

// Every 30 minutes, at any two minutes of the hour half an hour apart.
function scheduleFaults(schedule, timeZone) {
  // Kubernetes takes the five fields of cron (or a macro): no seconds, no missing field.
  if (typeof schedule !== 'string' || (schedule.trim().split(/\s+/).length !== 5 && !schedule.startsWith('@'))) {
    return [`schedule "${schedule}" is not five cron fields`];
  }
  let expression;
  try {
    expression = CronExpressionParser.parse(schedule, {
      currentDate: new Date('2026-01-01T00:00:00Z'),
      tz: timeZone || 'UTC',
    });
  } catch (error) {
    return [`schedule "${schedule}": ${error.message}`];
  }
  const times = expression.take(49).map((date) => date.getTime());
  for (let i = 1; i < times.length; i++) {
    if (times[i] - times[i - 1] !== 30 * 60 * 1000) {
      return [`schedule "${schedule}" does not run every 30 minutes`];
    }
  }
  return [];
}

// A Pushgateway address without user information holds no credential and may stay in the
// environment; every other secret setting is a file.
function holdsSecret(name, value) {
  if (name === 'METRICS_PUSHGATEWAY_URL') return /^[a-z]+:\/\/[^/]*@/i.test(value ?? '');
  return secretSettings.includes(name);
}

// The secrets come as files of the Secret generated beside the CronJob: a read-only volume,
// mode 0400, that each NAME_FILE points into; no secret in the environment or the ConfigMap.
function secretFaults(pod, container, configMaps, secrets, expect) {
  const volume = (pod.volumes ?? []).find((v) => v.secret);
  expect(volume && secrets.includes(volume.secret.secretName), 'a volume of the Secret generated beside it');
  if (!volume) return;
  expect(volume.secret.defaultMode === 0o400, 'the secret files must be mode 0400');
  const mount = (container.volumeMounts ?? []).find((m) => m.name === volume.name);
  expect(mount?.readOnly === true, 'the secrets mounted read-only');
  expect(pod.securityContext?.fsGroup === 65532, 'fsGroup 65532, so that the job reads its 0400 files');
  const env = container.env ?? [];
  for (const name of secretSettings.filter((n) => n !== 'METRICS_PUSHGATEWAY_URL')) {
    const file = env.find((e) => e.name === `${name}_FILE`)?.value ?? '';
    expect(mount && file.startsWith(`${mount.mountPath}/`), `${name}_FILE names a file of the secrets volume`);
  }
  for (const e of env) expect(!holdsSecret(e.name, e.value), `${e.name} is a secret in the environment`);
  for (const data of configMaps.map((c) => c.data ?? {})) {
    for (const [name, value] of Object.entries(data)) {
      expect(!holdsSecret(name, value), `${name} is a secret in the ConfigMap`);
    }
  }
}

function cronJobFaults(cronJob, configMaps, secrets) {
  const faults = [];
  const expect = (condition, text) => condition || faults.push(`CronJob ${cronJob.metadata.name}: ${text}`);
  const spec = cronJob.spec ?? {};
  const job = spec.jobTemplate?.spec ?? {};
  const pod = job.template?.spec ?? {};
  const containers = pod.containers ?? [];
  faults.push(...scheduleFaults(spec.schedule, spec.timeZone));
  expect(spec.concurrencyPolicy === 'Forbid', 'concurrencyPolicy must be Forbid');
  expect(spec.startingDeadlineSeconds > 0, 'startingDeadlineSeconds must be set');
  expect(spec.successfulJobsHistoryLimit >= 1 && spec.failedJobsHistoryLimit >= 1, 'history limits must be set');
  expect(job.backoffLimit === 0, 'backoffLimit must be 0: a failed run waits for its next schedule');
  expect(job.activeDeadlineSeconds > 0 && job.activeDeadlineSeconds < 30 * 60,
    'activeDeadlineSeconds must end a run before the next is due');
  expect(job.ttlSecondsAfterFinished > 0, 'ttlSecondsAfterFinished must be set');
  expect(pod.restartPolicy === 'Never', 'restartPolicy must be Never');
  expect(pod.automountServiceAccountToken === false, 'no service-account token may be mounted');
  expect(pod.terminationGracePeriodSeconds > stopDelaySeconds,
    `terminationGracePeriodSeconds must exceed the job's stop delay (${stopDelaySeconds} s)`);
  expect(pod.securityContext?.runAsNonRoot === true && pod.securityContext?.runAsUser === 65532,
    'the pod must run as the non-root user 65532');
  expect(pod.securityContext?.seccompProfile?.type === 'RuntimeDefault', 'seccompProfile must be RuntimeDefault');
  expect(containers.length === 1, 'one container');
  for (const c of containers) {
    const sc = c.securityContext ?? {};
    expect(sc.readOnlyRootFilesystem === true, 'readOnlyRootFilesystem');
    expect(sc.allowPrivilegeEscalation === false, 'allowPrivilegeEscalation must be false');
    expect(isDeepStrictEqual(sc.capabilities?.drop, ['ALL']), 'every capability dropped');
    expect(c.resources?.requests?.memory && c.resources?.limits?.memory, 'memory request and limit');
    expect(c.resources?.requests?.cpu && c.resources?.limits?.cpu, 'CPU request and limit');
    const mounts = (c.volumeMounts ?? []).filter((m) => !m.readOnly).map((m) => m.name);
    const emptyDirs = (pod.volumes ?? []).filter((v) => v.emptyDir).map((v) => v.name);
    expect(mounts.length > 0 && mounts.every((m) => emptyDirs.includes(m)), 'writes go to an emptyDir');
    const refs = (c.envFrom ?? []).map((e) => e.configMapRef?.name).filter(Boolean);
    expect(refs.length === 1 && configMaps.some((m) => m.metadata.name === refs[0]),
      'settings from the ConfigMap generated beside it');
    expect(!(c.envFrom ?? []).some((e) => e.secretRef), 'no secret through envFrom');
    secretFaults(pod, c, configMaps, secrets, expect);
    const env = Object.fromEntries((c.env ?? []).map((e) => [e.name, e.value]));
    expect(/^https?:\/\//.test(env.METRICS_PUSHGATEWAY_URL ?? ''), 'METRICS_PUSHGATEWAY_URL set');
    expect((env.METRICS_INSTANCE ?? '') !== '', 'METRICS_INSTANCE set to the tenant');
  }
  return faults;
}

export function check(objects) {
  const faults = [];
  for (const object of objects) faults.push(...schemaFaults(object), ...roundTripFaults(object));
  const cronJobs = objects.filter((o) => o.kind === 'CronJob');
  const secrets = objects.filter((o) => o.kind === 'Secret').map((o) => o.metadata.name);
  const configMaps = objects.filter((o) => o.kind === 'ConfigMap');
  if (cronJobs.length !== 1) faults.push(`expected one CronJob, found ${cronJobs.length}`);
  for (const cronJob of cronJobs) faults.push(...cronJobFaults(cronJob, configMaps, secrets));
  return faults;
}

// Faults a checker must catch, each made on a copy of a good render.
const mutations = [
  ['wrong type', (o) => { cronJob(o).spec.startingDeadlineSeconds = 'ten minutes'; }],
  ['wrong enum', (o) => { cronJob(o).spec.concurrencyPolicy = 'Sometimes'; }],
  ['bad quantity', (o) => { container(o).resources.limits.memory = '256 megs'; }],
  ['unknown field', (o) => { container(o).securityContext.readOnlyRootFileSystem = true; }],
  ['misplaced field', (o) => { cronJob(o).spec.jobTemplate.spec.template.spec.runAsUser = 65532; }],
  ['bad cron', (o) => { cronJob(o).spec.schedule = '*/30 * * *'; }],
  ['seconds field', (o) => { cronJob(o).spec.schedule = '0 */30 * * * *'; }],
  ['hourly cron', (o) => { cronJob(o).spec.schedule = '7 * * * *'; }],
  ['retried run', (o) => { cronJob(o).spec.jobTemplate.spec.backoffLimit = 6; }],
  ['root user', (o) => { podSpec(o).securityContext.runAsUser = 0; }],
  ['writable root', (o) => { container(o).securityContext.readOnlyRootFilesystem = false; }],
  ['token mounted', (o) => { delete podSpec(o).automountServiceAccountToken; }],
  ['short grace', (o) => { podSpec(o).terminationGracePeriodSeconds = 10; }],
  ['missing secret', (o) => { o.splice(o.findIndex((x) => x.kind === 'Secret'), 1); }],
  ['missing config map', (o) => { o.splice(o.findIndex((x) => x.kind === 'ConfigMap'), 1); }],
  ['secret in the environment', (o) => { container(o).env.push({ name: 'RMM_PASSWORD', value: 'x' }); }],
  ['secret through envFrom', (o) => { container(o).envFrom.push({ secretRef: { name: 'brindlesync-env' } }); }],
  ['secret in the config map', (o) => { o.find((x) => x.kind === 'ConfigMap').data.SALESFORCE_PWD = 'x'; }],
  ['credentials in the gateway address', (o) => {
    container(o).env.find((e) => e.name === 'METRICS_PUSHGATEWAY_URL').value = 'https://u:p@gw:9091';
  }],
  ['secret files readable by others', (o) => { podSpec(o).volumes.find((v) => v.secret).secret.defaultMode = 0o444; }],
  ['secrets mounted writable', (o) => {
    container(o).volumeMounts.find((m) => m.mountPath.startsWith('/run/secrets')).readOnly = false;
  }],
  ['secret file outside the volume', (o) => {
    container(o).env.find((e) => e.name === 'TEAMS_URL_FILE').value = '/work/TEAMS_URL';
  }],
];
const cronJob = (objects) => objects.find((o) => o.kind === 'CronJob');
const podSpec = (objects) => cronJob(objects).spec.jobTemplate.spec.template.spec;
const container = (objects) => podSpec(objects).containers[0];

function main(args) {
  const selfTest = args[0] === '--self-test';
  const file = selfTest ? args[1] : args[0];
  const objects = yaml.loadAll(fs.readFileSync(file ?? 0, 'utf8')).filter(Boolean);
  const faults = check(objects);
  for (const fault of faults) console.log(`fault: ${fault}`);
  if (!selfTest || faults.length > 0) {
    if (faults.length === 0) console.log(`ok: ${objects.length} objects`);
    return faults.length === 0 ? 0 : 1;
  }
  let missed = 0;
  for (const [name, mutate] of mutations) {
    const copy = structuredClone(objects);
    mutate(copy);
    const caught = check(copy);
    if (caught.length === 0) {
      console.log(`missed: ${name}`);
      missed++;
    } else {
      console.log(`caught: ${name}: ${caught[0]}`);
    }
  }
  return missed === 0 ? 0 : 1;
}

process.exitCode = main(process.argv.slice(2));
