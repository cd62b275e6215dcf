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
second runs. Each round ends the launcher as soon as it has started. The
AppImage's second runs start from its kept tree, which a run before them
makes; the first start of a new image (after an install or an update) runs
from the FUSE mount and is measured too (ARDOVANE_IMAGE_KEEP=0). Prints:

    exec to launcher: unpacked 2.21 s, AppImage 2.30 s, first start of an image 3.1 s (rounds: ...)
    exec to launcher cold: ...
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


def make_kept_tree(session, image):
    """One run of the image that leaves its kept tree in the cache."""
    subprocess.run([image], env=session.environment(ARDOVANE_DEMO_SECONDS="8", ARDOVANE_IMAGE_KEEP_DELAY="0"),
                   cwd=session.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
    session.wait_run_end(30)
    cache = os.path.join(session.home, ".cache")
    if not any(name.startswith(".mount_kept-") and ".part-" not in name for name in os.listdir(cache)):
        raise SystemExit("the image left no kept tree")


def to_launcher(session, program, **extra):
    """Seconds from the program's exec to the launcher's, then ends the run."""
    process = subprocess.Popen([program], env=session.environment(ARDOVANE_DEMO_SECONDS="30", **extra),
                               cwd=session.work,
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


def start_options():
    """The options of a benchmark that starts the plain program and the image."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--image", help="default: the local AppImage of the build")
    return parser


def programs(options):
    """The plain local program and the AppImage that the options name."""
    options.build = os.path.abspath(options.build)
    options.logs, options.breakdown = None, False
    plain = os.path.join(options.build, "ardovane-loader-local")
    image = options.image
    if image is None:
        cache = open(os.path.join(options.build, "CMakeCache.txt")).read()
        version = next(line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("ARDOVANE_VERSION:"))
        image = os.path.join(options.build, f"Ardovane_Loader-local-{version}-x86_64.AppImage")
    return plain, os.path.abspath(image)


def main():
    options = start_options().parse_args()
    plain, image = programs(options)

    session = footprint.Session(options)
    try:
        session.start_display()
        session.publish_and_serve(image)
        session.first_run(image)
        session.first_run(plain)
        make_kept_tree(session, image)
        candidates = (("unpacked", plain, {}), ("AppImage", image, {}),
                      ("first start of an image", image, {"ARDOVANE_IMAGE_KEEP": "0"}))
        for cold in (False, True):
            times = {label: [] for label, _, _ in candidates}
            for _ in range(options.rounds):
                for label, program, extra in candidates:
                    if cold:
                        drop_caches()
                    times[label].append(to_launcher(session, program, **extra))
            name = "exec to launcher cold" if cold else "exec to launcher"
            medians = ", ".join(f"{label} {statistics.median(values):.2f} s" for label, values in times.items())
            rounds = " / ".join(" ".join(f"{t:.2f}" for t in values) for values in times.values())
            print(f"{name}: {medians} (rounds: {rounds})", flush=True)
        print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
