#!/usr/bin/env python3
"""Watches one loader run from the launcher's start to its end and writes what
it saw as JSON, for hand_over_test.sh.

    watch_hand_over.py MARKER REPORT SECONDS

MARKER is the ARDOVANE_E2E_RUN value that every process of the run carries.
Every 0.25 s, while the launcher (the run's `java -jar` process) lives: the
launcher's parent, and of that parent (the loader's process) its program file,
name and command line, the engine's processes of the run (alive or not yet
waited for) and the loader's mapped X windows (xdotool, by _NET_WM_PID).
"""
import json
import os
import subprocess
import sys
import time


def read(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as file:
            return file.read()
    except OSError:
        return None


def run_processes(marker):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            environ = read(entry, "environ")
            if environ and marker in environ.split(b"\0"):
                yield int(entry)


def parent_of(pid):
    stat = read(pid, "stat")
    return int(stat.rsplit(b")", 1)[1].split()[1]) if stat else None


def program_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def mapped_windows(pid):
    # A window names its process by the id in the process's own PID namespace.
    status = (read(pid, "status") or b"").decode()
    inner = next((line.split()[-1] for line in status.splitlines() if line.startswith("NSpid:")), str(pid))
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", inner],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return len(found.stdout.split())


def main():
    marker = f"ARDOVANE_E2E_RUN={sys.argv[1]}".encode()
    report, seconds = sys.argv[2], float(sys.argv[3])
    deadline = time.monotonic() + seconds
    launcher = None
    while launcher is None and time.monotonic() < deadline:
        launcher = next((pid for pid in run_processes(marker)
                         if b"-jar" in (read(pid, "cmdline") or b"").split(b"\0")), None)
        time.sleep(0.05)
    seen = {"launcher": launcher, "parents": [], "samples": []}
    if launcher is None:
        json.dump(seen, open(report, "w"))
        return
    started = time.monotonic()
    loader = parent_of(launcher)
    seen["loader"] = loader
    while time.monotonic() < deadline:
        parent = parent_of(launcher)
        if parent is None:
            break
        if parent not in seen["parents"]:
            seen["parents"].append(parent)
        # Of the run (alive), and the loader's children (also those not yet
        # waited for, whose environment is gone).
        children = set()
        for task in os.listdir(f"/proc/{loader}/task") if os.path.isdir(f"/proc/{loader}/task") else []:
            children.update(int(pid) for pid in (read(f"{loader}/task/{task}", "children") or b"").split())
        engine = [pid for pid in children.union(run_processes(marker))
                  if (read(pid, "comm") or b"").startswith(b"WebKit")]
        sample = {
            "at": round(time.monotonic() - started, 2),
            "program": program_of(loader),
            "name": (read(loader, "comm") or b"").decode().strip(),
            "command_line": (read(loader, "cmdline") or b"").decode(errors="replace"),
            "engine_processes": len(engine),
            "mapped_windows": mapped_windows(loader),
        }
        # The launcher may have ended while the sample was taken, and the
        # loader with it: such a sample shows a process that is gone.
        if parent_of(launcher) is None:
            break
        seen["samples"].append(sample)
        time.sleep(0.25)
    json.dump(seen, open(report, "w"), indent=1)


if __name__ == "__main__":
    main()
