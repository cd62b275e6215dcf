#!/usr/bin/env python3
"""Exec to launcher on a second run, from the local AppImage and from the
unpacked program, in alternating rounds, with a warm page cache and with a
cold one (caches dropped before each cold round; needs root).

    bench/appimage/launcher.py [--build DIR] [--rounds N] [--image FILE]

It uses the footprint benchmark's session (bench/footprint/run.py): a release
of the program's own version with the demo runtime and launcher jar served on
the local variant's port (take /tmp/ardovane-loopback.lock, or run it in a
private network namespace), a first run of each program that installs them
(and, from the AppImage, leaves the system check's stamp), then the measured
second runs. Each round ends the launcher as soon as it has started. Prints:

    exec to launcher: unpacked 2.21 s, AppImage 2.30 s (rounds: ...)
    exec to launcher cold: unpacked 3.10 s, AppImage 3.40 s (rounds: ...)
"""

import argparse
import importlib.util
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("footprint", os.path.join(HERE, "..", "footprint", "run.py"))
footprint = importlib.util.module_from_spec(spec)
spec.loader.exec_module(footprint)


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def to_launcher(session, program):
    """Seconds from the program's exec to the launcher's, then ends the run."""
    process = subprocess.Popen([program], env=session.environment(ARDOVANE_DEMO_SECONDS="30"), cwd=session.work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    loader_start = footprint.start_ticks(process.pid)
    started = time.monotonic()
    launcher = None
    while launcher is None and time.monotonic() - started < 60:
        time.sleep(0.02)
        launcher = next((pid for pid in footprint.run_processes(session.marker) if footprint.is_launcher(pid)), None)
    if launcher is None:
        process.kill()
        raise SystemExit(f"{program}: no launcher within 60 s")
    seconds = (footprint.start_ticks(launcher) - loader_start) / footprint.TICKS
    os.kill(launcher, signal.SIGTERM)
    process.wait(timeout=60)
    session.wait_run_end(20)
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--image", help="default: the local AppImage of the build")
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    options.logs, options.breakdown = None, False
    plain = os.path.join(options.build, "ardovane-loader-local")
    image = options.image
    if image is None:
        cache = open(os.path.join(options.build, "CMakeCache.txt")).read()
        version = next(line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("ARDOVANE_VERSION:"))
        image = os.path.join(options.build, f"Ardovane_Loader-local-{version}-x86_64.AppImage")
    image = os.path.abspath(image)

    session = footprint.Session(options)
    try:
        session.start_display()
        session.publish_and_serve(image)
        session.first_run(image)
        session.first_run(plain)
        for cold in (False, True):
            times = {"unpacked": [], "AppImage": []}
            for _ in range(options.rounds):
                for label, program in (("unpacked", plain), ("AppImage", image)):
                    if cold:
                        drop_caches()
                    times[label].append(to_launcher(session, program))
            name = "exec to launcher cold" if cold else "exec to launcher"
            print(f"{name}: unpacked {statistics.median(times['unpacked']):.2f} s, "
                  f"AppImage {statistics.median(times['AppImage']):.2f} s "
                  f"(rounds: {' '.join(f'{t:.2f}' for t in times['unpacked'])} / "
                  f"{' '.join(f'{t:.2f}' for t in times['AppImage'])})", flush=True)
        print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
