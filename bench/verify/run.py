#!/usr/bin/env python3
"""Signature verification and install memory of the updater, against peers.

1. Verifying a package: `bench_verify` (the file handed over in 16 KiB
   pieces as the download does, each appended to the package buffer, which
   hashes it on arrival; then the updater's minisign check) against
   `minisign -V` on the same file and signature, for the prehashed "ED" form
   and the legacy "Ed" form. Median wall and CPU time of each, and the ratio.
2. The install's peak resident memory (download over loopback HTTPS, verify,
   swap) against the package size, with the length announced (a Python HTTPS
   server) and unannounced (`openssl s_server -WWW`), and for a signed gzip
   bomb served with Content-Encoding: gzip (refused, never inflated).

Usage: run.py [--build DIR] [--megabytes N] [--runs N]
"""

import argparse
import gzip
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVER = r"""
import http.server, os, ssl, sys
os.chdir(sys.argv[1])
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def end_headers(self):
        # The bomb goes out as a compressed answer: a client that inflated it
        # would hold 1 GiB.
        if self.path.startswith("/bomb"):
            self.send_header("Content-Encoding", "gzip")
        super().end_headers()
httpd = http.server.HTTPServer(("127.0.0.1", 0), Quiet)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
"""


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, inner=None, cpu=None):
    cpu_before = cpu_of_children()
    started = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - started
    if cpu is not None:
        cpu.append(cpu_of_children() - cpu_before)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}: {result.stderr}")
    if inner is not None:
        inner.extend(float(line.split()[1]) / 1000 for line in result.stdout.splitlines()
                     if line.startswith("verify_package_ms"))
    return elapsed


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def install_rss(tool, url, work, pki, signature="package.tar.gz.minisig", refused=False):
    program = os.path.join(work, "Ardovane.AppImage")
    with open(program, "wb") as old:
        old.write(b"old program")
    result = subprocess.run([tool, url, os.path.join(work, "key.pub"), os.path.join(work, signature),
                             program, os.path.join(pki, "ca.pem")], capture_output=True, text=True,
                            env=dict(os.environ, TMPDIR=work))
    figures = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    if (result.returncode != 0) != refused:
        sys.exit(f"install {'went through' if refused else 'failed'}: {result.stdout} {result.stderr}")
    return int(figures["peak_rss_kib"]) * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build-updater"))
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--runs", type=int, default=7)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    verify_tool = os.path.join(build, "bench/verify/bench_verify")
    install_tool = os.path.join(build, "bench/verify/bench_install_rss")
    pki = os.path.join(build, "local-pki")

    work = tempfile.mkdtemp(prefix="ardovane-verify-bench-")
    try:
        appimage = os.path.join(work, "staging", "Ardovane.AppImage")
        os.makedirs(os.path.dirname(appimage))
        with open(appimage, "wb") as out:
            out.write(b"\x7fELF")  # the installer puts only ELF programs in place
            for _ in range(options.megabytes):
                out.write(os.urandom(1 << 20))
        os.chmod(appimage, 0o755)
        package = os.path.join(work, "package.tar.gz")
        subprocess.run(["tar", "-czf", package, "-C", os.path.dirname(appimage), "Ardovane.AppImage"], check=True)
        shutil.rmtree(os.path.dirname(appimage))
        size = os.path.getsize(package)
        key, public = os.path.join(work, "key.sec"), os.path.join(work, "key.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", key], check=True, stdout=subprocess.DEVNULL)
        print(f"package: {size} bytes ({size / (1 << 20):.1f} MiB), {options.runs} runs each, page cache warm")

        for form, flag, signature in (("ED (prehashed)", [], package + ".minisig"),
                                      ("Ed (legacy)", ["-l"], package + ".legacy.minisig")):
            subprocess.run(["minisign", "-S", *flag, "-s", key, "-m", package, "-x", signature], check=True,
                           stdout=subprocess.DEVNULL)
            ours, inner, peer, ours_cpu, peer_cpu, base, base_cpu = [], [], [], [], [], [], []
            for _ in range(options.runs):
                peer.append(timed(["minisign", "-V", "-q", "-p", public, "-m", package, "-x", signature], None, peer_cpu))
                ours.append(timed([verify_tool, public, signature, package], inner, ours_cpu))
                base.append(timed([verify_tool, public, signature, package, "--receive-only"], None, base_cpu))
            # The verification's share: the run with hashing on arrival and the
            # check, less the same reception without them.
            ours_median = statistics.median(ours) - statistics.median(base)
            ours_cpu_median = statistics.median(ours_cpu) - statistics.median(base_cpu)
            peer_median, peer_cpu_median = statistics.median(peer), statistics.median(peer_cpu)
            inner_median = statistics.median(inner)
            print(f"verify {form}: bench_verify {ours_median * 1000:.0f} ms over the reception "
                  f"(check after the download alone {inner_median * 1000:.0f} ms), minisign -V "
                  f"{peer_median * 1000:.0f} ms, ratio {ours_median / peer_median:.2f}x (target <= 1.10x); CPU "
                  f"{ours_cpu_median * 1000:.0f} / {peer_cpu_median * 1000:.0f} ms, "
                  f"ratio {ours_cpu_median / peer_cpu_median:.2f}x")

        # The install uses the prehashed signature made last in the loop above
        # only if it is named package.tar.gz.minisig: sign again to be sure.
        subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-x", package + ".minisig"], check=True,
                       stdout=subprocess.DEVNULL)
        # A gzip bomb: 1 MiB or so that inflates to 1 GiB, signed, served as a
        # compressed answer. The package is asked for as the file itself.
        bomb = os.path.join(work, "bomb.tar.gz")
        with gzip.open(bomb, "wb", compresslevel=6) as out:
            zeros = bytes(1 << 20)
            for _ in range(1024):
                out.write(zeros)
        subprocess.run(["minisign", "-S", "-s", key, "-m", bomb, "-x", bomb + ".minisig"], check=True,
                       stdout=subprocess.DEVNULL)
        server = subprocess.Popen([sys.executable, "-c", SERVER, work, os.path.join(pki, "server.pem"),
                                   os.path.join(pki, "server.key")], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline())
        try:
            announced = install_rss(install_tool, f"https://localhost:{port}/package.tar.gz", work, pki)
            bombed = install_rss(install_tool, f"https://localhost:{port}/bomb.tar.gz", work, pki,
                                 "bomb.tar.gz.minisig", refused=True)
        finally:
            server.terminate()
            server.wait()
        port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-quiet", "-WWW", "-accept", f"127.0.0.1:{port}",
                                   "-cert", os.path.join(pki, "server.pem"), "-key", os.path.join(pki, "server.key")],
                                  cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            unannounced = install_rss(install_tool, f"https://localhost:{port}/package.tar.gz", work, pki)
        finally:
            server.terminate()
            server.wait()
        bomb_size = os.path.getsize(bomb)
        for label, peak, served in (("length announced", announced, size), ("length unknown", unannounced, size),
                                    ("signed gzip bomb, 1 GiB inflated, refused", bombed, bomb_size)):
            print(f"install peak RSS ({label}): {peak / (1 << 20):.1f} MiB = package ({served / (1 << 20):.1f} MiB) + "
                  f"{(peak - served) / (1 << 20):.1f} MiB (target <= package + 32 MiB)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
