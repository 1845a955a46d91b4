#!/usr/bin/env python3
"""Prints one closing line from ctest's JUnit files (the main run, then the ThreadSanitizer run):
'tests: N passed, N failed, N skipped', counting every file, after the names of the skipped tests and the
assertion lines of each failed one (the run's own log may be cut before them)."""
import sys
import xml.etree.ElementTree as ET


def failure_lines(case, limit=24):
    """The lines of a failed test's output from its first failing assertion on."""
    out = case.find("system-out")
    text = out.text if out is not None and out.text else ""
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if "Failure" in line or "FAILED" in line), max(0, len(lines) - limit))
    return lines[start:start + limit]


def main(paths):
    passed, failed, skipped, failures = 0, 0, [], []
    for path in paths:
        try:
            cases = list(ET.parse(path).getroot().iter("testcase"))
        except (OSError, ET.ParseError) as error:
            # A count without one of the runs would read as a whole one.
            print(f"test_summary: cannot read {path}: {error}", file=sys.stderr)
            return 1
        for case in cases:
            case_status = case.get("status", "")
            if case.find("skipped") is not None or case_status in ("notrun", "disabled"):
                skipped.append(case.get("name", "?"))
            elif case.find("failure") is not None or case.find("error") is not None or case_status == "fail":
                failed += 1
                failures.append(case)
            else:
                passed += 1
    for name in skipped:
        print(f"skipped: {name}")
    for case in failures:
        print(f"failed: {case.get('name', '?')}")
        for line in failure_lines(case):
            print(f"  {line}")
    print(f"tests: {passed} passed, {failed} failed, {len(skipped)} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
