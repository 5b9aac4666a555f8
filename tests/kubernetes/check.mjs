// Offline checks of a rendered kustomize overlay (multi-document YAML on standard input or in
// the file named by the first argument; check.sh puts the namespace's render before it), with no
// cluster:
//   1. schema: kubernetes-models validates each object (types, enums, quantities, required
//      fields);
//   2. unknown fields: a round trip through @kubernetes/client-node's typed (de)serialiser must
//      give back the same object (a misspelt or misplaced field is dropped on the way);
//   3. the job's own rules: the CronJob as the operations guide describes it; its schedule any
//      that Kubernetes takes whose runs lie at least the run's deadline apart; the tenant's name
//      (from the CronJob's name) on every label and setting that names it; the image by digest;
//      disruptions not counted as failed runs; its settings from the base's defaults and the
//      tenant's ConfigMap generated beside it, in that order (the tenant's win), with no `env`
//      entry over a setting of the tenant's; RUN_INTERVAL that of its schedule; one Pushgateway
//      address, plain or as a secret file; its secrets as files of the Secrets generated beside
//      it, mounted read-only and readable by the job alone, never in the environment; every
//      object labelled with its tenant (what `kubectl apply --prune -l` keeps); the namespace
//      made, under the restricted Pod Security Standard.
// Prints one line per fault and exits 1 when there is any.
//
//   node check.mjs rendered.yaml
//   node check.mjs --self-test rendered.yaml   # every known fault injected must be caught, and
//                                              # every valid variant taken
//   node check.mjs --docs operations.md rendered.yaml   # also: the guide's figures are the render's

import fs from 'node:fs';
import { isDeepStrictEqual } from 'node:util';

import yaml from 'js-yaml';
import { dumpYaml, loadAllYaml } from '@kubernetes/client-node';
import { CronExpressionParser } from 'cron-parser';
import { CronJob } from 'kubernetes-models/batch/v1';
import { ConfigMap, Namespace, Secret } from 'kubernetes-models/v1';

const models = {
  'batch/v1 CronJob': CronJob, 'v1 Secret': Secret, 'v1 ConfigMap': ConfigMap, 'v1 Namespace': Namespace,
};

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

// A Go duration, as `@every` takes it ("1h30m", "90m", "1.5h"), in milliseconds; NaN if none.
function goDuration(text) {
  const units = { ns: 1e-6, us: 1e-3, 'µs': 1e-3, ms: 1, s: 1e3, m: 60e3, h: 3600e3 };
  const parts = [...text.matchAll(/(\d+(?:\.\d*)?|\.\d+)(ns|us|µs|ms|s|m|h)/g)];
  if (parts.length === 0 || parts.map((p) => p[0]).join('') !== text) return NaN;
  return parts.reduce((sum, [, number, unit]) => sum + Number(number) * units[unit], 0);
}

// The cron fields Kubernetes takes (robfig/cron's standard parser): numbers, *, ranges, steps,
// lists, ? for any day, and names of months and week days; none of L, W or #, which some other
// crons know.
const fieldPattern = [/^[0-9*,\-/]+$/, /^[0-9*,\-/]+$/, /^[0-9*,\-/?]+$/, /^([0-9*,\-/]|[A-Za-z]{3})+$/,
  /^([0-9*,\-/?]|[A-Za-z]{3})+$/];
const macros = { '@yearly': '0 0 1 1 *', '@annually': '0 0 1 1 *', '@monthly': '0 0 1 * *',
  '@weekly': '0 0 * * 0', '@daily': '0 0 * * *', '@midnight': '0 0 * * *', '@hourly': '0 * * * *' };

// The shortest and the longest time between two runs of a schedule, in milliseconds ({shortest:
// Infinity, longest: Infinity} for one that runs at most once in the years looked at), or a text
// saying why Kubernetes would refuse it. Looks at the first 200 runs from 2026 on, within eight
// years: days, weeks and months of runs, as often as the schedule fires, which is where the
// shortest and the longest gaps lie. Each schedule once.
const intervals = new Map();
export function runGaps(schedule, timeZone) {
  const key = JSON.stringify([schedule, timeZone]);
  if (!intervals.has(key)) intervals.set(key, computeRunGaps(schedule, timeZone));
  return intervals.get(key);
}

function computeRunGaps(schedule, timeZone) {
  if (typeof schedule !== 'string') return `schedule ${JSON.stringify(schedule)} is no text`;
  if (/^\s*(CRON_)?TZ=/.test(schedule)) return `schedule "${schedule}": set timeZone, not TZ=`;
  if (schedule.startsWith('@every ')) {
    const every = goDuration(schedule.slice(7).trim());
    return every >= 1000 ? { shortest: every, longest: every }
      : `schedule "${schedule}": not a duration of a second or more`;
  }
  const expression = macros[schedule.trim()] ?? schedule;
  const fields = expression.trim().split(/\s+/);
  if (fields.length !== 5) return `schedule "${schedule}" is not five cron fields`;
  const bad = fields.findIndex((field, i) => !fieldPattern[i].test(field));
  if (bad >= 0) return `schedule "${schedule}": "${fields[bad]}" is no field Kubernetes takes`;
  let times;
  try {
    const parsed = CronExpressionParser.parse(expression, {
      currentDate: new Date('2026-01-01T00:00:00Z'),
      endDate: new Date('2034-01-01T00:00:00Z'),
      // UTC by its fixed-offset name: the same times, without a time-zone database look-up
      // at every run computed.
      tz: !timeZone || /^(Etc\/)?(UTC|UCT|Zulu|Universal)$/.test(timeZone) ? 'UTC' : timeZone,
    });
    times = [];
    try {
      while (times.length < 200) times.push(parsed.next().getTime());
    } catch (error) {
      // Past the eight years: what was found is enough.
      if (!/out of the time span/i.test(error.message)) throw error;
    }
  } catch (error) {
    return `schedule "${schedule}": ${error.message}`;
  }
  if (times.length === 0) return `schedule "${schedule}" never runs`;
  let shortest = Infinity;
  let longest = times.length > 1 ? 0 : Infinity;
  for (let i = 1; i < times.length; i++) {
    shortest = Math.min(shortest, times[i] - times[i - 1]);
    longest = Math.max(longest, times[i] - times[i - 1]);
  }
  return { shortest, longest };
}

function scheduleFaults(spec, deadlineSeconds) {
  const gaps = runGaps(spec.schedule, spec.timeZone);
  if (typeof gaps === 'string') return [gaps];
  const interval = gaps.shortest;
  if (interval < deadlineSeconds * 1000) {
    return [`schedule "${spec.schedule}" starts runs ${interval / 1000} s apart, less than the `
      + `run's deadline (activeDeadlineSeconds ${deadlineSeconds}): a run would still be going`];
  }
  return [];
}

// A RUN_INTERVAL as the job takes it ("30m", "24h", "1h30m", "7d"), in milliseconds; NaN if
// none.
export function runInterval(text) {
  const units = { s: 1e3, m: 60e3, h: 3600e3, d: 86400e3 };
  if (typeof text !== 'string' || !/^(\d+[smhd])+$/.test(text)) return NaN;
  const total = [...text.matchAll(/(\d+)([smhd])/g)].reduce((sum, [, n, u]) => sum + Number(n) * units[u], 0);
  return total >= 1000 && total <= 366 * 86400e3 ? total : NaN;
}

// RUN_INTERVAL tells the staleness alerts the schedule, which wait twice it: twice it must pass
// the longest time between two pushes (the longest gap between two runs, a run that ends at its
// deadline, and its stop), and it must not pass the longest gap (an interval of a day on a
// schedule of every 30 minutes would hide a stale tenant for two days).
function runIntervalFaults(spec, deadlineSeconds, graceSeconds, value) {
  const gaps = runGaps(spec.schedule, spec.timeZone);
  if (typeof gaps === 'string' || !Number.isFinite(gaps.longest)) return [];
  const interval = runInterval(value);
  const hours = (ms) => `${Math.round(ms / 60e3) / 60} h`;
  if (Number.isNaN(interval)) {
    return [`RUN_INTERVAL "${value ?? ''}" must be set, a duration such as 30m or 24h, from the schedule "${spec.schedule}"`];
  }
  const latest = gaps.longest + (deadlineSeconds + graceSeconds) * 1000;
  if (2 * interval <= latest) {
    return [`RUN_INTERVAL ${value} is short for the schedule "${spec.schedule}" (runs up to `
      + `${hours(gaps.longest)} apart): its staleness alerts would fire between two healthy runs`];
  }
  if (interval > gaps.longest) {
    return [`RUN_INTERVAL ${value} is long for the schedule "${spec.schedule}" (runs at most `
      + `${hours(gaps.longest)} apart): a stale tenant would go unseen for twice that`];
  }
  return [];
}

// The container's environment as the job sees it: each ConfigMap of envFrom in its order (a
// later one wins), then the `env` entries, which win over both.
function effectiveEnv(container, configMaps) {
  const env = {};
  for (const ref of container.envFrom ?? []) {
    const map = configMaps.find((m) => m.metadata.name === ref.configMapRef?.name);
    Object.assign(env, map?.data ?? {});
  }
  for (const e of container.env ?? []) env[e.name] = e.value;
  return env;
}

// A Pushgateway address without user information holds no credential and may stay in the
// environment; every other secret setting is a file.
function holdsSecret(name, value) {
  if (name === 'METRICS_PUSHGATEWAY_URL') return /^[a-z]+:\/\/[^/]*@/i.test(value ?? '');
  return secretSettings.includes(name);
}

// The secrets come as files of the Secret generated beside the CronJob: a read-only volume,
// mode 0400, that each NAME_FILE points into; no secret in the environment or the ConfigMap.
function secretFileFaults(pod, container, configMaps, secrets, expect) {
  const volume = (pod.volumes ?? []).find((v) => v.secret && v.secret.secretName.startsWith('brindlesync-secrets'));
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
  // A gateway that wants credentials: its address is a file of a Secret generated beside it,
  // mounted read-only.
  const gatewayFile = env.find((e) => e.name === 'METRICS_PUSHGATEWAY_URL_FILE')?.value;
  if (gatewayFile !== undefined) {
    const gatewayMount = (container.volumeMounts ?? []).find((m) => gatewayFile.startsWith(`${m.mountPath}/`));
    const gatewayVolume = (pod.volumes ?? []).find((v) => v.name === gatewayMount?.name);
    expect(gatewayMount?.readOnly === true && gatewayVolume?.secret
      && secrets.includes(gatewayVolume.secret.secretName),
    'METRICS_PUSHGATEWAY_URL_FILE names a file of a Secret generated beside it, mounted read-only');
  }
  for (const data of configMaps.map((c) => c.data ?? {})) {
    for (const [name, value] of Object.entries(data)) {
      expect(!holdsSecret(name, value), `${name} is a secret in the ConfigMap`);
    }
  }
}

const digestPattern = /@sha256:[0-9a-f]{64}$/;
const tenantLabel = 'brindlesync.io/tenant';

// The tenant's name, from the CronJob's: brindlesync-<tenant>.
const tenantOf = (cronJob) => cronJob.metadata?.name?.replace(/^brindlesync-/, '') ?? '';

function cronJobFaults(cronJob, configMaps, secrets) {
  const faults = [];
  const expect = (condition, text) => condition || faults.push(`CronJob ${cronJob.metadata.name}: ${text}`);
  const spec = cronJob.spec ?? {};
  const job = spec.jobTemplate?.spec ?? {};
  const pod = job.template?.spec ?? {};
  const containers = pod.containers ?? [];
  const tenant = tenantOf(cronJob);
  expect(job.activeDeadlineSeconds > 0, 'activeDeadlineSeconds must bound a run');
  faults.push(...scheduleFaults(spec, job.activeDeadlineSeconds ?? 0));
  expect(spec.concurrencyPolicy === 'Forbid', 'concurrencyPolicy must be Forbid');
  expect(spec.startingDeadlineSeconds > 0, 'startingDeadlineSeconds must be set');
  expect(spec.successfulJobsHistoryLimit >= 1 && spec.failedJobsHistoryLimit >= 1, 'history limits must be set');
  expect(job.backoffLimit === 0, 'backoffLimit must be 0: a failed run waits for its next schedule');
  expect((job.podFailurePolicy?.rules ?? []).some((rule) => rule.action === 'Ignore'
    && (rule.onPodConditions ?? []).some((c) => c.type === 'DisruptionTarget' && c.status === 'True')),
  'a podFailurePolicy must ignore disruptions (DisruptionTarget): a drained node is no failed run');
  expect(job.ttlSecondsAfterFinished > 0, 'ttlSecondsAfterFinished must be set');
  expect(pod.restartPolicy === 'Never', 'restartPolicy must be Never');
  expect(pod.automountServiceAccountToken === false, 'no service-account token may be mounted');
  expect(pod.terminationGracePeriodSeconds > stopDelaySeconds,
    `terminationGracePeriodSeconds must exceed the job's stop delay (${stopDelaySeconds} s)`);
  expect(pod.securityContext?.runAsNonRoot === true && pod.securityContext?.runAsUser === 65532,
    'the pod must run as the non-root user 65532');
  expect(pod.securityContext?.fsGroup === 65532, 'fsGroup 65532: mounted Secrets are the job\'s group\'s');
  expect(pod.securityContext?.seccompProfile?.type === 'RuntimeDefault', 'seccompProfile must be RuntimeDefault');
  expect(/^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/.test(tenant) && cronJob.metadata.name === `brindlesync-${tenant}`,
    'the CronJob must be named brindlesync-<tenant> (the overlay\'s nameSuffix)');
  for (const [where, metadata] of [['CronJob', cronJob.metadata], ['Job template', spec.jobTemplate?.metadata],
    ['pod template', job.template?.metadata]]) {
    const labels = metadata?.labels ?? {};
    expect(labels[tenantLabel] === tenant && labels['app.kubernetes.io/instance'] === tenant,
      `the ${where} must carry ${tenantLabel} and app.kubernetes.io/instance "${tenant}"`);
  }
  expect(containers.length === 1, 'one container');
  const volumes = pod.volumes ?? [];
  for (const v of volumes.filter((volume) => volume.secret)) {
    const mode = v.secret.defaultMode;
    expect(Number.isInteger(mode) && (mode & ~0o440) === 0 && (mode & 0o400) !== 0,
      `the Secret volume ${v.name} must be readable by its owner and group alone (defaultMode 0400): `
      + 'the job refuses a key that others can read');
    expect(secrets.includes(v.secret.secretName), `the Secret volume ${v.name} names a Secret generated beside it`);
  }
  for (const c of containers) {
    const sc = c.securityContext ?? {};
    expect(digestPattern.test(c.image ?? ''), `the image "${c.image}" must be named by its digest (name@sha256:...)`);
    expect(sc.readOnlyRootFilesystem === true, 'readOnlyRootFilesystem');
    expect(sc.allowPrivilegeEscalation === false, 'allowPrivilegeEscalation must be false');
    expect(isDeepStrictEqual(sc.capabilities?.drop, ['ALL']), 'every capability dropped');
    expect(c.resources?.requests?.memory && c.resources?.limits?.memory, 'memory request and limit');
    expect(c.resources?.requests?.cpu && c.resources?.limits?.cpu, 'CPU request and limit');
    for (const m of c.volumeMounts ?? []) {
      const volume = volumes.find((v) => v.name === m.name);
      expect(volume?.emptyDir || (volume?.secret && m.readOnly === true),
        `${m.mountPath}: writes go to an emptyDir, Secrets are mounted read-only`);
    }
    const refs = (c.envFrom ?? []).map((e) => e.configMapRef?.name).filter(Boolean);
    const generated = (name, prefix) => name?.startsWith(prefix) && configMaps.some((m) => m.metadata.name === name);
    expect(refs.length === 2 && generated(refs[0], 'brindlesync-defaults-') && generated(refs[1], 'brindlesync-env-'),
      'settings from the base\'s defaults, then the tenant\'s ConfigMap (which wins), both generated beside it');
    expect(!(c.envFrom ?? []).some((e) => e.secretRef), 'no secret through envFrom');
    secretFileFaults(pod, c, configMaps, secrets, expect);
    // An `env` entry wins over every ConfigMap: none may hide a setting of the tenant's.
    const own = configMaps.find((m) => m.metadata.name === refs[1])?.data ?? {};
    for (const e of c.env ?? []) {
      expect(!(e.name in own), `${e.name} of the tenant's ConfigMap is overridden by the container's env`);
    }
    const env = effectiveEnv(c, configMaps);
    const plain = env.METRICS_PUSHGATEWAY_URL ?? '';
    const file = env.METRICS_PUSHGATEWAY_URL_FILE ?? '';
    expect(!(plain && file), 'METRICS_PUSHGATEWAY_URL and METRICS_PUSHGATEWAY_URL_FILE both set: the job refuses to start');
    expect(/^https?:\/\//.test(plain) || (!plain && file), 'METRICS_PUSHGATEWAY_URL set, or METRICS_PUSHGATEWAY_URL_FILE');
    expect(env.METRICS_INSTANCE === tenant, `METRICS_INSTANCE must be the tenant's name, "${tenant}"`);
    expect(env.PROGRESS_BAR === 'auto', 'PROGRESS_BAR auto: no progress bar in the pod\'s log');
    // json by default (the base's), for the cluster's log system; a tenant may want another form,
    // never one the job refuses at start-up.
    expect(['text', 'json', 'journal'].includes(env.LOG_FORMAT ?? 'text'), 'LOG_FORMAT is text, json or journal');
    faults.push(...runIntervalFaults(spec, job.activeDeadlineSeconds ?? 0, pod.terminationGracePeriodSeconds ?? 0,
      env.RUN_INTERVAL).map((text) => `CronJob ${cronJob.metadata.name}: ${text}`));
  }
  return faults;
}

// Every Secret and ConfigMap of a tenant carries the tenant's labels.
function labelFaults(object, tenant) {
  const labels = object.metadata?.labels ?? {};
  return labels[tenantLabel] === tenant && labels['app.kubernetes.io/instance'] === tenant ? []
    : [`${object.kind} ${object.metadata?.name}: must carry ${tenantLabel} and app.kubernetes.io/instance "${tenant}"`];
}

// Every namespaced object lives in a namespace the render makes, under the restricted Pod
// Security Standard.
function namespaceFaults(objects) {
  const namespaces = objects.filter((o) => o.kind === 'Namespace');
  const faults = [];
  for (const object of objects.filter((o) => o.kind !== 'Namespace')) {
    const name = object.metadata?.namespace;
    const made = namespaces.find((n) => n.metadata?.name === name);
    if (!name || !made) {
      faults.push(`${object.kind} ${object.metadata?.name}: its namespace "${name}" is not made (deploy/kubernetes/namespace)`);
    } else if (made.metadata?.labels?.['pod-security.kubernetes.io/enforce'] !== 'restricted') {
      faults.push(`Namespace ${name}: must enforce the restricted Pod Security Standard`);
    }
  }
  return faults;
}

// kustomize writes a long Secret value's base64 over several lines, which the API server takes
// (Go's base64 decoding skips line ends): read as it reads them.
function asTheServerReads(object) {
  if (object.kind !== 'Secret') return object;
  const data = Object.fromEntries(Object.entries(object.data ?? {})
    .map(([key, value]) => [key, typeof value === 'string' ? value.replace(/[\r\n]/g, '') : value]));
  return object.data ? { ...object, data } : object;
}

export function check(loaded) {
  const objects = loaded.map(asTheServerReads);
  const faults = [];
  for (const object of objects) faults.push(...schemaFaults(object), ...roundTripFaults(object));
  const cronJobs = objects.filter((o) => o.kind === 'CronJob');
  const secrets = objects.filter((o) => o.kind === 'Secret');
  const configMaps = objects.filter((o) => o.kind === 'ConfigMap');
  if (cronJobs.length !== 1) faults.push(`expected one CronJob, found ${cronJobs.length}`);
  for (const cronJob of cronJobs) {
    faults.push(...cronJobFaults(cronJob, configMaps, secrets.map((o) => o.metadata.name)));
    for (const object of [...secrets, ...configMaps]) faults.push(...labelFaults(object, tenantOf(cronJob)));
  }
  faults.push(...namespaceFaults(objects));
  return faults;
}

// The operations guide's account of the CronJob against the render: its history limits and how
// long finished Jobs are kept.
function docsFaults(docs, objects) {
  const spec = objects.find((o) => o.kind === 'CronJob')?.spec ?? {};
  const limits = docs.match(/history limits \((\d+) successful, (\d+) failed Jobs\)/);
  const faults = [];
  if (!limits) return ['the guide does not give the history limits as "history limits (N successful, M failed Jobs)"'];
  if (Number(limits[1]) !== spec.successfulJobsHistoryLimit || Number(limits[2]) !== spec.failedJobsHistoryLimit) {
    faults.push(`the guide gives the history limits ${limits[1]} and ${limits[2]}, the CronJob `
      + `${spec.successfulJobsHistoryLimit} and ${spec.failedJobsHistoryLimit}`);
  }
  const ttl = docs.match(/ttlSecondsAfterFinished: (\d+)/);
  if (!ttl || Number(ttl[1]) !== spec.jobTemplate?.spec?.ttlSecondsAfterFinished) {
    faults.push('the guide does not give the CronJob\'s ttlSecondsAfterFinished');
  }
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
  ['minute out of range', (o) => { cronJob(o).spec.schedule = '61 * * * *'; }],
  ['last day of month', (o) => { cronJob(o).spec.schedule = '0 2 L * *'; }],
  ['never runs', (o) => { cronJob(o).spec.schedule = '0 0 31 2 *'; }],
  ['time zone in the schedule', (o) => { cronJob(o).spec.schedule = 'TZ=Europe/Paris 0 2 * * *'; }],
  ['runs overlapping the deadline', (o) => { cronJob(o).spec.schedule = '*/10 * * * *'; }],
  ['@every overlapping the deadline', (o) => { cronJob(o).spec.schedule = '@every 20m'; }],
  ['deadline longer than the hour', (o) => {
    cronJob(o).spec.schedule = '@hourly';
    cronJob(o).spec.jobTemplate.spec.activeDeadlineSeconds = 4000;
  }],
  ['no deadline', (o) => { delete cronJob(o).spec.jobTemplate.spec.activeDeadlineSeconds; }],
  ['retried run', (o) => { cronJob(o).spec.jobTemplate.spec.backoffLimit = 6; }],
  ['drain counted as a failure', (o) => { delete cronJob(o).spec.jobTemplate.spec.podFailurePolicy; }],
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
    defaults(o).data.METRICS_PUSHGATEWAY_URL = 'https://u:p@gw:9091';
  }],
  ['both gateway settings', (o) => {
    container(o).env.push({ name: 'METRICS_PUSHGATEWAY_URL_FILE', value: '/run/secrets/brindlesync/METRICS_PUSHGATEWAY_URL' });
    defaults(o).data.METRICS_PUSHGATEWAY_URL ??= 'http://gw:9091';
  }],
  ['no gateway', (o) => {
    delete defaults(o).data.METRICS_PUSHGATEWAY_URL;
    container(o).env = container(o).env.filter((e) => e.name !== 'METRICS_PUSHGATEWAY_URL_FILE');
  }],
  ['gateway file outside a Secret', (o) => {
    delete defaults(o).data.METRICS_PUSHGATEWAY_URL;
    container(o).env = container(o).env.filter((e) => e.name !== 'METRICS_PUSHGATEWAY_URL_FILE');
    container(o).env.push({ name: 'METRICS_PUSHGATEWAY_URL_FILE', value: '/work/METRICS_PUSHGATEWAY_URL' });
  }],
  ['env over the tenant\'s settings', (o) => {
    tenantSettings(o).data.LOG_LEVEL = 'debug';
    container(o).env.push({ name: 'LOG_LEVEL', value: 'info' });
  }],
  ['defaults after the tenant\'s settings', (o) => { container(o).envFrom.reverse(); }],
  ['no defaults', (o) => { container(o).envFrom.shift(); }],
  ['no run interval', (o) => { delete defaults(o).data.RUN_INTERVAL; delete tenantSettings(o).data.RUN_INTERVAL; }],
  ['run interval of another schedule', (o) => { scheduled(o, '15 2 * * *', '30m'); }],
  ['run interval longer than the schedule', (o) => { scheduled(o, '*/30 * * * *', '24h'); }],
  ['run interval not a duration', (o) => { tenantSettings(o).data.RUN_INTERVAL = '30 minutes'; }],
  ['object without the tenant label', (o) => {
    delete o.find((x) => x.kind === 'CronJob').metadata.labels['brindlesync.io/tenant'];
  }],
  ['secret files readable by others', (o) => { podSpec(o).volumes.find((v) => v.secret).secret.defaultMode = 0o444; }],
  ['secrets mounted writable', (o) => {
    container(o).volumeMounts.find((m) => m.mountPath.startsWith('/run/secrets')).readOnly = false;
  }],
  ['secret file outside the volume', (o) => {
    container(o).env.find((e) => e.name === 'TEAMS_URL_FILE').value = '/work/TEAMS_URL';
  }],
  ['image by tag', (o) => { container(o).image = 'registry.example.com/brindlesync:0.1.0'; }],
  ['pod without the tenant label', (o) => {
    delete cronJob(o).spec.jobTemplate.spec.template.metadata.labels['brindlesync.io/tenant'];
  }],
  ['secret of another tenant', (o) => {
    o.find((x) => x.kind === 'Secret').metadata.labels['app.kubernetes.io/instance'] = 'other';
  }],
  ['config map without the tenant label', (o) => {
    delete o.find((x) => x.kind === 'ConfigMap').metadata.labels['brindlesync.io/tenant'];
  }],
  ['metrics under another name', (o) => {
    container(o).env.find((e) => e.name === 'METRICS_INSTANCE').value = 'example';
  }],
  ['progress bars in the log', (o) => { tenantSettings(o).data.PROGRESS_BAR = 'always'; }],
  ['a log format the job refuses', (o) => { tenantSettings(o).data.LOG_FORMAT = 'xml'; }],
  ['key readable by others', (o) => {
    const secret = o.find((x) => x.kind === 'Secret').metadata.name;
    podSpec(o).volumes.push({ name: 'key', secret: { secretName: secret, defaultMode: 0o644 } });
    container(o).volumeMounts.push({ name: 'key', mountPath: '/secrets/key', readOnly: true });
  }],
  ['writable secret mount', (o) => {
    const secret = o.find((x) => x.kind === 'Secret').metadata.name;
    podSpec(o).volumes.push({ name: 'key', secret: { secretName: secret, defaultMode: 0o400 } });
    container(o).volumeMounts.push({ name: 'key', mountPath: '/secrets/key' });
  }],
  ['namespace not made', (o) => { o.splice(o.findIndex((x) => x.kind === 'Namespace'), 1); }],
  ['namespace without pod security', (o) => {
    delete o.find((x) => x.kind === 'Namespace').metadata.labels['pod-security.kubernetes.io/enforce'];
  }],
];
// Variants that must pass: schedules Kubernetes takes whose runs lie the deadline apart.
// Each with the RUN_INTERVAL of its schedule, in the tenant's settings, over the base's default.
const variants = [
  ['hourly', (o) => { scheduled(o, '7 * * * *', '1h'); }],
  ['nightly', (o) => { scheduled(o, '15 2 * * *', '24h'); }],
  ['working days', (o) => { scheduled(o, '30 6 * * MON-FRI', '3d'); }],
  ['any day of month', (o) => { scheduled(o, '0 3 ? * SUN', '7d'); }],
  ['monthly', (o) => { scheduled(o, '0 4 1 * *', '31d'); }],
  ['@daily', (o) => { scheduled(o, '@daily', '1d'); }],
  ['@every 1h', (o) => { scheduled(o, '@every 1h', '60m'); }],
  ['25 minutes apart', (o) => { scheduled(o, '0,25 * * * *', '35m'); }],
  ['nightly in Paris', (o) => {
    scheduled(o, '30 2 * * *', '24h');
    cronJob(o).spec.timeZone = 'Europe/Paris';
  }],
  ['a gateway with credentials', (o) => {
    delete defaults(o).data.METRICS_PUSHGATEWAY_URL;
    const name = o.find((x) => x.kind === 'Secret').metadata.name;
    podSpec(o).volumes.push({ name: 'gw', secret: { secretName: name, defaultMode: 0o400 } });
    container(o).volumeMounts.push({ name: 'gw', mountPath: '/run/secrets/gw', readOnly: true });
    container(o).env.push({ name: 'METRICS_PUSHGATEWAY_URL_FILE', value: '/run/secrets/gw/METRICS_PUSHGATEWAY_URL' });
  }],
  ['a tenant\'s own log level', (o) => { tenantSettings(o).data.LOG_LEVEL = 'debug'; }],
];
const cronJob = (objects) => objects.find((o) => o.kind === 'CronJob');
const configMapOf = (objects, prefix) => objects.find((o) => o.kind === 'ConfigMap' && o.metadata.name.startsWith(prefix));
const defaults = (objects) => configMapOf(objects, 'brindlesync-defaults-');
const tenantSettings = (objects) => {
  const map = configMapOf(objects, 'brindlesync-env-');
  map.data ??= {};
  return map;
};
// The schedule and, in the tenant's settings, its RUN_INTERVAL.
const scheduled = (objects, schedule, interval) => {
  cronJob(objects).spec.schedule = schedule;
  tenantSettings(objects).data.RUN_INTERVAL = interval;
};
const podSpec = (objects) => cronJob(objects).spec.jobTemplate.spec.template.spec;
const container = (objects) => podSpec(objects).containers[0];

function main(args) {
  const selfTest = args[0] === '--self-test';
  const docsAt = args[0] === '--docs' ? 1 : -1;
  const file = selfTest ? args[1] : docsAt > 0 ? args[2] : args[0];
  const objects = yaml.loadAll(fs.readFileSync(file ?? 0, 'utf8')).filter(Boolean);
  const faults = check(objects);
  if (docsAt > 0) faults.push(...docsFaults(fs.readFileSync(args[docsAt], 'utf8'), objects));
  for (const fault of faults) console.log(`fault: ${fault}`);
  if (!selfTest || faults.length > 0) {
    if (faults.length === 0) console.log(`ok: ${objects.length} objects`);
    return faults.length === 0 ? 0 : 1;
  }
  let wrong = 0;
  for (const [name, mutate] of mutations) {
    const copy = structuredClone(objects);
    mutate(copy);
    const caught = check(copy);
    if (caught.length === 0) {
      console.log(`missed: ${name}`);
      wrong++;
    } else {
      console.log(`caught: ${name}: ${caught[0]}`);
    }
  }
  for (const [name, vary] of variants) {
    const copy = structuredClone(objects);
    vary(copy);
    const caught = check(copy);
    if (caught.length === 0) {
      console.log(`taken: ${name}`);
    } else {
      console.log(`refused: ${name}: ${caught[0]}`);
      wrong++;
    }
  }
  const docs = [['history limits', (d) => d.replace(/history limits \(\d+ successful/, 'history limits (48 successful')],
    ['ttl', (d) => d.replace(/ttlSecondsAfterFinished: \d+/, 'ttlSecondsAfterFinished: 3600')]];
  const guide = '(history limits (3 successful, 5 failed Jobs), ttlSecondsAfterFinished: 86400)';
  const spec = cronJob(objects).spec;
  const matching = guide.replace('3 successful', `${spec.successfulJobsHistoryLimit} successful`)
    .replace('5 failed', `${spec.failedJobsHistoryLimit} failed`)
    .replace('86400', `${spec.jobTemplate.spec.ttlSecondsAfterFinished}`);
  if (docsFaults(matching, objects).length !== 0) {
    console.log('refused: a guide that matches the CronJob');
    wrong++;
  }
  for (const [name, alter] of docs) {
    if (docsFaults(alter(matching), objects).length === 0) {
      console.log(`missed: the guide's ${name} differing`);
      wrong++;
    }
  }
  return wrong === 0 ? 0 : 1;
}

process.exitCode = main(process.argv.slice(2));
