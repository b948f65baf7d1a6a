#!/usr/bin/env python3
"""Idle-memory benchmark (not a test).

Starts the program and a bare WebKitGTK window (bare_webview.c beside this file: a web view
showing a one-line page from a custom scheme) in turn, on an X display and a session bus of
their own, waits until each is idle and reports the private memory (USS: private clean and
dirty pages) of its whole process tree, per process and as the median of the pairs.

  scripts/with-keyring.sh scripts/bench/idle_memory.py build/app/backend/src/platform/linux/quenbrix
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
startup = __import__("bench-startup")


def uss_kib(pid):
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith(("Private_Clean:", "Private_Dirty:", "Private_Hugetlb:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def idle_tree(command, environment, idle_seconds):
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        time.sleep(idle_seconds)
        tree = [process.pid] + startup.descendants(process.pid)
        return {f"{startup.process_name(p)}": uss_kib(p) for p in tree}
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def bare_binary(work):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_webview.c")
    binary = os.path.join(work, "bare_webview")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", binary, source, *flags], check=True)
    return binary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--pairs", type=int, default=6)
    parser.add_argument("--idle", type=float, default=8.0, help="seconds to wait before memory")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quenbrix-idle-")
    xvfb, display = startup.start_display(work)
    bus, bus_address = startup.start_bus(work)
    try:
        with open("/proc/loadavg") as loadavg:
            print(f"load average before the runs: {' '.join(loadavg.read().split()[:3])}")
        bare = bare_binary(work)
        environment = startup.profile_environment(work, display, bus_address)
        ours, theirs = [], []
        for pair in range(options.pairs):
            for label, command, totals in (("program", [os.path.realpath(options.binary)], ours),
                                           ("bare web view", [bare], theirs)):
                memory = idle_tree(command, environment, options.idle)
                totals.append(sum(memory.values()))
                detail = ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in memory.items())
                print(f"pair {pair + 1} {label:>13}: USS {totals[-1] / 1024:6.1f} MiB ({detail})")
        program, baseline = statistics.median(ours), statistics.median(theirs)
        print(f"median: program {program / 1024:.1f} MiB, bare web view {baseline / 1024:.1f} MiB,"
              f" ratio {program / baseline:.2f}")
    finally:
        for child in (bus, xvfb):
            if child is not None:
                child.terminate()
                child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
