#!/usr/bin/env python3
"""Prints one closing line from ctest's JUnit file: 'tests: N passed, N failed, N skipped',
then the names of the skipped tests."""
import sys
import xml.etree.ElementTree as ET


def main(path):
    try:
        cases = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError) as error:
        print(f"test_summary: cannot read {path}: {error}", file=sys.stderr)
        return 1
    passed, failed, skipped = 0, 0, []
    for case in cases:
        status = case.get("status", "")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped.append(case.get("name", "?"))
        elif case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        else:
            passed += 1
    for name in skipped:
        print(f"skipped: {name}")
    print(f"tests: {passed} passed, {failed} failed, {len(skipped)} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
