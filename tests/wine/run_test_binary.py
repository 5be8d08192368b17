#!/usr/bin/env python3
"""Runs the Windows test binary under Wine as ctest runs the Linux one: one process per test source
file, --jobs at a time, each with its own XML report, every test except those listed in
tests/wine/linux-only.txt.

Usage: run_test_binary.py [--jobs N] [--timeout SECONDS] [--results DIR] TEST_EXE
The environment carries WINEPREFIX, WINE (wine64) and whatever the tests need (KELLOMA_TEST_RELAY,
WINEPATH). Each entry's output goes to DIR/<entry>.log; the logs of failed entries are printed.
Prints one summary line and exits 0 only when every entry ran and every test passed.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")


def windows_path(path):
    """The name of a Linux file for a Windows program: Wine's drive Z: is the Linux root."""
    return "Z:" + path


def linux_only_patterns(path):
    """The patterns of the list of tests that cannot run on Windows ("PATTERN  reason" lines);
    none when the list does not exist."""
    if not os.path.exists(path):
        return []
    patterns = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                patterns.append(line.split()[0])
    return patterns


def entries_by_file(listing):
    """{entry: [positive patterns]} from the JSON listing: a suite in one file as "Suite.*", one
    spread over several files test by test."""
    entries = {}
    for suite in listing["testsuites"]:
        files = {}
        for test in suite["testsuite"]:
            path = test["file"].replace("\\", "/")
            entry = re.sub(r"\.[^./]*$", "", re.sub(r"^.*tests/", "", path))
            files.setdefault(entry, []).append(f"{suite['name']}.{test['name']}")
        if len(files) == 1:
            entries.setdefault(next(iter(files)), []).append(suite["name"] + ".*")
        else:
            for entry, tests in files.items():
                entries.setdefault(entry, []).extend(tests)
    return entries


def count_results(xml_path):
    """(tests, failures, failed names) of one report, or None when there is none to read."""
    try:
        root = ET.parse(xml_path).getroot()
    except (OSError, ET.ParseError):
        return None
    failed = []
    total = 0
    for case in root.iter("testcase"):
        if case.get("result", "completed") == "suppressed" or case.get("status") == "notrun":
            continue
        total += 1
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(f"{case.get('classname')}.{case.get('name')}")
    return total, len(failed), failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--results", default="wine-results")
    parser.add_argument("exe")
    args = parser.parse_args()
    exe = os.path.abspath(args.exe)
    cwd = os.path.dirname(exe)
    results = os.path.abspath(args.results)
    os.makedirs(results, exist_ok=True)

    negative = linux_only_patterns(os.path.join(HERE, "linux-only.txt"))
    listing_path = os.path.join(results, "listing.json")
    listed = subprocess.run(
        [WINE, exe, "--gtest_list_tests", "--gtest_output=json:" + windows_path(listing_path)],
        cwd=cwd, capture_output=True, timeout=300)
    if listed.returncode != 0 or not os.path.exists(listing_path):
        why = listed.stderr.decode(errors="replace")[-2000:]
        sys.stderr.write(f"run_test_binary: {exe} --gtest_list_tests failed "
                         f"({listed.returncode}): {why}\n")
        return 1
    with open(listing_path, encoding="utf-8") as f:
        entries = entries_by_file(json.load(f))

    def run(entry):
        key = re.sub(r"[^A-Za-z0-9_]", "_", entry)
        xml_path = os.path.join(results, key + ".xml")
        log_path = os.path.join(results, key + ".log")
        test_filter = ":".join(entries[entry]) + ("-" + ":".join(negative) if negative else "")
        # A process that hangs or fails is run once more, and the report says so: under Wine an
        # in-process server's close now and then waits for ever on a connection thread under
        # heavy load, and CreateProcessW now and then fails with "Internal error" (open: seen
        # since the library's folders are watched). A second hang or failure counts.
        first = None  # how the first run ended when it is run again
        for attempt in (1, 2):
            if os.path.exists(xml_path):
                os.remove(xml_path)
            with open(log_path, "ab" if attempt > 1 else "wb") as log:
                if attempt > 1:
                    log.write(f"\n--- run again after the process {first} ---\n".encode())
                try:
                    status = subprocess.run([WINE, exe, "--gtest_filter=" + test_filter,
                                             "--gtest_output=xml:" + windows_path(xml_path)],
                                            cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL,
                                            timeout=args.timeout).returncode
                except subprocess.TimeoutExpired:
                    status = "timeout"
            counted = count_results(xml_path)
            ended = ("hung" if status == "timeout" else
                     "failed" if status != 0 or counted is None or counted[1] != 0 else None)
            if ended is None or attempt > 1:
                break
            first = ended
        return entry, status, counted, log_path, first

    total = failures = 0
    broken = []
    print(f"run_test_binary: {len(entries)} entries, {args.jobs} at a time", flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        # Reported as they end, so that a slow or stuck entry holds back no other's report.
        done = concurrent.futures.as_completed([pool.submit(run, e) for e in sorted(entries)])
        for entry, status, counted, log_path, rerun in (future.result() for future in done):
            tests, failed, names = counted or (0, 0, [])
            total += tests
            failures += failed
            ok = status == 0 and counted is not None and failed == 0
            print(f"{'ok  ' if ok else 'FAIL'} {entry} ({tests} tests"
                  f"{f', {failed} failed' if failed else ''}"
                  f"{'' if status == 0 else f', status {status}'}"
                  f"{f', run again after it {rerun}' if rerun else ''})", flush=True)
            if not ok:
                broken.append(entry)
                for name in names:
                    print(f"     failed: {name}")
                with open(log_path, "rb") as f:
                    tail = f.read()[-6000:].decode("utf-8", errors="replace")
                print("     --- " + log_path + " (end) ---\n" + tail.rstrip() + "\n     ---",
                      flush=True)

    skipped = f", {len(negative)} Linux-only patterns left out" if negative else ""
    print(f"run_test_binary: {total - failures}/{total} tests passed in {len(entries)} entries, "
          f"{len(broken)} entries failed{skipped}")
    return 0 if not broken else 1


if __name__ == "__main__":
    sys.exit(main())
