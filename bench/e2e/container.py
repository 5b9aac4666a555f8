"""The `container` case of the end-to-end benchmark: what the job's image costs against the bare
binary, side by side in one run.

- the image's size (scripts/image.sh on the build's binary), in local storage and archived;
- start-up: `--version`, bare and in a locked-down podman container, alternately, median of N;
- a whole run on the demo-sized data, bare and in the container;
- the pod's peak memory on the fleet case's data (100 accounts, 2,500 agents, 1,000 contacts,
  fleet settings, RMM at 5 ms and Salesforce at 20 ms): the job in a podman pod, whose cgroup
  (the job, the pod's pause process and podman's monitor, page cache included) keeps its high
  water mark after the job ends; beside it the bare binary's peak RSS on the same data.
"""

import os
import statistics
import subprocess
import time

from fleet import FLEET_SETTINGS, LATENCY

TAG = "localhost/brindlesync:bench"
LOCKED_DOWN = ["--read-only", "--cap-drop=all", "--security-opt=no-new-privileges",
               "--user=65532:65532", "--network=host"]


def _podman_env(repo):
    env = dict(os.environ)
    env["CONTAINERS_CONF"] = os.path.join(repo, ".cache/containers/containers.conf")
    return env


def _podman(repo, *args, check=True):
    return subprocess.run(["podman", *args], env=_podman_env(repo), check=check,
                          capture_output=True, text=True)


def _timed(argv, env=None):
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def _job_env(bench, args, sandbox, data_path, cert, settings):
    sandbox_bin = os.path.join(args.build, "brindlesync-sandbox")
    lines = subprocess.run([sandbox_bin, "--job-env", sandbox.url, "--data", data_path],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    env = {"SSL_CERT_FILE": cert, "LOG_LEVEL": "error"}
    for line in lines:
        k, _, v = line.partition("=")
        env[k] = v
    env.update(settings)
    return env


def _container_argv(work, env, cert, extra=()):
    env_file = os.path.join(work, "container.env")
    with open(env_file, "w") as f:
        for k, v in env.items():
            f.write(f"{k}={'/certs/cert.pem' if k == 'SSL_CERT_FILE' else v}\n")
    return ["run", "--rm", *LOCKED_DOWN, *extra, "--env-file", env_file,
            "--volume", f"{os.path.dirname(cert)}:/certs:ro", TAG]


def _run_both(bench, args, work, cert, key, data_path, latency, settings, name, pod=None):
    """The bare job, then the container, each against a fresh sandbox; wall seconds of each and
    the bare run's peak RSS in bytes."""
    sandbox_bin = os.path.join(args.build, "brindlesync-sandbox")
    job_bin = os.path.join(args.build, "brindlesync")
    results = {}
    for how in ("bare", "container"):
        sandbox = bench.Sandbox(sandbox_bin, data_path, cert, key, latency,
                                f"{work}/{name}-{how}.log")
        try:
            env = _job_env(bench, args, sandbox, data_path, cert, settings)
            if how == "bare":
                env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
                os.makedirs(f"{work}/run", exist_ok=True)
                wall, _, _, _, rss, status = bench.run_job(job_bin, env, f"{work}/run",
                                                           f"{work}/{name}.out")
                results["bare"] = (wall, rss, status)
            else:
                extra = ["--pod", pod] if pod else []
                argv = ["podman", *_container_argv(work, env, cert, extra)]
                start = time.perf_counter()
                status = subprocess.run(argv, env=_podman_env(args.repo), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL).returncode
                results["container"] = (time.perf_counter() - start, 0, status)
        finally:
            sandbox.stop()
    return results


def _pod_peak_bytes(repo, pod):
    path = _podman(repo, "pod", "inspect", "--format", "{{.CgroupPath}}", pod).stdout.strip()
    with open(f"/sys/fs/cgroup/memory{path}/memory.max_usage_in_bytes") as f:
        return int(f.read())


def run_container_case(bench, args, work, cert, key, repo, rounds=10):
    args.repo = repo
    os.chmod(work, 0o755)  # the certificate is read by the container's user
    os.chmod(cert, 0o644)
    built = subprocess.run(["bash", os.path.join(repo, "scripts/image.sh"), "--binary",
                            os.path.join(args.build, "brindlesync"), "--tag", TAG, "--output",
                            f"{work}/image.oci.tar"], env=_podman_env(repo), check=True,
                           capture_output=True, text=True).stdout
    print(built.strip())
    image_bytes = int(_podman(repo, "image", "inspect", "--format", "{{.Size}}", TAG).stdout)
    archive_bytes = os.path.getsize(f"{work}/image.oci.tar")

    job_bin = os.path.join(args.build, "brindlesync")
    podman_version = ["podman", *_container_argv(work, {}, cert)] + ["--version"]
    bare, boxed = [], []
    for _ in range(rounds):
        bare.append(_timed([job_bin, "--version"]))
        boxed.append(_timed(podman_version, env=_podman_env(repo)))

    problems = []
    demo_path = f"{work}/container-demo.json"
    bench.generate(os.path.join(args.build, "brindlesync-sandbox"), demo_path, 100, 2500, 800)
    demo = _run_both(bench, args, work, cert, key, demo_path, args.latency_ms, {}, "container-demo")

    fleet_path = f"{work}/container-fleet.json"
    bench.generate(os.path.join(args.build, "brindlesync-sandbox"), fleet_path, 100, 2500, 1000)
    pod = f"brindlesync-bench-{os.getpid()}"
    _podman(repo, "pod", "create", "--name", pod, "--network", "host")
    try:
        _podman(repo, "pod", "start", pod)
        fleet = _run_both(bench, args, work, cert, key, fleet_path, LATENCY, FLEET_SETTINGS,
                          "container-fleet", pod=pod)
        pod_peak = _pod_peak_bytes(repo, pod)
    finally:
        _podman(repo, "pod", "rm", "--force", pod, check=False)
    for name, r in (("demo", demo), ("fleet", fleet)):
        for how, (_, _, status) in r.items():
            if status != 0:
                problems.append(f"{name} run, {how}: exit status {status}")
    return {
        "name": "container", "image_bytes": image_bytes, "archive_bytes": archive_bytes,
        "start_bare": statistics.median(bare), "start_container": statistics.median(boxed),
        "rounds": rounds, "demo_bare": demo["bare"][0], "demo_container": demo["container"][0],
        "fleet_bare": fleet["bare"][0], "fleet_container": fleet["container"][0],
        "fleet_rss": fleet["bare"][1], "pod_peak": pod_peak, "problems": problems,
    }


def print_container(r):
    mb = 1e6
    print(f"container case: image {r['image_bytes'] / mb:.1f} MB in storage, "
          f"{r['archive_bytes'] / mb:.1f} MB archived; --version median of {r['rounds']}: "
          f"bare {r['start_bare'] * 1000:.1f} ms, container {r['start_container'] * 1000:.0f} ms; "
          f"demo-sized run bare {r['demo_bare']:.2f} s, container {r['demo_container']:.2f} s; "
          f"fleet run bare {r['fleet_bare']:.2f} s, container {r['fleet_container']:.2f} s; "
          f"bare peak RSS {r['fleet_rss'] / 2**20:.1f} MiB, pod peak {r['pod_peak'] / 2**20:.1f} MiB")
    for p in r["problems"]:
        print(f"container: {p}")
    print(f"result container image_mb={r['image_bytes'] / mb:.1f} "
          f"archive_mb={r['archive_bytes'] / mb:.1f} "
          f"start_bare_ms={r['start_bare'] * 1000:.1f} "
          f"start_container_ms={r['start_container'] * 1000:.0f} "
          f"start_overhead_ms={(r['start_container'] - r['start_bare']) * 1000:.0f} "
          f"demo_bare_s={r['demo_bare']:.3f} demo_container_s={r['demo_container']:.3f} "
          f"fleet_bare_s={r['fleet_bare']:.3f} fleet_container_s={r['fleet_container']:.3f} "
          f"fleet_rss_mib={r['fleet_rss'] / 2**20:.1f} pod_peak_mib={r['pod_peak'] / 2**20:.1f} "
          f"runs_ok={'yes' if not r['problems'] else 'no'}")
