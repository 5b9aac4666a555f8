"""The `fleet` case of the end-to-end benchmark: the same data set run one account at a time
(the default settings) and in fleet mode (SYNC_CONCURRENCY=16, SALESFORCE_BATCH_SIZE=200), each
against a fresh sandbox with the RMM answering in 5 ms and Salesforce in 20 ms, each service on
its own port. Prints the speed-up, the Salesforce requests of each mode, the fleet run's
connections to each service (at most SYNC_CONCURRENCY + 1), and whether both runs left the
sandbox in the same state."""

import os

FLEET_SETTINGS = {"SYNC_CONCURRENCY": "16", "SALESFORCE_BATCH_SIZE": "200"}
LATENCY = "rmm=5,salesforce=20"


def _run(bench, args, work, cert, key, data_path, name, settings):
    sandbox_bin = os.path.join(args.build, "brindlesync-sandbox")
    job_bin = args.job or os.path.join(args.build, "brindlesync")
    sandbox = bench.Sandbox(sandbox_bin, data_path, cert, key, LATENCY, f"{work}/{name}.log",
                            ["--port-per-service"])
    try:
        env = sandbox.job_env(sandbox_bin, data_path,
                              {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                               "HOME": f"{work}/run", "SSL_CERT_FILE": cert, "LOG_LEVEL": "error"})
        env.update(settings)
        os.makedirs(f"{work}/run", exist_ok=True)
        wall, cpu, _, _, rss, status = bench.run_job(job_bin, env, f"{work}/run",
                                                     f"{work}/{name}.out")
        return {"wall": wall, "cpu": cpu, "rss": rss, "status": status,
                "state": sandbox.state()}
    finally:
        sandbox.stop()


def end_state(state):
    """What a run leaves behind: organisations and users as written, assets' fields, and the
    count the report carried."""
    report = [m["body"] for m in state.get("teams_messages", [])]
    count = None
    for body in report:
        mark = "Objets externes : \\u003cb\\u003e"
        if mark in body:
            count = body.split(mark, 1)[1].split("\\", 1)[0]
    return ({k: v["record"] for k, v in state["organizations"].items()},
            {k: v["record"] for k, v in state["users"].items()},
            {k: v["fields"] for k, v in state["assets"].items()},
            count)


def salesforce_requests(state):
    return sum(v for k, v in state["requests"].items() if k.startswith("sf."))


def run_fleet_case(bench, args, work, cert, key, accounts=100, agents=2500, contacts=1000):
    data_path = f"{work}/fleet.json"
    bench.generate(os.path.join(args.build, "brindlesync-sandbox"), data_path, accounts, agents,
                   contacts)
    one = _run(bench, args, work, cert, key, data_path, "fleet-one-by-one", {})
    fleet = _run(bench, args, work, cert, key, data_path, "fleet", FLEET_SETTINGS)
    same = end_state(one["state"]) == end_state(fleet["state"])
    conns = fleet["state"]["connections"]
    problems = [f"{name} run: exit status {r['status']}"
                for name, r in (("one-by-one", one), ("fleet", fleet)) if r["status"] != 0]
    if not same:
        problems.append("the two runs left different states")
    limit = int(FLEET_SETTINGS["SYNC_CONCURRENCY"]) + 1
    for service in ("rmm", "salesforce", "teams"):
        if conns.get(service, 0) > limit:
            problems.append(f"{conns[service]} connections to {service}, more than {limit}")
    return {
        "name": "fleet", "size": f"{accounts}x{agents}x{contacts}",
        "speedup": one["wall"] / fleet["wall"], "wall_spec": one["wall"],
        "wall_fleet": fleet["wall"], "sf_spec": salesforce_requests(one["state"]),
        "sf_fleet": salesforce_requests(fleet["state"]),
        "conn_rmm": conns.get("rmm", 0), "conn_sf": conns.get("salesforce", 0),
        "conn_teams": conns.get("teams", 0),
        "peak_conns": fleet["state"].get("connections_peak", 0),
        "cpu_spec": one["cpu"], "cpu_fleet": fleet["cpu"], "rss_fleet": fleet["rss"],
        "same": same, "problems": problems,
    }


def print_fleet(r):
    print(f"fleet case ({r['size']}, RMM 5 ms, Salesforce 20 ms): one account at a time "
          f"{r['wall_spec']:.2f} s, fleet {r['wall_fleet']:.2f} s (x{r['speedup']:.1f}); "
          f"Salesforce requests {r['sf_spec']} -> {r['sf_fleet']}; CPU {r['cpu_spec']:.2f} s -> "
          f"{r['cpu_fleet']:.2f} s; fleet peak RSS {r['rss_fleet'] / 2**20:.1f} MB")
    for p in r["problems"]:
        print(f"fleet: {p}")
    print(f"result fleet speedup={r['speedup']:.1f} wall_spec_s={r['wall_spec']:.3f} "
          f"wall_fleet_s={r['wall_fleet']:.3f} sf_requests_spec={r['sf_spec']} "
          f"sf_requests_fleet={r['sf_fleet']} connections_rmm={r['conn_rmm']} "
          f"connections_salesforce={r['conn_sf']} connections_teams={r['conn_teams']} "
          f"same_state={'yes' if r['same'] else 'no'}")
