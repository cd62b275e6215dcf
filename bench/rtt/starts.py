#!/usr/bin/env python3
"""Exec to launcher of a second start (runtime and jar installed, no update)
through the RTT proxy (proxy.py) at each round-trip time, for the unpacked
program and the local AppImage, with the connections (the proxy's count) and
the requests (the server's access log) of each start.

    bench/rtt/starts.py [--build DIR] [--rounds N] [--rtt MS...] [--image FILE] [--player-store]
                        [--before DIR]

It uses the footprint benchmark's session (bench/footprint/run.py): a
release of the program's own version with the demo runtime and launcher jar,
served by server/run-local on a free port behind the proxy, which sits on
the local variant's port (take /tmp/ardovane-loopback.lock); a first run of
each program through the proxy at RTT 0 installs them and the AppImage's
kept tree. The RTTs alternate within each round. The programs run with
SSL_CERT_FILE naming the local CA (the update check of older builds trusts
only the system store); --player-store starts them without it and without
SSL_CERT_DIR, as on a player's machine, where the update check trusts the
loader's own roots (the local variant's: the local CA) and shares the
downloads' connection. --before DIR times another build's programs ("unpacked
before", "AppImage before") in the same rounds, with the same proxy and
server, always with SSL_CERT_FILE; configure that build with a copy of the
first one's local-pki so that both carry the same keys. Prints per RTT:

    rtt 100 ms: unpacked 3.46 s (rounds: ...), AppImage 3.60 s (rounds: ...)
    rtt 100 ms: per start: unpacked 3 connections, 3 requests; AppImage 3 connections, 3 requests
and at the end the growth per 100 ms of RTT against the first RTT.
"""

import argparse
import ctypes
import importlib.util
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


footprint = load("footprint", os.path.join(HERE, "..", "footprint", "run.py"))
launcher = load("launcher", os.path.join(HERE, "..", "appimage", "launcher.py"))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def lines(path):
    try:
        with open(path) as text:
            return text.read().splitlines()
    except FileNotFoundError:
        return []


def end_with_parent():
    """In the child: SIGTERM when this process ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Proxy:
    def __init__(self, session, upstream):
        self.log = os.path.join(session.work, "proxy.log")
        self.upstream = upstream
        self.process = None

    def start(self, rtt):
        self.stop()
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "proxy.py"), "--port", str(footprint.PORT),
                                         "--upstream", str(self.upstream), "--rtt-ms", str(rtt), "--log", self.log],
                                        stdout=subprocess.PIPE, text=True, preexec_fn=end_with_parent)
        if self.process.stdout.readline().strip() != "listening":
            raise SystemExit(f"the proxy does not listen on port {footprint.PORT}")

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait()
            self.process = None

    def opened(self):
        return sum(line.startswith("open ") for line in lines(self.log))


def main():
    parser = launcher.start_options()
    parser.add_argument("--rtt", type=float, nargs="+", default=[0, 100])
    parser.add_argument("--player-store", action="store_true",
                        help="start the programs without SSL_CERT_FILE and SSL_CERT_DIR")
    parser.add_argument("--before", metavar="BUILD_DIR",
                        help="also time this build's programs in the same rounds (configured with a copy of "
                             "--build's local-pki, so that both carry the same keys); they keep SSL_CERT_FILE")
    options = parser.parse_args()
    plain, image = launcher.programs(options)
    candidates = [("unpacked", plain, options.player_store), ("AppImage", image, options.player_store)]
    if options.before:
        before = argparse.Namespace(build=options.before, image=None)
        plain_before, image_before = launcher.programs(before)
        candidates += [("unpacked before", plain_before, False), ("AppImage before", image_before, False)]

    # The loader's constants name the local variant's port: the proxy takes
    # it, the server moves to another.
    proxy_port = footprint.PORT
    session = footprint.Session(options)
    with_store = session.environment

    def without_store(**extra):
        environment = with_store(**extra)
        environment.pop("SSL_CERT_FILE", None)
        environment.pop("SSL_CERT_DIR", None)
        return environment

    def as_player(player_store):
        session.environment = without_store if player_store else with_store

    upstream = free_port()
    footprint.PORT = upstream
    proxy = None
    try:
        session.start_display()
        session.publish_and_serve(image)
        footprint.PORT = proxy_port
        proxy = Proxy(session, upstream)
        access_log = os.path.join(session.server_state, "access.log")
        proxy.start(0)
        for label, program, player_store in candidates:
            as_player(player_store)
            if "AppImage" in label:
                launcher.make_kept_tree(session, program)
            else:
                session.first_run(program)
        # The RTTs alternate within each round, so that the load of a shared
        # machine weighs on each alike.
        labels = [label for label, _, _ in candidates]
        times = {rtt: {label: [] for label in labels} for rtt in options.rtt}
        connections = {rtt: {label: [] for label in labels} for rtt in options.rtt}
        requests = {rtt: {label: [] for label in labels} for rtt in options.rtt}
        for _ in range(options.rounds):
            for rtt in options.rtt:
                proxy.start(rtt)
                for label, program, player_store in candidates:
                    as_player(player_store)
                    opened, asked = proxy.opened(), len(lines(access_log))
                    times[rtt][label].append(launcher.to_launcher(session, program))
                    time.sleep(0.5)  # the log lines of the last answers
                    connections[rtt][label].append(proxy.opened() - opened)
                    requests[rtt][label].append(len(lines(access_log)) - asked)
        medians = {rtt: {label: statistics.median(values) for label, values in times[rtt].items()}
                   for rtt in options.rtt}
        for rtt in options.rtt:
            print(f"rtt {rtt:g} ms: " + ", ".join(
                f"{label} {medians[rtt][label]:.2f} s (rounds: {' '.join(f'{t:.2f}' for t in values)})"
                for label, values in times[rtt].items()), flush=True)
            print(f"rtt {rtt:g} ms: per start: " + "; ".join(
                f"{label} {statistics.median(connections[rtt][label]):g} connections, "
                f"{statistics.median(requests[rtt][label]):g} requests" for label in labels), flush=True)
        first = options.rtt[0]
        for rtt in options.rtt[1:]:
            print(f"per 100 ms of RTT ({first:g} -> {rtt:g} ms): " + ", ".join(
                f"{label} {(medians[rtt][label] - medians[first][label]) * 100 / (rtt - first):+.2f} s"
                for label in labels))
        print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    finally:
        # Also on a failure: a proxy left running would hold the port and
        # the output of whoever runs this.
        if proxy:
            proxy.stop()
        session.close()


if __name__ == "__main__":
    sys.exit(main())
