#!/usr/bin/env python3
"""The loader's cost while the launcher runs: memory held by every loader
process, and the time from the loader's start to the launcher's process.

    bench/footprint/run.py [--build DIR] [--rounds N] [--program FILE]
                           [--bare | --no-bare] [--logs DIR]

A release of the program's own version (so no update is offered) with the
demo runtime and the demo launcher jar is published into a throwaway tree and
served on the local variant's port (take /tmp/ardovane-loopback.lock around
the run). A first run installs the runtime and the jar; every measured round
is a second run under Xvfb with a compositor, whose launcher stays up for
ARDOVANE_DEMO_SECONDS = 75. In each round:

  - exec to launcher: from the start of the program's process to the start of
    the launcher's (`java -jar`), both read from /proc/<pid>/stat;
  - PSS (/proc/<pid>/smaps_rollup) of every process of the run except the
    launcher, 12 s and 60 s after the launcher started, by kind: the UI
    process (or the waiter that replaced it in the same process once the
    page handed the wait over), the engine's web, network and GPU processes,
    the AppImage's runtime (which serves its mount), anything else by its
    name.

Then the launcher is stopped and the loader exits. The baseline is a bare
WebKitGTK window (bench/paint/bare_window.cpp) showing the same page, measured
at the same times after its start as the loader (median exec to launcher +
12 s and + 60 s). Prints per-round lines and medians over the rounds:

    footprint: exec to launcher 3.12 s (rounds: ...)
    footprint: +12 s: UI process 78.8, web process 158.7, ..., total 265.9 MiB
    footprint: bare window +12 s: ..., total ... MiB

Each total is also split into what it is made of: anonymous memory (heaps,
the script engine), pages of the libraries that the dynamic linker wrote at
load (relocated data: dirty, private to each process), and clean file pages
(code and read-only data, shared between the processes and reclaimable).

--program runs another build of the same version (the local AppImage);
--breakdown prints the mappings that hold the most of each process's PSS;
--logs keeps each round's diagnostics (G_MESSAGES_DEBUG=ardovane, which
also switches the engine's developer extras on: leave it off for figures).
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PORT = 47443
STAY_SECONDS = 75
CHECKPOINTS = (12, 60)
TICKS = os.sysconf("SC_CLK_TCK")
KINDS = {"WebKitWebProces": "web process", "WebKitNetworkPr": "network process",
         "WebKitGPUProces": "GPU process"}
ORDER = ["UI process", "waiter", "web process", "network process", "GPU process", "AppImage runtime"]


def proc_read(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as file:
            return file.read()
    except OSError:
        return None


def start_ticks(pid):
    stat = proc_read(pid, "stat")
    # The name in brackets may hold spaces; the fields after it do not.
    return int(stat.rsplit(b")", 1)[1].split()[19]) if stat else None


def run_processes(marker):
    """Every live process whose environment carries the run's marker."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            environ = proc_read(entry, "environ")
            if environ and marker in environ.split(b"\0"):
                pids.append(int(entry))
    return pids


def is_launcher(pid):
    arguments = (proc_read(pid, "cmdline") or b"").split(b"\0")
    return b"-jar" in arguments


def pss_mib(pid):
    """PSS of a process (smaps_rollup), in MiB; None when it is gone."""
    for line in (proc_read(pid, "smaps_rollup") or b"").splitlines():
        if line.startswith(b"Pss:"):
            return int(line.split()[1]) / 1024
    return None


def pss_parts(pid):
    """PSS of a process (smaps), split into anonymous memory, library pages written
    at load (the private dirty pages of file mappings: relocated data) and
    clean file pages, in MiB; None when the process is gone."""
    smaps = proc_read(pid, "smaps")
    if smaps is None:
        return None
    parts, file_backed, mapping = {"anonymous": 0, "written": 0, "clean": 0}, False, {}

    def close():
        pss, dirty = mapping.get("Pss", 0), mapping.get("Private_Dirty", 0) + mapping.get("Shared_Dirty", 0)
        if file_backed:
            parts["written"] += min(dirty, pss)
            parts["clean"] += max(pss - dirty, 0)
        else:
            parts["anonymous"] += pss

    for line in smaps.decode(errors="replace").splitlines():
        fields = line.split()
        if fields and "-" in fields[0] and not fields[0].endswith(":"):
            close()
            file_backed, mapping = len(fields) > 5 and fields[5].startswith("/"), {}
        elif len(fields) >= 2 and fields[0].endswith(":") and fields[1].isdigit():
            mapping[fields[0][:-1]] = int(fields[1]) / 1024
    close()
    return parts


def kind_of(pid, program):
    name = (proc_read(pid, "comm") or b"?").decode().strip()
    if name in KINDS:
        return KINDS[name]
    exe = os.path.realpath(f"/proc/{pid}/exe")
    if exe.startswith("/memfd:ardovane-waiter"):
        return "waiter"
    if exe.endswith("/usr/bin/ardovane-loader") or name.startswith("ardovane-loade") or name == "bench_paint_win":
        return "UI process"
    if program and exe == os.path.realpath(program) and program.endswith(".AppImage"):
        return "AppImage runtime"
    return name


def breakdown(pid, count=12):
    """The mappings that hold most of a process's PSS, as text lines."""
    groups, name = {}, None
    for line in (proc_read(pid, "smaps") or b"").decode(errors="replace").splitlines():
        fields = line.split(None, 5)
        if fields and "-" in fields[0] and not fields[0].endswith(":"):
            name = fields[5] if len(fields) > 5 else "[anonymous]"
        elif line.startswith("Pss:"):
            groups[name] = groups.get(name, 0) + int(fields[1]) / 1024
    largest = sorted(groups.items(), key=lambda item: -item[1])[:count]
    return [f"    {pss:7.1f} MiB {name}" for name, pss in largest]


def footprint(marker, program, details=None):
    """PSS by kind of every process of the run but the launcher, the total,
    and what the total is made of: anonymous memory, pages of the libraries
    written at load (relocations: dirty file pages) and clean file pages
    (code and read-only data, which the kernel can drop and read again)."""
    figures, parts = {}, {"anonymous": 0, "written": 0, "clean": 0}
    for pid in run_processes(marker):
        if is_launcher(pid):
            continue
        pss, split = pss_mib(pid), pss_parts(pid)
        if pss is None or split is None:
            continue
        kind = kind_of(pid, program)
        figures[kind] = figures.get(kind, 0) + pss
        for name, value in split.items():
            parts[name] += value
        if details is not None:
            details += [f"  {kind} ({pid}): {pss:.1f} MiB", *breakdown(pid)]
    figures["total"] = sum(figures.values())
    figures.update({f"part {name}": value for name, value in parts.items()})
    return figures


def describe(figures):
    # A kind that is gone in most rounds (the engine's processes once the
    # waiter took over) has a median of nothing.
    kinds = sorted((kind for kind in figures if kind != "total" and not kind.startswith("part ") and figures[kind]),
                   key=lambda kind: (ORDER.index(kind) if kind in ORDER else len(ORDER), kind))
    text = ", ".join(f"{kind} {figures[kind]:.1f}" for kind in kinds) + f", total {figures['total']:.1f} MiB"
    if "part anonymous" in figures:
        text += (f" (anonymous {figures['part anonymous']:.1f}, library pages written at load "
                 f"{figures['part written']:.1f}, clean file pages {figures['part clean']:.1f})")
    return text


def medians(rounds):
    kinds = {kind for figures in rounds for kind in figures}
    return {kind: statistics.median(figures.get(kind, 0) for figures in rounds) for kind in kinds}


def wait_until(deadline):
    pause = deadline - time.monotonic()
    if pause > 0:
        time.sleep(pause)


class Session:
    def __init__(self, options):
        self.options = options
        self.build = options.build
        self.pki = os.path.join(self.build, "local-pki")
        self.work = tempfile.mkdtemp(prefix="ardovane-bench-footprint.")
        os.chmod(self.work, 0o755)  # nginx's workers read the tree
        self.home = os.path.join(self.work, "home")
        self.marker = f"ARDOVANE_BENCH_RUN={self.work}".encode()
        self.helpers = []
        self.server_state = os.path.join(self.work, "server")
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.work, "tmp"))

    def environment(self, **extra):
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("APPIMAGE", "APPDIR", "G_MESSAGES_DEBUG")}
        environment.update(HOME=self.home, TMPDIR=os.path.join(self.work, "tmp"),
                           SSL_CERT_FILE=os.path.join(self.pki, "ca.pem"), ARDOVANE_BENCH_RUN=self.work, **extra)
        return environment

    def start_display(self):
        reader, writer = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(writer,), stderr=subprocess.DEVNULL)
        os.close(writer)
        self.helpers.append(xvfb)
        with os.fdopen(reader) as display:
            number = display.readline().strip()
        if not number:
            raise SystemExit("cannot start Xvfb")
        os.environ["DISPLAY"] = f":{number}"
        # A compositor, as on a desktop: the splash is a transparent window.
        self.helpers.append(subprocess.Popen(["xcompmgr"], stderr=subprocess.DEVNULL))

    def publish_and_serve(self, program):
        version = subprocess.run([sys.executable, f"{TOP}/tools/program-version", "read", program], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout.strip()
        jre = os.path.join(self.build, "demo", "jre")
        subprocess.run(["bash", f"{TOP}/tools/make-demo-jre", jre], check=True)
        subprocess.run(["bash", f"{TOP}/tools/publish-release", "--appimage", program, "--version", version,
                        "--secret-key", os.path.join(self.pki, "minisign.key"),
                        "--out", os.path.join(self.work, "tree"), "--notes", "footprint",
                        "--jre", jre, "--jar", os.path.join(self.build, "ardovane-demo-launcher.jar")],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["bash", f"{TOP}/server/run-local", "start", "--root", os.path.join(self.work, "tree"),
                        "--pki", self.pki, "--state", self.server_state, "--port", str(PORT)], check=True)

    def wait_run_end(self, seconds):
        deadline = time.monotonic() + seconds
        while run_processes(self.marker) and time.monotonic() < deadline:
            time.sleep(0.2)
        for pid in run_processes(self.marker):
            os.kill(pid, signal.SIGKILL)

    def first_run(self, program):
        """Installs the runtime and the jar; the launcher ends at once."""
        subprocess.run([program], env=self.environment(ARDOVANE_DEMO_SECONDS="0"), cwd=self.work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        self.wait_run_end(30)
        jar = os.path.join(self.home, "minecraft/Ardovane/launcher/Ardovane Launcher.jar")
        if not os.path.exists(jar):
            raise SystemExit("the first run left no launcher jar")

    def measure_loader(self, program, number):
        log = subprocess.DEVNULL
        extra = {"ARDOVANE_DEMO_SECONDS": str(STAY_SECONDS)}
        if self.options.logs:
            log = open(os.path.join(self.options.logs, f"round-{number}.log"), "w")
            extra["G_MESSAGES_DEBUG"] = "ardovane"
        process = subprocess.Popen([program], env=self.environment(**extra), cwd=self.work,
                                   stdout=subprocess.DEVNULL, stderr=log)
        started = time.monotonic()
        loader_start = start_ticks(process.pid)
        launcher = None
        while launcher is None and time.monotonic() - started < 60:
            time.sleep(0.05)
            launcher = next((pid for pid in run_processes(self.marker) if is_launcher(pid)), None)
        if launcher is None:
            process.kill()
            raise SystemExit(f"round {number}: no launcher within 60 s")
        to_launcher = (start_ticks(launcher) - loader_start) / TICKS
        launched_at = started + to_launcher
        figures = []
        for checkpoint in CHECKPOINTS:
            wait_until(launched_at + checkpoint)
            details = [] if self.options.breakdown else None
            figures.append(footprint(self.marker, program, details))
            if details:
                print(f"round {number}, +{checkpoint} s, largest mappings:", *details, sep="\n")
        os.kill(launcher, signal.SIGTERM)
        process.wait(timeout=60)
        self.wait_run_end(20)
        return to_launcher, figures

    def measure_bare(self, offset):
        bare = os.path.join(self.build, "bench/paint/bench_paint_window")
        process = subprocess.Popen([bare, os.path.join(self.build, "page/local")], env=self.environment(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        figures = []
        for checkpoint in CHECKPOINTS:
            wait_until(started + offset + checkpoint)
            figures.append(footprint(self.marker, None))
        process.terminate()
        process.wait(timeout=30)
        self.wait_run_end(20)
        return figures

    def close(self):
        subprocess.run(["bash", f"{TOP}/server/run-local", "stop", "--state", self.server_state],
                       stderr=subprocess.DEVNULL)
        for pid in run_processes(self.marker):
            os.kill(pid, signal.SIGKILL)
        for helper in reversed(self.helpers):
            helper.terminate()
            helper.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--program", help="default: <build>/ardovane-loader-local")
    parser.add_argument("--bare", action=argparse.BooleanOptionalAction, default=True)
    parser.add_argument("--logs")
    parser.add_argument("--breakdown", action="store_true", help="print the largest mappings of each process")
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    program = os.path.abspath(options.program or os.path.join(options.build, "ardovane-loader-local"))
    if options.logs:
        os.makedirs(options.logs, exist_ok=True)

    session = Session(options)
    try:
        session.start_display()
        session.publish_and_serve(program)
        session.first_run(program)
        times, rounds = [], []
        for number in range(1, options.rounds + 1):
            to_launcher, figures = session.measure_loader(program, number)
            times.append(to_launcher)
            rounds.append(figures)
            print(f"round {number}: exec to launcher {to_launcher:.2f} s; "
                  + "; ".join(f"+{at} s: {describe(f)}" for at, f in zip(CHECKPOINTS, figures)), flush=True)
        offset = statistics.median(times)
        print(f"footprint: exec to launcher {offset:.2f} s (rounds: {' '.join(f'{t:.2f}' for t in times)})")
        for index, checkpoint in enumerate(CHECKPOINTS):
            print(f"footprint: +{checkpoint} s: {describe(medians([r[index] for r in rounds]))}")
        if options.bare:
            bare_rounds = []
            for number in range(1, options.rounds + 1):
                bare_rounds.append(session.measure_bare(offset))
                print(f"bare round {number}: "
                      + "; ".join(f"+{at} s: {describe(f)}" for at, f in zip(CHECKPOINTS, bare_rounds[-1])),
                      flush=True)
            for index, checkpoint in enumerate(CHECKPOINTS):
                print(f"footprint: bare window +{checkpoint} s: "
                      f"{describe(medians([r[index] for r in bare_rounds]))}")
        print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    finally:
        session.close()


if __name__ == "__main__":
    main()
