#!/usr/bin/env python3
"""test-counts.py REPORT...: sums up test reports and prints how many tests
ran, passed, were skipped and failed, then the skipped tests by reason.

A report is GoogleTest's XML (--gtest_output=xml:FILE) or CTest's JUnit XML
(--output-junit FILE). A report that is missing or cut short (its process
ended before writing it: a crash or a time-out) is counted and named.
Disabled tests (DISABLED_, which other tests run in a child process) are
counted apart.
With QRN_TEST_COUNTS naming a file, the first line is written there too
(scripts/test.sh adds it to the stage's summary line).
"""
import os
import sys
import textwrap
import xml.etree.ElementTree as ET


def skip_reason(case):
    """The first line of a skipped test's message, without its location."""
    skipped = case.find("skipped")
    text = skipped.get("message", "") if skipped is not None else ""
    if "\n" in text:  # GoogleTest: "file:line\nmessage"
        text = text.split("\n", 1)[1]
    if not text or text == "SKIP_REGULAR_EXPRESSION_MATCHED":
        # CTest: the test's output has GoogleTest's "file:line: Skipped"
        # line, then the message.
        out = (case.findtext("system-out") or "").splitlines()
        text = next((out[i + 1] for i, l in enumerate(out[:-1]) if l.endswith(": Skipped")), "")
    return text.strip().splitlines()[0] if text.strip() else "(no reason given)"


def main(paths):
    passed = failed = disabled = 0
    skipped = {}  # reason -> test names
    missing = []
    for path in paths:
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError):
            missing.append(path)
            continue
        for case in root.iter("testcase"):
            name, suite = case.get("name", ""), case.get("classname", "")
            if suite and suite != name:  # GoogleTest's: suite, name; CTest's: the name twice
                name = suite + "." + name
            status, result = case.get("status"), case.get("result")
            if status == "disabled" or (status == "notrun" and result == "suppressed"):
                disabled += 1
            elif status == "fail" or case.find("failure") is not None:
                failed += 1
            elif result == "skipped" or status == "notrun" or case.find("skipped") is not None:
                skipped.setdefault(skip_reason(case), []).append(name)
            else:
                passed += 1
    nskipped = sum(len(v) for v in skipped.values())
    line = f"{passed + nskipped + failed} tests ran: {passed} passed, {nskipped} skipped, {failed} failed"
    if disabled:
        line += f" ({disabled} disabled)"
    if missing:
        line += f"; {len(missing)} without a report"
    print(line)
    for reason, names in sorted(skipped.items(), key=lambda kv: -len(kv[1])):
        print(f"  skipped, {len(names)}: {reason}")
        print(textwrap.fill(", ".join(sorted(names)), width=100, initial_indent="    ",
                            subsequent_indent="    ", break_on_hyphens=False))
    for path in missing:
        print(f"  no report: {os.path.basename(path)}")
    if os.environ.get("QRN_TEST_COUNTS"):
        with open(os.environ["QRN_TEST_COUNTS"], "w") as f:
            f.write(line + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
