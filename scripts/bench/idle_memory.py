#!/usr/bin/env python3
"""Idle-memory benchmark (not a test).

Starts the program and a bare WebKitGTK window (bare_webview.c beside this file: a web view
showing a one-line page from a custom scheme) in turn, on an X display and a session bus of
their own, waits until each is idle and reports the private memory (USS: private clean and
dirty pages) of its whole process tree, per process and as the median of the pairs.

  scripts/with-keyring.sh scripts/bench/idle_memory.py build/app/backend/src/platform/linux/quenbrix

With --page-steps it measures instead what each piece of the page takes in the web process:
the same bare window showing, from a page folder (page_webview.c beside this file), ui/dist
without its script, with a line of text in the page's font, with the script run but nothing
mounted, and whole (a stub bridge says no key is stored, as for a first start), each against
the bare one-line page, alternating. Besides USS it reports the private dirty memory, which
does not depend on what other WebKit processes on the machine share of the libraries' pages.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
startup = __import__("bench-startup")


def private_kib(pid, kinds=("Private_Clean:", "Private_Dirty:", "Private_Hugetlb:")):
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith(kinds):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def uss_kib(pid):
    return private_kib(pid)


def idle_tree(command, environment, idle_seconds, measure=uss_kib):
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        time.sleep(idle_seconds)
        if process.poll() is not None:
            sys.exit(f"{command[0]} ended with status {process.returncode} before it was idle")
        tree = [process.pid] + startup.descendants(process.pid)
        return {f"{startup.process_name(p)}": measure(p) for p in tree}
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def bare_binary(work, name="bare_webview"):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".c")
    binary = os.path.join(work, name)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", binary, source, *flags], check=True)
    return binary


PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "dist")


def page_variants(work):
    """Folders of ui/dist changed step by step: (label, folder), the bare page first."""
    with open(os.path.join(PAGE, "index.html")) as index:
        html = index.read()
    script = re.search(r"<script[^>]*></script>", html).group(0)
    steps = [("styles, no script", html.replace(script, "")),
             ("a line of text in the page's font",
              html.replace(script, "").replace('<div id="app"></div>', '<div id="app">Hello.</div>')),
             ("the script run, nothing mounted", html.replace('id="app"', 'id="not-the-app"')),
             ("the whole page", html)]
    variants = []
    for number, (label, text) in enumerate(steps):
        folder = os.path.join(work, f"page-{number}")
        shutil.copytree(PAGE, folder)
        with open(os.path.join(folder, "index.html"), "w") as index:
            index.write(text)
        variants.append((label, folder))
    return variants


def page_steps(options, work, environment):
    bare = [bare_binary(work)]
    viewer = bare_binary(work, "page_webview")
    commands = [("bare one-line page", bare)] + [(label, [viewer, folder])
                                                  for label, folder in page_variants(work)]
    figures = {label: ([], []) for label, _ in commands}
    for round_number in range(options.pairs):
        for label, command in commands:
            memory = idle_tree(command, environment, options.idle,
                               lambda pid: (uss_kib(pid), private_kib(pid, ("Private_Dirty:",))))
            web = next((name for name in memory if name.startswith("WebKitWebProces")), None)
            if web is None:
                continue
            uss, private_dirty = memory[web]
            figures[label][0].append(uss)
            figures[label][1].append(private_dirty)
            print(f"round {round_number + 1} {label:>34}: web process USS {uss / 1024:6.1f} MiB,"
                  f" private dirty {private_dirty / 1024:5.1f} MiB")
    for label, (uss, private_dirty) in figures.items():
        if uss:
            print(f"median {label:>34}: USS {statistics.median(uss) / 1024:6.1f} MiB,"
                  f" private dirty {statistics.median(private_dirty) / 1024:5.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--pairs", type=int, default=6)
    parser.add_argument("--idle", type=float, default=8.0, help="seconds to wait before memory")
    parser.add_argument("--page-steps", action="store_true",
                        help="what each piece of the page takes in the web process")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quenbrix-idle-")
    xvfb, display = startup.start_display(work)
    bus, bus_address = startup.start_bus(work)
    try:
        with open("/proc/loadavg") as loadavg:
            print(f"load average before the runs: {' '.join(loadavg.read().split()[:3])}")
        environment = startup.profile_environment(work, display, bus_address)
        if options.page_steps:
            page_steps(options, work, environment)
            return 0
        bare = bare_binary(work)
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
