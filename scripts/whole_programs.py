#!/usr/bin/env python3
"""Runs each GoogleTest program of a build whole: all its cases in one process, as a developer runs
it, beside ctest's one process per case. A case whose thread, timer or callback outlives it and
writes into memory a later case has taken shows only here.

  scripts/whole_programs.py BUILD_DIR [-j JOBS]

The programs and their cases are ctest's (`ctest --show-only=json-v1`): a program runs with the
command, environment and folder ctest gives its cases, without the case filter. A run passes when
it exits with 0 and GoogleTest's own summary says that all of the program's cases ran and none
failed, with no crash reported: an exit status alone proves nothing, since Wine has ended crashed
programs with 0.

A run that ends without a line of output runs once more, and counts only if that happens again:
Wine has ended a process before the program printed its first line (docs/windows.md). A run that
printed anything counts at once, whatever it met: a fault that crashes some runs and not others
would pass a second chance too often.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time

RAN = re.compile(r"^\[==========\] (\d+) tests? from \d+ test suites? ran\.", re.M)
PASSED = re.compile(r"^\[  PASSED  \] (\d+) tests?\.", re.M)
SKIPPED = re.compile(r"^\[  SKIPPED \] (\d+) tests?,", re.M)
FAILED = re.compile(r"^\[  FAILED  \]", re.M)
# Wine's report of a fault the program did not handle.
CRASHED = re.compile(r"Unhandled (exception|page fault)")
# A whole run is given what ctest gives a program of one entry (cmake/KelvanaModule.cmake).
WHOLE_TIMEOUT_FACTOR = 5


def read_ctest(build_dir):
    """ctest's GoogleTest cases grouped by program ({command: {cases, env, cwd, timeout}}), the
    fixtures those cases need, and ctest's fixture steps ({(fixture, FIXTURES_SETUP or
    FIXTURES_CLEANUP): [step]})."""
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir, check=True,
                             capture_output=True, text=True).stdout
    programs, fixtures, steps = {}, set(), {}
    for test in json.loads(listing)["tests"]:
        command = test.get("command", [])
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        run = {"env": properties.get("ENVIRONMENT", []), "cwd": properties.get("WORKING_DIRECTORY", build_dir),
               "timeout": properties.get("TIMEOUT", 120)}
        for kind in ("FIXTURES_SETUP", "FIXTURES_CLEANUP"):
            for fixture in properties.get(kind, []):
                steps.setdefault((fixture, kind), []).append((command, run))
        if properties.get("DISABLED") or not any(arg.startswith("--gtest_filter=") for arg in command):
            continue  # a script, or a program ctest runs whole already
        fixtures.update(properties.get("FIXTURES_REQUIRED", []))
        key = tuple(arg for arg in command if not arg.startswith("--gtest_"))
        program = programs.setdefault(key, dict(run, cases=0, timeout=0))
        program["cases"] += 1
        program["timeout"] = max(program["timeout"], run["timeout"] * WHOLE_TIMEOUT_FACTOR)
    return programs, fixtures, steps


def run_fixture_steps(fixtures, steps, kind):
    """Sets up (or cleans up) what the cases need, as ctest would around them."""
    for fixture in sorted(fixtures):
        for command, run in steps.get((fixture, kind), []):
            status, output = run_once(command, run)
            if status != 0:
                print(f"whole runs: {kind} of {fixture} failed:\n{output}", flush=True)


def run_once(command, program):
    env = dict(os.environ)
    env.update(item.split("=", 1) for item in program["env"])
    try:
        done = subprocess.run(command, cwd=program["cwd"], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=program["timeout"])
        return done.returncode, done.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as expired:
        output = (expired.stdout or b"").decode(errors="replace")
        return None, output + f"\n(killed: still running after {program['timeout']:.0f} s)\n"


def verdict(status, output, cases):
    """None when the run passed, else what was wrong."""
    if status is None:
        return "did not end"
    ran, passed, skipped = RAN.search(output), PASSED.search(output), SKIPPED.search(output)
    if FAILED.search(output):
        return "a case failed"
    if CRASHED.search(output):
        return "crashed"
    if not ran or not passed:
        return f"no GoogleTest summary (exit status {status})"
    if int(ran.group(1)) != cases:
        return f"{ran.group(1)} of its {cases} cases ran"
    if int(passed.group(1)) + (int(skipped.group(1)) if skipped else 0) != cases:
        return f"{passed.group(1)} of its {cases} cases passed"
    if status != 0:
        return f"exit status {status}"
    return None


def excerpt(output):
    """The end of GoogleTest's lines, and the crash report when there is one (Wine's debugger
    follows it with a list of every process, which says nothing here)."""
    lines = output.splitlines()
    crashes = [i for i, line in enumerate(lines) if CRASHED.search(line)]
    if not crashes:
        return "\n".join(lines[-80:])
    cases = [line for line in lines if line.startswith("[")][-20:]
    return "\n".join(cases + ["..."] + lines[crashes[-1]:crashes[-1] + 40])


def run_whole(command, program):
    start = time.monotonic()
    status, output = run_once(command, program)
    retried = not output.strip()
    if retried:
        status, output = run_once(command, program)
    return verdict(status, output, program["cases"]), output, retried, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("-j", "--jobs", type=int, default=1)
    args = parser.parse_args()
    programs, fixtures, steps = read_ctest(args.build_dir)
    failed = 0
    run_fixture_steps(fixtures, steps, "FIXTURES_SETUP")
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        runs = {pool.submit(run_whole, command, program): command for command, program in programs.items()}
        for run in concurrent.futures.as_completed(runs):
            command, cases = runs[run], programs[runs[run]]["cases"]
            problem, output, retried, seconds = run.result()
            name = os.path.basename(command[-1])
            note = " (run twice: the first ended without output)" if retried else ""
            if problem:
                failed += 1
                print(f"whole run FAILED: {name}: {problem}{note}\n{excerpt(output)}\n", flush=True)
            else:
                print(f"whole run: {name}: {cases} cases passed in {seconds:.0f} s{note}", flush=True)
    run_fixture_steps(fixtures, steps, "FIXTURES_CLEANUP")
    print(f"whole runs: {len(programs) - failed} of {len(programs)} programs passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
