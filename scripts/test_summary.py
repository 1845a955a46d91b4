#!/usr/bin/env python3
"""Prints one closing line from ctest's JUnit files (the main run, then the ThreadSanitizer run):
'tests: N passed, N failed, N skipped', counting every file, then the names of the skipped tests."""
import sys
import xml.etree.ElementTree as ET


def main(paths):
    passed, failed, skipped = 0, 0, []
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
            else:
                passed += 1
    for name in skipped:
        print(f"skipped: {name}")
    print(f"tests: {passed} passed, {failed} failed, {len(skipped)} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
