#!/usr/bin/env python3
"""Runs the tests of a build folder as ctest would and logs each one's wall and CPU time.

    scripts/test_cpu.py BUILD LOG [-j N] [ctest selection...]
    e.g. taskset -c 2-7 scripts/test_cpu.py build/sanitize /tmp/tests.log -j 4 -L e2e

ctest reports wall time only, which the other jobs of a shared machine change most. This runs
every test that `ctest --show-only` selects (its command, folder, environment and time limit,
fixtures' set-up tests first and their clean-ups last, tests of one resource lock one at a
time), N at once, in ctest's order, and takes each test's user and system time from wait4():
the test process and every process it waited for (the workers and tools it starts).
LOG gets one line per test: CPU s (user + system), wall s, exit status, name; the summary (the
whole run's wall time, the tests' summed CPU and wall, the slowest by CPU) goes to standard
output. The sanitizers' settings are those of scripts/test.sh.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time


def selected_tests(build, selection):
    listing = subprocess.run(["ctest", "--show-only=json-v1", *selection], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    tests = []
    for t in json.loads(listing)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        tests.append({
            "name": t["name"],
            "command": t["command"],
            "cwd": props.get("WORKING_DIRECTORY", build),
            "env": props.get("ENVIRONMENT", []),
            "timeout": float(props.get("TIMEOUT", 1500)),
            "setup": bool(props.get("FIXTURES_SETUP")),
            "cleanup": bool(props.get("FIXTURES_CLEANUP")),
            "locks": props.get("RESOURCE_LOCK", []),
        })
    return tests


def run_one(test, base_env):
    env = dict(base_env)
    for assignment in test["env"]:
        key, _, value = assignment.partition("=")
        env[key] = value
    start = time.monotonic()
    proc = subprocess.Popen(test["command"], cwd=test["cwd"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    timer = threading.Timer(test["timeout"], proc.kill)
    timer.start()
    _, status, usage = os.wait4(proc.pid, 0)
    timer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start, proc.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("log")
    parser.add_argument("-j", type=int, default=os.cpu_count())
    args, selection = parser.parse_known_args()
    build = os.path.abspath(args.build)
    tests = selected_tests(build, selection)
    base_env = dict(os.environ)
    base_env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
    base_env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")

    results = {}
    lock = threading.Condition()
    held_locks = set()
    # Set-up tests first, one at a time; clean-ups once everything else has ended.
    phases = [[t for t in tests if t["setup"]],
              [t for t in tests if not t["setup"] and not t["cleanup"]],
              [t for t in tests if t["cleanup"]]]
    began = time.monotonic()
    for phase in phases:
        pending = list(phase)

        def worker():
            while True:
                with lock:
                    test = None
                    while pending:
                        test = next((t for t in pending if not held_locks.intersection(t["locks"])), None)
                        if test:
                            pending.remove(test)
                            held_locks.update(test["locks"])
                            break
                        lock.wait()
                    if not test:
                        return
                outcome = run_one(test, base_env)
                with lock:
                    results[test["name"]] = outcome
                    held_locks.difference_update(test["locks"])
                    lock.notify_all()

        workers = [threading.Thread(target=worker) for _ in range(args.j)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    elapsed = time.monotonic() - began

    with open(args.log, "w") as log:
        for name, (cpu, wall, code) in results.items():
            log.write(f"{cpu:.2f} {wall:.2f} {code} {name}\n")
    failed = [name for name, (_, _, code) in results.items() if code != 0]
    cpu = sum(r[0] for r in results.values())
    wall = sum(r[1] for r in results.values())
    print(f"test_cpu: {len(results)} tests in {elapsed:.1f} s at -j{args.j}: {cpu:.1f} CPU-s, "
          f"{wall:.1f} s of summed test time; {len(failed)} failed")
    for name, (cpu, wall, _) in sorted(results.items(), key=lambda r: -r[1][0])[:25]:
        print(f"  {cpu:7.2f} CPU-s {wall:7.2f} s  {name}")
    for name in failed:
        print(f"  failed: {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
