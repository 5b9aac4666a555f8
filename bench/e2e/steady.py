"""The `steady` case of the end-to-end benchmark: what a quiet run costs. The fleet case's data
(100 accounts, 2,500 computers, 1,000 contacts) is run twice against one sandbox, one account at
a time and in fleet mode, with WRITE_CHANGES_ONLY off and on; for each, the second run's
Salesforce requests (reads: queries and their pages; writes: upserts and collections; the
login), the asset records it wrote and the RMM user writes it sent."""

import os

from fleet import FLEET_SETTINGS, LATENCY

MODES = (("one at a time", {}), ("fleet", FLEET_SETTINGS))
SWITCH = (("off", {}), ("on", {"WRITE_CHANGES_ONLY": "on"}))


def _asset_writes(state):
    return sum(a["writes"] for a in state["assets"].values())


def _second_run(bench, args, work, cert, key, data_path, name, settings):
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
        statuses = []
        states = []
        for n in (1, 2):
            *_, status = bench.run_job(job_bin, env, f"{work}/run", f"{work}/{name}-{n}.out")
            statuses.append(status)
            states.append(sandbox.state())
        first, second = states
        sent = {k: v - first["requests"].get(k, 0) for k, v in second["requests"].items()}
        return {
            "status": statuses,
            "first_sf": sum(v for k, v in first["requests"].items() if k.startswith("sf.")),
            "sf_reads": sent.get("sf.query", 0) + sent.get("sf.query.next", 0),
            "sf_writes": sent.get("sf.upsert", 0) + sent.get("sf.collection_upsert", 0),
            "sf_logins": sent.get("sf.login", 0) + sent.get("sf.token", 0),
            "asset_writes": _asset_writes(second) - _asset_writes(first),
            "user_writes": sent.get("rmm.users.write", 0),
        }
    finally:
        sandbox.stop()


def run_steady_case(bench, args, work, cert, key, accounts=100, agents=2500, contacts=1000):
    data_path = f"{work}/steady.json"
    bench.generate(os.path.join(args.build, "brindlesync-sandbox"), data_path, accounts, agents,
                   contacts)
    rows = []
    problems = []
    for mode, mode_settings in MODES:
        for switch, switch_settings in SWITCH:
            name = f"steady-{mode.replace(' ', '-')}-{switch}"
            r = _second_run(bench, args, work, cert, key, data_path, name,
                            {**mode_settings, **switch_settings})
            r.update({"mode": mode, "switch": switch})
            rows.append(r)
            if any(s != 0 for s in r["status"]):
                problems.append(f"{mode}, {switch}: exit statuses {r['status']}")
            if switch == "on" and (r["asset_writes"] or r["user_writes"]):
                problems.append(f"{mode}, on: the second run wrote {r['asset_writes']} assets and "
                                f"{r['user_writes']} users")
    return {"name": "steady", "size": f"{accounts}x{agents}x{contacts}", "rows": rows,
            "problems": problems}


def print_steady(r):
    print(f"steady case ({r['size']}): the second of two runs over the same data")
    for row in r["rows"]:
        print(f"result steady mode={row['mode'].replace(' ', '_')} "
              f"write_changes_only={row['switch']} first_run_sf_requests={row['first_sf']} "
              f"sf_reads={row['sf_reads']} sf_writes={row['sf_writes']} "
              f"sf_logins={row['sf_logins']} asset_writes={row['asset_writes']} "
              f"user_writes={row['user_writes']}")
    for p in r["problems"]:
        print(f"steady: {p}")
