#!/usr/bin/env python3
"""Start-up benchmark (not a test).

Starts the program several times under WebKitWebDriver on an X display of its own and
reports, per run and as medians:
  - the time from the process's start to the page's first script (the module script runs
    just before the document's DOMContentLoaded event, which the page's navigation timing
    records);
  - the resident memory of the program and its web processes once idle (RSS and PSS).

  scripts/with-keyring.sh scripts/bench-startup.py build/release/backend/src/platform/linux/quenbrix

The first run starts from an empty profile; the others reuse it, as a user's later starts
would. Use a build without sanitizers. Under with-keyring.sh the program finds a Secret
Service as on a desktop; without a session bus the benchmark makes one that serves nothing.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def request(port, method, path, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as answer:
        return json.loads(answer.read())["value"]


def wait(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def descendants(pid):
    every = []
    for child in children(pid):
        every.append(child)
        every.extend(descendants(child))
    return every


def start_epoch_seconds(pid):
    """When the process started, on the wall clock (10 ms steps)."""
    with open(f"/proc/{pid}/stat") as stat:
        start_ticks = int(stat.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as uptime:
        up = float(uptime.read().split()[0])
    boot = time.time() - up
    return boot + start_ticks / CLOCK_TICKS


def memory_kib(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def profile_environment(root, display, bus):
    home = os.path.join(root, "home")
    for sub in (".local/share", ".config", ".cache"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": runtime,
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "DBUS_SESSION_BUS_ADDRESS": bus,
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
        # As root under Xvfb the web view's sandbox and DMA-BUF renderer cannot work.
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
    }


def one_run(binary, environment, work, idle_seconds, options_detail):
    port = free_port()
    log = open(os.path.join(work, "driver.log"), "ab")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=environment,
                              stdout=log, stderr=log)
    try:
        def ready():
            try:
                return request(port, "GET", "/status", timeout=2).get("ready")
            except OSError:
                return False
        if not wait(ready, 10):
            raise RuntimeError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"]}}}}
        session = request(port, "POST", "/session", caps)["sessionId"]
        program = wait(lambda: next((p for p in children(driver.pid)
                                     if os.path.realpath(f"/proc/{p}/exe") == binary), None), 5)
        started = start_epoch_seconds(program)

        def run(script):
            return request(port, "POST", f"/session/{session}/execute/sync",
                           {"script": script, "args": []})
        wait(lambda: run("return document.readyState === 'complete';"), 15)
        timing = run("const n = performance.getEntriesByType('navigation')[0];"
                     "return { origin: performance.timeOrigin,"
                     " script: n.domContentLoadedEventStart, loaded: n.loadEventEnd };")
        first_script = (timing["origin"] + timing["script"]) / 1000.0 - started
        if options_detail:
            print(f"    navigation began {(timing['origin'] / 1000.0 - started) * 1000:.0f} ms after"
                  f" start; script at +{timing['script']:.0f} ms; load end +{timing['loaded']:.0f} ms")
        time.sleep(idle_seconds)
        processes = [program] + descendants(program)
        memory = {f"{process_name(p)}[{p}]": memory_kib(p) for p in processes}
        request(port, "DELETE", f"/session/{session}", timeout=20)
        wait(lambda: not os.path.exists(f"/proc/{program}"), 10)
        return first_script, memory
    finally:
        driver.send_signal(signal.SIGTERM)
        try:
            driver.wait(5)
        except subprocess.TimeoutExpired:
            driver.kill()
        log.close()


def start_display(work):
    if os.environ.get("DISPLAY"):
        return None, os.environ["DISPLAY"]
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             "1280x900x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = os.read(read_end, 32).decode().strip()
    os.close(read_end)
    return xvfb, f":{number}"


def start_bus(work):
    """The session bus to use: the caller's, or one that starts nothing on demand."""
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return None, os.environ["DBUS_SESSION_BUS_ADDRESS"]
    path = os.path.join(work, "bus")
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as out:
        out.write(f"""<busconfig><type>session</type><listen>unix:path={path}</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>""")
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: os.path.exists(path), 10)
    return bus, f"unix:path={path}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--idle", type=float, default=3.0, help="seconds to wait before memory")
    parser.add_argument("--detail", action="store_true", help="show when navigation began")
    options = parser.parse_args()
    binary = os.path.realpath(options.binary)
    work = tempfile.mkdtemp(prefix="quenbrix-bench-")
    xvfb, display = start_display(work)
    bus, bus_address = start_bus(work)
    try:
        with open("/proc/loadavg") as loadavg:
            print(f"load average before the runs: {' '.join(loadavg.read().split()[:3])}"
                  f" on {os.cpu_count()} cores")
        environment = profile_environment(work, display, bus_address)
        starts, totals = [], []
        for index in range(options.runs):
            first_script, memory = one_run(binary, environment, work, options.idle, options.detail)
            rss = sum(value[0] for value in memory.values())
            pss = sum(value[1] for value in memory.values())
            label = "first (empty profile)" if index == 0 else f"run {index + 1}"
            print(f"{label:>22}: first script after {first_script * 1000:6.0f} ms;"
                  f" idle memory RSS {rss / 1024:6.1f} MiB, PSS {pss / 1024:6.1f} MiB")
            for name, (one_rss, one_pss) in memory.items():
                print(f"{'':>24}{name}: RSS {one_rss / 1024:.1f} MiB, PSS {one_pss / 1024:.1f} MiB")
            if index > 0:
                starts.append(first_script)
                totals.append((rss, pss))
        if starts:
            print(f"median of runs 2-{options.runs}: first script after "
                  f"{statistics.median(starts) * 1000:.0f} ms (min {min(starts) * 1000:.0f},"
                  f" max {max(starts) * 1000:.0f}); idle RSS "
                  f"{statistics.median(t[0] for t in totals) / 1024:.1f} MiB, PSS "
                  f"{statistics.median(t[1] for t in totals) / 1024:.1f} MiB")
    except Exception:
        print(f"driver log:\n{open(os.path.join(work, 'driver.log'), errors='replace').read()}")
        raise
    finally:
        if bus is not None:
            bus.terminate()
            bus.wait()
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
