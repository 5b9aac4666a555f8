"""The `fleet` case of the end-to-end benchmark: the same data set run one account at a time
(the default settings) and in fleet mode (SYNC_CONCURRENCY=16, SALESFORCE_BATCH_SIZE=200), each
against a fresh sandbox with the RMM answering in 5 ms and Salesforce in 20 ms, each service on
its own port. Prints the speed-up, the Salesforce requests of each mode, the fleet run's
connections to each service (at most SYNC_CONCURRENCY + 1), and whether both runs left the
sandbox in the same state.

With --departures both runs retire the computers no organisation lists and disable the users
of contacts who left, on the same data with records in service added to the org for computers
the RMM no longer lists (one each under every STALE_EVERY-th account that lists at least three
agents, so that no guard holds them back)."""

import json
import os

FLEET_SETTINGS = {"SYNC_CONCURRENCY": "16", "SALESFORCE_BATCH_SIZE": "200"}
DEPARTURE_SETTINGS = {"RETIRE_MISSING_ASSETS": "on", "DISABLE_DEPARTED_USERS": "on"}
SERIAL_SETTINGS = {"MATCH_BY_SERIAL": "on"}
REIMAGED = 5
LATENCY = "rmm=5,salesforce=20"
STALE_EVERY = 4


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
    count the report carried; and, apart, the computers retired with their date and the users
    written disabled (departed, or disabled in the RMM before), both part of the fields and
    records already, named here so that a difference in them reads as one."""
    report = [m["body"] for m in state.get("teams_messages", [])]
    count = None
    for body in report:
        mark = "Objets externes : \\u003cb\\u003e"
        if mark in body:
            count = body.split(mark, 1)[1].split("\\", 1)[0]
    retired = sorted((k, v["fields"].get("RetiredOn__c")) for k, v in state["assets"].items()
                     if v["fields"].get("Retired__c") is True)
    disabled = sorted(k for k, v in state["users"].items() if v["record"].get("enable") is False)
    return ({k: v["record"] for k, v in state["organizations"].items()},
            {k: v["record"] for k, v in state["users"].items()},
            {k: v["fields"] for k, v in state["assets"].items()},
            count, retired, disabled)


def add_stale_assets(data_path):
    """Records in service for computers no organisation lists, under every STALE_EVERY-th
    account with at least three agents; gives how many."""
    with open(data_path, encoding="utf-8") as f:
        data = json.load(f)
    stale = []
    handled = {a["Id"] for a in data["accounts"]
               if a.get("Type") in ("Client", "Institutionnel", "Particulier", "Prospect")}
    accounts = sorted(org for org, o in data["organizations"].items()
                      if org in handled and len(o["agents"]) >= 3)
    for n, org in enumerate(accounts[::STALE_EVERY]):
        stale.append({"ExternalID__c": f"retired-{n + 1:04d}", "Compte__c": org,
                      "Name": f"OLD-PC-{n + 1}", "Retired__c": False})
    data["assets"] = stale
    with open(data_path, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, separators=(",", ":"))
    return len(stale)


def add_reimaged_assets(data_path):
    """Records of former agents for REIMAGED listed computers (the first agent of as many
    accounts), with their serial: each is one computer re-imaged since the last run."""
    with open(data_path, encoding="utf-8") as f:
        data = json.load(f)
    handled = {a["Id"] for a in data["accounts"]
               if a.get("Type") in ("Client", "Institutionnel", "Particulier", "Prospect")}
    assets = data.get("assets", [])
    n = 0
    for org in sorted(data["organizations"]):
        agents = data["organizations"][org]["agents"]
        if org not in handled or not agents or n == REIMAGED:
            continue
        serial = agents[0].get("data", {}).get("serial", "")
        if len(serial) < 8:
            continue
        n += 1
        assets.append({"ExternalID__c": f"former-{n:04d}", "Compte__c": org,
                       "Name": f"REIMAGED-{n}", "Serial__c": serial})
    data["assets"] = assets
    with open(data_path, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, separators=(",", ":"))
    return n


def salesforce_requests(state):
    return sum(v for k, v in state["requests"].items() if k.startswith("sf."))


def run_fleet_case(bench, args, work, cert, key, accounts=100, agents=2500, contacts=1000):
    data_path = f"{work}/fleet.json"
    bench.generate(os.path.join(args.build, "brindlesync-sandbox"), data_path, accounts, agents,
                   contacts)
    departures = getattr(args, "departures", False)
    serials = getattr(args, "serials", False)
    stale = add_stale_assets(data_path) if departures else 0
    reimaged = add_reimaged_assets(data_path) if serials else 0
    extra = DEPARTURE_SETTINGS if departures else {}
    off = None
    if serials:
        off = _run(bench, args, work, cert, key, data_path, "fleet-serials-off",
                   {**FLEET_SETTINGS, **extra})
        extra = {**extra, **SERIAL_SETTINGS}
    one = _run(bench, args, work, cert, key, data_path, "fleet-one-by-one", dict(extra))
    fleet = _run(bench, args, work, cert, key, data_path, "fleet", {**FLEET_SETTINGS, **extra})
    one_state, fleet_state = end_state(one["state"]), end_state(fleet["state"])
    same = one_state == fleet_state
    conns = fleet["state"]["connections"]
    problems = [f"{name} run: exit status {r['status']}"
                for name, r in (("one-by-one", one), ("fleet", fleet)) if r["status"] != 0]
    if not same:
        problems.append("the two runs left different states")
    if serials:
        kept = sum(1 for k in fleet["state"]["assets"] if k.startswith("former-"))
        if kept:
            problems.append(f"{kept} of {reimaged} re-imaged computers not adopted")
    if departures and len(fleet_state[4]) != stale:
        problems.append(f"{len(fleet_state[4])} computers retired, {stale} expected")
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
        "same": same, "problems": problems, "departures": departures,
        "retired": len(fleet_state[4]), "disabled": len(fleet_state[5]),
        "serials": serials, "reimaged": reimaged,
        "sf_fleet_serials_off": salesforce_requests(off["state"]) if off else None,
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
          f"same_state={'yes' if r['same'] else 'no'}"
          + (f" departures=on retired={r['retired']} disabled={r['disabled']}"
             if r["departures"] else "")
          + (f" match_by_serial=on reimaged={r['reimaged']} "
             f"sf_requests_fleet_serials_off={r['sf_fleet_serials_off']}"
             if r["serials"] else ""))
