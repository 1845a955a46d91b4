#!/usr/bin/env python3
"""Cold start of the window: from exec of corvalith to the drawn connection
list, each run with a fresh data folder and an Xvfb server of its own, as the
window tests run (WebKitWebDriver starts the program with --automation).

The page marks "cv:start:drawn" once the start view with the list has been
painted; the bench reads it with the page's time origin, so each figure is
wall-clock time from just before the program is started. Also shown: when
the page began to load (the native side: libraries, toolkit, store, web
view) and when its scripts had run (DOMContentLoaded).

The graphics driver's shader cache (in XDG_CACHE_HOME, beside the program's
own cache folder, which is removed before each run) is what a machine that
has shown any window before has: the first run fills it and is shown apart,
the median is of the runs after it. Given several programs (a before and an
after), the runs alternate between them so that both see the same load.

Usage: startup_bench.py [--runs N] CORVALITH [CORVALITH ...]
  bench/startup_bench.py --runs 9 build/rel/app/corvalith
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gtk_smoke"))
from gtk_smoke_test import Failure, WebDriver, Xvfb, missing_tools  # noqa: E402

DRAWN = "cv:start:drawn"
IDENTIFIER = "app.corvalith.desktop"
FIGURES = ("drawn", "page", "scripts")


def remove(path):
    # The program may still be writing its caches while it ends.
    for _ in range(50):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.exists(path):
            return
        time.sleep(0.1)


def one_run(corvalith, cache):
    home = tempfile.mkdtemp(prefix="cv-startup-bench-")
    # A display of its own: one that a run before still ends on slows the next.
    xvfb = Xvfb()
    display = xvfb.display
    remove(os.path.join(cache, IDENTIFIER))
    try:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "DISPLAY": display,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": cache,
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "NO_AT_BRIDGE": "1",
            "NO_COLOR": "1",
        }
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        with open(os.path.join(home, "driver.log"), "w") as log:
            driver = WebDriver(env, log)
            try:
                start = time.time() * 1000
                driver.start(corvalith)
                # One script that waits in the page: polling from here would
                # run scripts in the page while it starts, and delay its frames.
                marks = driver.call("POST", "/execute/async", {"args": [], "script": f"""
                    const done = arguments[0];
                    const report = (drawn) => {{
                      const nav = performance.getEntriesByType('navigation')[0];
                      done({{ origin: performance.timeOrigin, drawn: drawn.startTime,
                              scripts: nav ? nav.domContentLoadedEventEnd : null }});
                    }};
                    const drawn = performance.getEntriesByName('{DRAWN}')[0];
                    if (drawn) report(drawn);
                    else new PerformanceObserver((list, observer) => {{
                      const mark = list.getEntriesByName('{DRAWN}')[0];
                      if (mark) {{ observer.disconnect(); report(mark); }}
                    }}).observe({{ type: 'mark' }});
                """})
            finally:
                driver.stop()
    finally:
        xvfb.stop()
        remove(home)
    origin = marks["origin"] - start
    return {"drawn": origin + marks["drawn"], "page": origin,
            "scripts": origin + marks["scripts"] if marks["scripts"] is not None else float("nan")}


def line(r):
    return (f"drawn {r['drawn']:.0f} ms (page loading from {r['page']:.0f} ms, "
            f"scripts run by {r['scripts']:.0f} ms)")


def main():
    args = sys.argv[1:]
    runs = 7
    if len(args) >= 2 and args[0] == "--runs":
        runs = int(args[1])
        args = args[2:]
    if not args or runs < 1:
        print(__doc__)
        return 2
    programs = [os.path.abspath(a) for a in args]
    missing = missing_tools()
    if missing:
        print("missing tools: " + ", ".join(missing))
        return 1
    cache = tempfile.mkdtemp(prefix="cv-startup-bench-cache-")
    results = {p: [] for p in programs}
    loads = []
    try:
        for p in programs:
            print(f"{p}: first run (empty driver cache): {line(one_run(p, cache))}", flush=True)
        for i in range(runs):
            for p in programs:
                load = os.getloadavg()[0]
                loads.append(load)
                r = one_run(p, cache)
                results[p].append(r)
                print(f"{p}: run {i + 1}: {line(r)}, load {load:.1f}", flush=True)
    except Failure as e:
        print(f"FAIL {e}")
        return 1
    finally:
        remove(cache)
    for p in programs:
        median = {k: statistics.median(r[k] for r in results[p]) for k in FIGURES}
        drawn = sorted(r["drawn"] for r in results[p])
        quartile = drawn[(len(drawn) - 1) // 4]
        print(f"{p}: median of {runs}: {line(median)}; drawn at best {drawn[0]:.0f} ms, "
              f"first quartile {quartile:.0f} ms, worst {drawn[-1]:.0f} ms")
    print(f"load (1-minute average) {min(loads):.1f}-{max(loads):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
