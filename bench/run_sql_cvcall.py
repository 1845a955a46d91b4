#!/usr/bin/env python3
"""run_sql of `select * from t` on a 1,000,000-row SQLite table, then
fetch_more through every page, all through cvcall: rows/s and the peak
resident memory of the cvcall process, sampled while it pages, beside the
sqlite3 shell reading the same table as CSV.

Usage: run_sql_cvcall.py PATH_TO_CVCALL [ROWS] [PAGE]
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
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "bench.db")
        con = sqlite3.connect(db)
        con.execute("create table t(id integer primary key, a int, b text, c real, d text)")
        con.executemany("insert into t values (?,?,?,?,?)",
                        ((i, i * 7, f"name {i}", i / 3, "x" * (i % 40)) for i in range(rows)))
        con.commit()
        con.close()

        proc = subprocess.Popen([cvcall, "--data-dir", os.path.join(tmp, "data"), "--memory-secrets"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, bufsize=1)

        def call(command, args):
            proc.stdin.write(json.dumps({"command": command, "args": args}) + "\n")
            proc.stdin.flush()
            while True:
                reply = json.loads(proc.stdout.readline())
                if "event" not in reply:
                    if not reply["ok"]:
                        raise SystemExit(f"{command}: {reply['error']}")
                    return reply["value"]

        config = {"engine": "sqlite", "host": "", "port": 0, "database": db, "username": "",
                  "ssl_mode": "disable", "connect_timeout_secs": 10}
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
        start = time.monotonic()
        first = call("run_sql", {"sessionId": session, "sql": "select * from t", "params": []})["value"]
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
            subprocess.run(["sqlite3", "-csv", db, "select * from t"], stdout=null, check=True)
        shell = time.monotonic() - shell

        print(f"run_sql + fetch_more: {seen} rows in {elapsed:.2f} s = {seen / elapsed:,.0f} rows/s, "
              f"pages of {page}, peak RSS {peak[0] / 1024:.1f} MiB")
        print(f"sqlite3 -csv: {rows} rows in {shell:.2f} s = {rows / shell:,.0f} rows/s")
        if seen != rows:
            raise SystemExit(f"expected {rows} rows, read {seen}")


if __name__ == "__main__":
    main()
