#!/usr/bin/env python3
"""run_sql of `select * from t` on a 1,000,000-row table, then fetch_more
through every page, all through cvcall: rows/s and the peak resident memory
of the cvcall process, sampled while it pages, beside the engine's own shell
(sqlite3 -csv or psql --csv) reading the same table.

Usage: run_sql_cvcall.py PATH_TO_CVCALL [ROWS] [PAGE] [sqlite|postgres]
PostgreSQL is the one of the test services:
  scripts/services.sh run -- bench/run_sql_cvcall.py build/bench/tools/cvcall 1000000 1000 postgres
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    cvcall = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    page = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    engine = sys.argv[4] if len(sys.argv) > 4 else "sqlite"
    with tempfile.TemporaryDirectory() as tmp:
        if engine == "postgres":
            if "CV_PG_PORT" not in os.environ:
                raise SystemExit("CV_PG_PORT is not set: run through scripts/services.sh")
            psql = ["psql", "-h", os.environ.get("CV_PG_HOST", "127.0.0.1"), "-p", os.environ["CV_PG_PORT"],
                    "-U", "postgres", "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-q"]
            subprocess.run(psql + ["-c", "drop table if exists cv_bench_run_sql; create table cv_bench_run_sql as "
                                   "select g::int8 as id, g * 7 as a, 'name ' || g as b, g / 3.0::float8 as c, "
                                   f"repeat('x', g % 40) as d from generate_series(0, {rows - 1}) g"], check=True)
            config = {"engine": "postgres", "host": os.environ.get("CV_PG_HOST", "127.0.0.1"),
                      "port": int(os.environ["CV_PG_PORT"]), "database": "postgres", "username": "postgres",
                      "ssl_mode": "disable", "connect_timeout_secs": 10}
            table = "cv_bench_run_sql"
            shell_command = psql + ["--csv", "-c", f"select * from {table}"]
        else:
            db = os.path.join(tmp, "bench.db")
            con = sqlite3.connect(db)
            con.execute("create table t(id integer primary key, a int, b text, c real, d text)")
            con.executemany("insert into t values (?,?,?,?,?)",
                            ((i, i * 7, f"name {i}", i / 3, "x" * (i % 40)) for i in range(rows)))
            con.commit()
            con.close()
            config = {"engine": "sqlite", "host": "", "port": 0, "database": db, "username": "",
                      "ssl_mode": "disable", "connect_timeout_secs": 10}
            table = "t"
            shell_command = ["sqlite3", "-csv", db, f"select * from {table}"]

        proc = subprocess.Popen([cvcall, "--data-dir", os.path.join(tmp, "data"), "--memory-secrets"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, bufsize=1)

        # Time spent reading replies as JSON here, which is the client's part
        # of the wall time, not the core's.
        parsing = [0.0]

        def call(command, args):
            proc.stdin.write(json.dumps({"command": command, "args": args}) + "\n")
            proc.stdin.flush()
            while True:
                line = proc.stdout.readline()
                parse_start = time.monotonic()
                reply = json.loads(line)
                parsing[0] += time.monotonic() - parse_start
                if "event" not in reply:
                    if not reply["ok"]:
                        raise SystemExit(f"{command}: {reply['error']}")
                    return reply["value"]

        saved = call("save_connection", {"draft": {
            "name": "bench", "folder_id": None, "environment": "Local", "favorite": False,
            "config": config, "password": {"action": "keep"}, "ssh_secrets": []}})
        session = call("connect", {"connectionId": saved["id"]})["session_id"]
        settings = call("get_settings", {})
        settings["row_limit"] = page
        settings["history_enabled"] = False
        call("save_settings", {"settings": settings})

        peak = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(proc.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        parsing[0] = 0.0
        start = time.monotonic()
        first = call("run_sql", {"sessionId": session, "sql": f"select * from {table}", "params": []})["value"]
        seen = sum(len(o["result"]["rows"]) for o in first["outcomes"] if o.get("result"))
        more = first["has_more"]
        while more:
            next_page = call("fetch_more", {"sessionId": session, "limit": page})
            seen += len(next_page["rows"])
            more = next_page["has_more"]
        elapsed = time.monotonic() - start
        done.set()
        sampler.join()
        proc.stdin.close()
        proc.wait(timeout=30)

        shell = time.monotonic()
        with open(os.devnull, "w") as null:
            subprocess.run(shell_command, stdout=null, check=True)
        shell = time.monotonic() - shell

        print(f"run_sql + fetch_more: {seen} rows in {elapsed:.2f} s = {seen / elapsed:,.0f} rows/s, "
              f"pages of {page}, peak RSS {peak[0] / 1024:.1f} MiB")
        core = elapsed - parsing[0]
        print(f"  of which the client parsed JSON for {parsing[0]:.2f} s; the core answered in {core:.2f} s "
              f"= {seen / core:,.0f} rows/s")
        print(f"{shell_command[0]} csv: {rows} rows in {shell:.2f} s = {rows / shell:,.0f} rows/s")
        if seen != rows:
            raise SystemExit(f"expected {rows} rows, read {seen}")


if __name__ == "__main__":
    main()
