#!/usr/bin/env python3
"""End-to-end benchmark of brindlesync against the sandbox.

For every case: generate a data set with the sandbox's generator, start the sandbox over HTTPS
with a fixed latency per answer, run the job against it and read what the sandbox received.
Prints one table, then one machine-readable `result <case> key=value ...` line per case.

The latency floor is what the job cannot go below for a data set and latency L: the number of
requests on its sequential chain times L. The chain is: the two logins (side by side, one
counts), the account query and its further pages, then per account the longer of the
organisation write (one request) and the agents-and-contacts calls (agent list, user list, one
upsert per agent plus the retries, the contact query and its pages, one user write per
contact), then the Teams post. Counts come from the sandbox's own request counters.
"""

import argparse
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

import container
import fleet
import steady

CLIENT_TYPES = {"Client", "Institutionnel", "Particulier", "Prospect"}
DEACTIVATED = "Contact D\u00e9sactiv\u00e9"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build", help="build directory with the two binaries")
    p.add_argument("--latency-ms", type=int, default=1)
    p.add_argument("--cases", default="default,large",
                   help="comma-separated: default, large, fleet, steady, container")
    p.add_argument("--default-size", default="100,2500,800", help="ACCOUNTS,AGENTS,CONTACTS")
    p.add_argument("--large-mb", type=float, default=50.0,
                   help="size of the large organisation's agent list answer, in MB")
    p.add_argument("--job", help="the job's binary (default: brindlesync of --build), to "
                   "measure another build of the job against the same sandbox")
    p.add_argument("--departures", action="store_true",
                   help="fleet case: both runs with RETIRE_MISSING_ASSETS and "
                   "DISABLE_DEPARTED_USERS on, on data whose org holds computers no "
                   "organisation lists any more")
    p.add_argument("--serials", action="store_true",
                   help="fleet case: records of a few re-imaged computers in the org, both runs "
                        "with MATCH_BY_SERIAL=on, and a fleet run with it off for the requests")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    return p.parse_args()


def make_certificate(work):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return f"{work}/cert.pem", f"{work}/key.pem"


def generate(sandbox, path, accounts, agents, contacts):
    with open(path, "wb") as out:
        subprocess.run([sandbox, "--generate", str(accounts), str(agents), str(contacts)],
                       check=True, stdout=out)
    with open(path, "rb") as f:
        return json.load(f)


def agents_per_mb(sandbox, work):
    """Size of one generated agent, from a small sample, to size the large case."""
    path = f"{work}/sample.json"
    data = generate(sandbox, path, 1, 200, 1)
    agents = next(iter(data["organizations"].values()))["agents"]
    size = len(json.dumps(agents, separators=(",", ":"), ensure_ascii=False).encode())
    return len(agents) / (size / 1e6)


# The Salesforce schema the sandbox plays: this checkout's metadata, whichever build is measured.
METADATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "salesforce",
                        "force-app")
# Each service on its own port (connections counted per service), the same tokens and sessions
# in every sandbox of a case (so that the job's requests can be replayed), every request kept.
SANDBOX_OPTIONS = ["--port-per-service", "--seed", "1", "--received-limit", "all"]


class Sandbox:
    def __init__(self, binary, data, cert, key, latency_ms, log, options=()):
        self.proc = subprocess.Popen(
            [binary, "--data", data, "--port", "0", "--cert", cert, "--key", key,
             "--latency-ms", str(latency_ms), "--metadata", METADATA, *options],
            stdout=subprocess.PIPE, stderr=open(log, "wb"), text=True)
        self.log = log
        self.services = {}
        ready, serving = "sandbox listening on ", "sandbox serving "
        while True:
            line = self.proc.stdout.readline().strip()
            if line.startswith(serving) and " on " in line:
                name, _, url = line[len(serving):].partition(" on ")
                self.services[name] = url
                continue
            if not line.startswith(ready):
                self.stop()
                raise RuntimeError(f"the sandbox did not start (see {log})")
            break
        self.url = line[len(ready):]
        self.context = ssl.create_default_context(cafile=cert)

    def where(self):
        """The --job-env argument: each service's own address when it has one."""
        if not self.services:
            return self.url
        return ",".join(f"{s}={self.services[s]}" for s in ("rmm", "salesforce", "teams"))

    def job_env(self, sandbox_bin, data_path, base):
        lines = subprocess.run([sandbox_bin, "--job-env", self.where(), "--data", data_path],
                               check=True, capture_output=True, text=True).stdout.splitlines()
        env = dict(base)
        for line in lines:
            k, _, v = line.partition("=")
            env[k] = v
        return env

    def state_bytes(self):
        with urllib.request.urlopen(self.url + "/_sandbox/state", context=self.context,
                                    timeout=120) as r:
            return r.read()

    def state(self):
        return json.loads(self.state_bytes())

    def round_trip(self, probe_bin, cert, credentials, count=2000):
        """Wall, user and system seconds of one call made by a bare libcurl loop on one
        kept-alive connection: what this machine, the sandbox and libcurl take for a round trip,
        before the job adds anything."""
        out = subprocess.run([probe_bin, self.url + "/rmm/auth/login", cert,
                              json.dumps(credentials), str(count)],
                             check=True, capture_output=True, text=True).stdout
        fields = dict(kv.split("=") for kv in out.split())
        return (float(fields["wall_us"]) / 1e6, float(fields["user_us"]) / 1e6,
                float(fields["sys_us"]) / 1e6)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_job(job, env, cwd, out_path):
    """Runs the job; gives wall seconds, user and system CPU seconds, peak RSS in bytes, status.

    GNU time starts the job: a child's peak resident memory counts the memory of the process it
    was forked from, and this script (with its data set loaded) is far larger than the job.
    """
    usage_path = out_path + ".usage"
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-o", usage_path, "-f", "%U %S %M", job],
                                env=env, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode
        wall = time.perf_counter() - start
    with open(usage_path) as f:
        user, system, rss_kb = f.read().split()[-3:]
    return wall, float(user) + float(system), float(user), float(system), int(rss_kb) * 1024, status


def expected_writes(data):
    """What the data implies: the organisations, assets and users the run must write."""
    accounts = {a["Id"]: a for a in data["accounts"] if a.get("Type") in CLIENT_TYPES}
    orgs = set(accounts)
    assets = set()
    for org_id in orgs:
        for agent in data["organizations"].get(org_id, {}).get("agents", []):
            assets.add(agent["id"])
    users = set()
    for c in data["contacts"]:
        account = accounts.get(c.get("AccountId"))
        if account is None or account.get("Type") != "Client":
            continue
        if c.get("Statut_du_contact__c") == DEACTIVATED:
            continue
        if c.get("Email") in (None, "", " "):
            continue
        users.add(c["Id"])
    return orgs, assets, users


def check_requests(state, data):
    orgs, assets, users = expected_writes(data)
    req = state["requests"]
    problems = []

    def same(name, got, want):
        if got != want:
            problems.append(f"{name}: {got} != {want}")

    for name, want, written in (("organisations", orgs, state["organizations"]),
                                ("assets", assets, state["assets"]),
                                ("users", users, state["users"])):
        same(name, len(written), len(want))
        if set(written) != want:
            problems.append(f"{name}: written Ids differ from the data's")
        many = [k for k, v in written.items() if v["writes"] != 1]
        if many:
            problems.append(f"{name}: {len(many)} written more than once")
    same("rmm.company", req.get("rmm.company", 0), len(orgs))
    same("rmm.agents", req.get("rmm.agents", 0), len(orgs))
    same("rmm.users.list", req.get("rmm.users.list", 0), len(orgs))
    same("rmm.users.write", req.get("rmm.users.write", 0), len(users))
    same("sf.query", req.get("sf.query", 0), 1 + len(orgs))
    same("rmm.login", req.get("rmm.login", 0), 1)
    same("sf.login", req.get("sf.login", 0), 1)
    same("teams", req.get("teams", 0), 1)
    expects = sum(1 for r in state.get("received", [])
                  if any(h[0].lower() == "expect" for h in r["headers"]))
    if expects:
        problems.append(f"{expects} requests asked for 100-continue (an extra round trip)")
    if req.get("sf.upsert", 0) < len(assets):
        problems.append(f"sf.upsert: {req.get('sf.upsert', 0)} < {len(assets)}")
    return problems


def chain_length(req):
    """Requests on the sequential chain (see the module's description)."""
    logins = max(req.get("rmm.login", 0), req.get("sf.login", 0))
    account_task = (req.get("rmm.agents", 0) + req.get("rmm.users.list", 0) +
                    req.get("sf.upsert", 0) + (req.get("sf.query", 0) - 1) +
                    req.get("rmm.users.write", 0))
    # Per account the organisation write (1 request) overlaps a chain of at least 3.
    return (logins + 1 + req.get("sf.query.next", 0) + account_task + req.get("teams", 0))


def end_state(state):
    """What a run leaves in the sandbox: organisations, users, assets and Teams messages."""
    return ({k: v["record"] for k, v in state["organizations"].items()},
            {k: v["record"] for k, v in state["users"].items()},
            {k: v["fields"] for k, v in state["assets"].items()},
            [m["body"] for m in state.get("teams_messages", [])])


def run_replay(args, work, cert, key, data_path, name, state_path, state):
    """The requests the job's sandbox received, sent again by a bare libcurl program to a fresh
    sandbox with the same data, latency and seed: the floor of these very requests."""
    sandbox_bin = os.path.join(args.build, "brindlesync-sandbox")
    replay_bin = os.path.join(args.build, "bench", "replay_bench")
    sandbox = Sandbox(sandbox_bin, data_path, cert, key, args.latency_ms,
                      f"{work}/{name}.replay.log", SANDBOX_OPTIONS)
    try:
        out = subprocess.run([replay_bin, state_path, cert,
                              *(f"{s}={sandbox.services[s]}" for s in ("rmm", "salesforce", "teams"))],
                             check=True, capture_output=True, text=True).stdout
        replayed = sandbox.state()
    finally:
        sandbox.stop()
    fields = {k: float(v) for k, v in (kv.split("=") for kv in out.split())}
    problems = []
    if end_state(replayed) != end_state(state):
        problems.append("the replay left another state than the job")
    return {"requests": int(fields["requests"]), "wall": fields["wall_us"] / 1e6,
            "cpu": (fields["user_us"] + fields["sys_us"]) / 1e6, "problems": problems}


def run_case(name, args, work, cert, key, accounts, agents, contacts):
    sandbox_bin = os.path.join(args.build, "brindlesync-sandbox")
    job_bin = args.job or os.path.join(args.build, "brindlesync")
    data_path = f"{work}/{name}.json"
    data = generate(sandbox_bin, data_path, accounts, agents, contacts)
    largest = 0
    for org in data["organizations"].values():
        size = len(json.dumps(org["agents"], separators=(",", ":"), ensure_ascii=False).encode())
        largest = max(largest, size)

    sandbox = Sandbox(sandbox_bin, data_path, cert, key, args.latency_ms, f"{work}/{name}.log",
                      SANDBOX_OPTIONS)
    try:
        env = sandbox.job_env(sandbox_bin, data_path,
                              {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                               "HOME": f"{work}/run", "SSL_CERT_FILE": cert})
        os.makedirs(f"{work}/run", exist_ok=True)
        load = os.getloadavg()
        wall, cpu, user, system, rss, status = run_job(job_bin, env, f"{work}/run",
                                                       f"{work}/{name}.out")
        state_path = f"{work}/{name}.state.json"
        with open(state_path, "wb") as f:
            f.write(sandbox.state_bytes())
        with open(state_path, "rb") as f:
            state = json.load(f)
    finally:
        sandbox.stop()

    replay = run_replay(args, work, cert, key, data_path, name, state_path, state)

    # The same sandbox again, on its own, for the round trip of this machine.
    probe = Sandbox(sandbox_bin, data_path, cert, key, args.latency_ms, f"{work}/{name}.probe.log")
    try:
        loop_bin = os.path.join(args.build, "bench", "round_trip_bench")
        rtt, loop_user, loop_sys = probe.round_trip(loop_bin, cert, data["credentials"]["rmm"])
        curl_cpu = loop_user + loop_sys
    finally:
        probe.stop()

    req = {k: v for k, v in state["requests"].items() if k != "sandbox.state"}
    total = sum(req.values())
    chain = chain_length(req)
    floor = chain * args.latency_ms / 1000.0
    conns = {k: v for k, v in state["connections"].items() if k != "sandbox"}
    problems = check_requests(state, data) + replay["problems"]
    if replay["requests"] != total:
        problems.append(f"replayed {replay['requests']} requests of {total}")
    if status != 0:
        problems.append(f"job exit status {status} (output in {work}/{name}.out)")
    return {
        "name": name, "size": f"{accounts}x{agents}x{contacts}", "largest_mb": largest / 1e6,
        "wall": wall, "floor": floor, "rtt": rtt, "curl_cpu": curl_cpu, "chain": chain, "requests": total, "cpu": cpu,
        "user": user, "system": system, "rss": rss, "conns": conns,
        "accepted": state["connections_accepted"] - state["connections"].get("sandbox", 0),
        "problems": problems, "load": load, "replay": replay,
    }


def replay_cpu_us(r):
    return r["replay"]["cpu"] / r["replay"]["requests"] * 1e6


def cpu_over_replay(r):
    return (r["cpu"] / r["requests"] * 1e6) / replay_cpu_us(r)


def print_results(results, latency_ms):
    print(f"brindlesync end-to-end benchmark, sandbox latency {latency_ms} ms per answer, "
          f"{os.cpu_count()} CPUs")
    rows = [
        ("data set (accounts x agents x contacts)", lambda r: r["size"]),
        ("largest agent list answer", lambda r: f"{r['largest_mb']:.1f} MB"),
        ("load average before the run (1/5/15 min)",
         lambda r: "/".join(f"{x:.1f}" for x in r["load"])),
        ("requests (all / on the sequential chain)", lambda r: f"{r['requests']} / {r['chain']}"),
        ("wall time of the job", lambda r: f"{r['wall']:.3f} s"),
        ("latency floor", lambda r: f"{r['floor']:.3f} s"),
        ("wall / floor", lambda r: f"{r['wall'] / r['floor']:.3f}"),
        ("round trip of a bare libcurl loop, same sandbox", lambda r: f"{r['rtt'] * 1e3:.3f} ms"),
        ("wall / (chain x that round trip)",
         lambda r: f"{r['wall'] / (r['chain'] * r['rtt']):.3f}"),
        ("CPU time (user + system)",
         lambda r: f"{r['cpu']:.3f} s ({r['user']:.3f} + {r['system']:.3f})"),
        ("CPU time per request", lambda r: f"{r['cpu'] / r['requests'] * 1e6:.0f} us"),
        ("CPU time per call of that loop", lambda r: f"{r['curl_cpu'] * 1e6:.0f} us"),
        ("the same requests replayed by bare libcurl: wall", lambda r: f"{r['replay']['wall']:.3f} s"),
        ("  CPU per request", lambda r: f"{replay_cpu_us(r):.0f} us"),
        ("job / replay: CPU per request", lambda r: f"{cpu_over_replay(r):.3f}"),
        ("job / replay: wall time", lambda r: f"{r['wall'] / r['replay']['wall']:.3f}"),
        ("peak resident memory", lambda r: f"{r['rss'] / 2**20:.1f} MB"),
        ("connections accepted (rmm / salesforce / teams)",
         lambda r: " / ".join(str(r["conns"].get(s, 0)) for s in ("rmm", "salesforce", "teams"))),
        ("requests as the data implies", lambda r: "yes" if not r["problems"] else "NO"),
    ]
    width = max(len(label) for label, _ in rows)
    header = f"| {'':<{width}} | " + " | ".join(f"{r['name']:>22}" for r in results) + " |"
    print(header)
    print("|" + "-" * (width + 2) + "|" + "|".join("-" * 24 for _ in results) + "|")
    for label, cell in rows:
        print(f"| {label:<{width}} | " + " | ".join(f"{cell(r):>22}" for r in results) + " |")
    for r in results:
        for p in r["problems"]:
            print(f"{r['name']}: {p}")
    for r in results:
        fields = [
            f"wall_over_floor={r['wall'] / r['floor']:.3f}",
            f"wall_s={r['wall']:.3f}", f"floor_s={r['floor']:.3f}",
            f"wall_over_measured_floor={r['wall'] / (r['chain'] * r['rtt']):.3f}",
            *(f"connections_{s}={r['conns'].get(s, 0)}" for s in ("rmm", "salesforce", "teams")),
            f"cpu_us_per_request={r['cpu'] / r['requests'] * 1e6:.0f}",
            f"libcurl_cpu_us_per_call={r['curl_cpu'] * 1e6:.0f}",
            f"replay_cpu_us_per_request={replay_cpu_us(r):.0f}",
            f"cpu_over_replay={cpu_over_replay(r):.3f}",
            f"wall_over_replay={r['wall'] / r['replay']['wall']:.3f}",
            f"peak_rss_mb={r['rss'] / 2**20:.1f}",
            f"answer_mb={r['largest_mb']:.1f}",
            f"load1={r['load'][0]:.1f}",
            f"requests_ok={'yes' if not r['problems'] else 'no'}",
        ]
        print(f"result {r['name']} " + " ".join(fields))


def main():
    args = parse_args()
    args.build = os.path.abspath(args.build)
    if args.job:
        args.job = os.path.abspath(args.job)
    work = tempfile.mkdtemp(prefix="brindlesync-bench.")
    try:
        cert, key = make_certificate(work)
        results = []
        fleet_result = None
        steady_result = None
        container_result = None
        for case in args.cases.split(","):
            if case == "default":
                a, g, c = (int(x) for x in args.default_size.split(","))
                results.append(run_case("default", args, work, cert, key, a, g, c))
            elif case == "large":
                per_mb = agents_per_mb(os.path.join(args.build, "brindlesync-sandbox"), work)
                agents = max(1, round(per_mb * args.large_mb))
                results.append(run_case("large", args, work, cert, key, 1, agents, 8))
            elif case == "fleet":
                fleet_result = fleet.run_fleet_case(sys.modules[__name__], args, work, cert, key)
            elif case == "steady":
                steady_result = steady.run_steady_case(sys.modules[__name__], args, work, cert,
                                                       key)
            elif case == "container":
                repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
                container_result = container.run_container_case(sys.modules[__name__], args, work,
                                                                cert, key, repo)
            else:
                sys.exit(f"bench: unknown case {case}")
        if results:
            print_results(results, args.latency_ms)
        if fleet_result:
            fleet.print_fleet(fleet_result)
        if steady_result:
            steady.print_steady(steady_result)
        if container_result:
            container.print_container(container_result)
        everything = results + [r for r in (fleet_result, steady_result, container_result) if r]
        return 0 if all(not r["problems"] for r in everything) else 1
    finally:
        if args.keep:
            print(f"work directory kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
