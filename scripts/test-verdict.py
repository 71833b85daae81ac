#!/usr/bin/env python3
"""The verdict of a CTest run, from its JUnit file (ctest --output-junit).

Prints how many tests passed, failed and did not run, the names of the
failures, and for every test that did not run, why (the skip message a test
printed, or CTest's reason). With --strict, a test that did not run fails the
verdict: CI installs everything the tests need, so a skip there is a fault.
--summary prints one line of counts and names instead, for scripts.

Usage: test-verdict.py [--strict] [--summary] RESULTS.xml
Exit status: 0 when every test that ran passed (and, with --strict, every test
ran); 1 otherwise; 2 when the results cannot be read.
"""
import sys
import xml.etree.ElementTree as ET


def skip_reason(case):
    """Why a test did not run, in a few lines."""
    out = (case.findtext("system-out") or "").splitlines()
    # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] Name".
    for i, line in enumerate(out):
        if line.endswith(": Skipped"):
            reason = []
            for text in out[i + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                reason.append(text)
            if any(r.strip() for r in reason):
                return " ".join(r.strip() for r in reason if r.strip())
    skipped = case.find("skipped")
    ctest_reason = skipped.get("message", "") if skipped is not None else case.get("status", "")
    tail = [line.strip() for line in out if line.strip()][-3:]
    return "; ".join([ctest_reason] + tail) if tail else ctest_reason


def skipped_on_purpose(case):
    """A skip the test asked for; CTest counts other tests that could not run (a
    missing program, a missing required file) as failures, and so do we."""
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    return message.startswith("SKIP_RETURN_CODE") or message == "SKIP_REGULAR_EXPRESSION_MATCHED"


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    strict = "--strict" in argv
    summary = "--summary" in argv
    if len(args) != 1:
        print("usage: test-verdict.py [--strict] [--summary] RESULTS.xml", file=sys.stderr)
        return 2
    try:
        cases = ET.parse(args[0]).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"test-verdict: cannot read the test results {args[0]}: {e}", file=sys.stderr)
        return 2
    passed, failed, not_run = [], [], []
    for case in cases:
        status = case.get("status")
        if status == "run" and case.find("failure") is None:
            passed.append(case)
        elif status == "disabled" or (status == "notrun" and skipped_on_purpose(case)):
            not_run.append(case)
        else:
            failed.append(case)
    total = len(passed) + len(failed) + len(not_run)
    verdict = 0 if not failed and not (strict and not_run) and total > 0 else 1
    if summary:
        names = ",".join(c.get("name") for c in failed + not_run)
        print(f"passed={len(passed)} failed={len(failed)} skipped={len(not_run)} total={total} not_passed={names}")
        return verdict
    print(f"test-verdict: {len(passed)} passed, {len(failed)} failed, {len(not_run)} skipped or not run, of {total}")
    if total == 0:
        print("test-verdict: no test ran at all", file=sys.stderr)
    for case in failed:
        print(f"  FAILED   {case.get('name')}")
    for case in not_run:
        print(f"  NOT RUN  {case.get('name')}: {skip_reason(case)}")
    if strict and not_run:
        print(f"test-verdict: {len(not_run)} test(s) did not run; every test must run here "
              "(install what they name with scripts/install-deps.sh)", file=sys.stderr)
    return verdict


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
