#!/usr/bin/env python3
"""The crowd of bench/crowd/run.sh: LOADERS loaders at once against one
origin, each making its starts back to back for SECONDS, every start on a
new TLS connection (a full handshake: loaders of different machines never
share a session) that carries all of the start's requests (HTTP/1.1,
keep-alive), as the loader makes them:

  returning  GET /update/linux/OLD (the release document offers nothing
             newer), the runtime archive's signature, the jar's signature,
             the jar's size probe (the head only; the connection is dropped
             after it, as the loader drops the transfer)
  blocks     GET /update/linux/OLD (the document offers the published
             release), its block index, then RANGES Range requests of the
             AppImage, one after another, RANGE_SHARE percent of it in all
  new        GET /update/linux/OLD, the runtime archive's signature, the
             runtime archive, the jar's signature, the jar
  slow       a new player's start read at SLOW_RATE bytes a second, with a
             small receive buffer so that the server meets the slow reader

    crowd.py --tree DIR --address HOST:PORT --host NAME --roots PEM
             --loaders N --slow N --slow-rate BYTES --seconds S
             [--shares RETURNING,BLOCKS,NEW] [--ranges N] [--range-share PCT]
             [--ramp S] [--processes N] [--old-version V]

A kept connection that the server closed between two requests is opened
anew, as libcurl does, and counted; a new connection that the server closed
before its first request is a failure. Each kind of loader holds a fixed
number of the loaders (the shares of the LOADERS less the slow ones).
Loaders begin within the first RAMP seconds (default 5). At the end of
SECONDS no loader begins a new start; the starts under way finish, but a
download still arriving a minute later is cut there and counted apart, not
as a failure (a slow loader's at once: it would last hours). Prints per kind
of request the count and p50 / p99 of the time from the request to the last
byte, per kind of start the same, how late the load tool's own event loop
woke (its share of those times), every failure by cause, and the bytes a
second received. A request fails on a refused or broken connection, a
handshake that fails, 30 s without a byte (the loader's own limit), a
status other than 200 (206 for a range), or a body of another length than
the file's. Exits 1 when a request failed. The Python standard library
only: asyncio, ssl, and http.client's header parser.
"""

import argparse
import asyncio
import http.client
import io
import json
import multiprocessing
import os
import random
import resource
import socket
import ssl
import sys
import time

IDLE = 30.0  # seconds without a byte: the loader's limit for a transfer
GRACE = 60.0  # seconds after the end for the downloads under way
LAG = "load tool's event loop lag"
AGENT = "VorlinAgent/1.0.0"


class Failed(Exception):
    """A request that failed, with its cause (the report's key)."""

    def __init__(self, cause, detail=""):
        super().__init__(f"{cause}: {detail}" if detail else cause)
        self.cause = cause


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share / 100 * (len(ordered) - 1))))]


class Tree:
    """What the published tree holds: paths, sizes, the block index."""

    def __init__(self, root, old_version, ranges, range_share):
        with open(os.path.join(root, "update", "latest.json")) as text:
            document = json.load(text)
        with open(os.path.join(root, ".ardovane.settings")) as text:
            settings = dict(line.split("=", 1) for line in text.read().splitlines() if "=" in line)
        entry = document["platforms"]["linux-x86_64"]
        self.check = f"/update/linux/{old_version}"
        self.runtime = settings["jre_path"]
        self.jar = settings["jar_path"]
        self.index = path_of(entry["block_index_url"])
        self.appimage = path_of(entry["appimage_url"])
        self.size = {path: os.path.getsize(os.path.join(root, path.lstrip("/")))
                     for path in (self.runtime, self.runtime + ".minisig", self.jar, self.jar + ".minisig",
                                  self.index, self.appimage)}
        self.size[self.check] = os.path.getsize(os.path.join(root, "update", "latest.json"))
        self.ranges = block_ranges(os.path.join(root, self.index.lstrip("/")), ranges, range_share)


def path_of(url):
    rest = url.split("://", 1)[1]
    return rest[rest.index("/"):]


def block_ranges(index_file, count, share):
    """COUNT byte ranges (first, last) of the indexed file on chunk bounds,
    spread over it, SHARE percent of its length in all: what an installer
    asks for when a version changes a few places of the image."""
    chunks = []
    with open(index_file) as text:
        for line in text:
            fields = line.split()
            if len(fields) == 3 and fields[0].isdigit():
                chunks.append((int(fields[0]), int(fields[1])))
    length = sum(size for _, size in chunks)
    each = max(1, int(length * share / 100 / count))
    ranges = []
    for number in range(count):
        first = (2 * number + 1) * len(chunks) // (2 * count)
        end, taken = first, 0
        while end < len(chunks) and taken < each:
            taken += chunks[end][1]
            end += 1
        if ranges and chunks[first][0] <= ranges[-1][1]:
            continue
        ranges.append((chunks[first][0], chunks[first][0] + taken - 1))
    return ranges


class Loader:
    """One loader's connection: a start's requests, one after another."""

    def __init__(self, options, context, record, slow, cut_at):
        self.options = options
        self.context = context
        self.record = record
        self.slow = slow
        self.cut_at = cut_at  # a body still arriving then is cut
        self.reader = self.writer = None
        self.requests = 0  # answered on the current connection

    async def connect(self):
        host, port = self.options.address.rsplit(":", 1)
        started = time.monotonic()
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setblocking(False)
        # On loopback the kernel would take megabytes ahead of the reader, and
        # a slow reader would not hold the server back: a receive buffer of
        # 256 KiB (32 KiB for a slow line), about what a real line's window
        # holds.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024 if self.slow else 256 * 1024)
        # 30 s for both, as libcurl's connect limit covers the handshake.
        stage = "connect"
        try:
            async with asyncio.timeout(IDLE):
                await asyncio.get_running_loop().sock_connect(raw, (host, int(port)))
                stage = "TLS handshake"
                # A slow reader's stream buffers little, so that the server meets it.
                self.reader, self.writer = await asyncio.open_connection(
                    sock=raw, ssl=self.context, server_hostname=self.options.host,
                    limit=64 * 1024 if self.slow else 1 << 20)
        except (OSError, ssl.SSLError, TimeoutError) as error:
            raw.close()
            raise Failed(stage, str(error) or "timed out") from None
        self.record.time("connection and TLS handshake", time.monotonic() - started)
        self.requests = 0
        reused = self.writer.get_extra_info("ssl_object").session_reused
        self.record.count("TLS sessions resumed" if reused else "full TLS handshakes")

    async def close(self):
        # Dropped at once, unread bytes and all, as libcurl drops a transfer
        # it ends (the size probe) and as the loader's process ends.
        if self.writer:
            self.writer.transport.abort()
            self.writer = None

    async def get(self, kind, path, expected, byte_range=None, head_only=False):
        """One request; the body read whole (or only the head) and checked."""
        if self.slow:
            kind = "slow: " + kind
        lines = [f"GET {path} HTTP/1.1", f"Host: {self.options.host}", f"User-Agent: {AGENT}", "Accept: */*"]
        if byte_range:
            lines.append(f"Range: bytes={byte_range[0]}-{byte_range[1]}")
        request = ("\r\n".join(lines) + "\r\n\r\n").encode()
        started = time.monotonic()
        # A kept connection that the server closed meanwhile is replaced by a
        # new one, and a request that found it closed before any answer is
        # sent again on a new one, once: libcurl does both.
        await asyncio.sleep(0)
        if self.reader.at_eof() and not self.requests:
            raise Failed("a new connection closed by the server before its first request", kind)
        if self.reader.at_eof():
            self.record.count("kept connections the server had closed: reopened")
            await self.close()
            await self.connect()
        for attempt in (1, 2):
            try:
                self.writer.write(request)
                async with asyncio.timeout(IDLE):
                    await self.writer.drain()
                    head = await self.reader.readuntil(b"\r\n\r\n")
                break
            except TimeoutError:
                raise Failed("timeout (30 s without a byte)", kind) from None
            except (OSError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as error:
                unanswered = isinstance(error, (ConnectionResetError, BrokenPipeError)) or (
                    isinstance(error, asyncio.IncompleteReadError) and not error.partial)
                if attempt == 2 or not self.requests or not unanswered:
                    raise Failed("connection broken", f"{kind}: {error!r}") from None
                self.record.count("kept connections the server had closed: request sent again")
                await self.close()
                await self.connect()
        self.requests += 1
        status_line, _, header_block = head.partition(b"\r\n")
        parts = status_line.split(b" ", 2)
        status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        headers = http.client.parse_headers(io.BytesIO(header_block))
        wanted = 206 if byte_range else 200
        if status != wanted:
            raise Failed(f"status {status}", kind)
        length = int(headers.get("Content-Length", -1))
        body = byte_range[1] - byte_range[0] + 1 if byte_range else expected
        if length != body:
            raise Failed("wrong length", f"{kind}: Content-Length {length}, expected {body}")
        if headers.get("Content-Encoding"):
            raise Failed("content coding", kind)
        if head_only:
            self.record.time(kind, time.monotonic() - started)
            return
        received = 0
        loop = asyncio.get_running_loop()
        body_started = time.monotonic()
        try:
            async with asyncio.timeout(IDLE) as idle:
                while received < length:
                    piece = await self.reader.read(min(16 * 1024 if self.slow else 1 << 20, length - received))
                    if not piece:
                        raise Failed("short body", f"{kind}: {received} of {length} bytes")
                    idle.reschedule(loop.time() + IDLE)
                    received += len(piece)
                    self.record.bytes(kind, len(piece))
                    if time.monotonic() >= self.cut_at:
                        raise Cut(kind)
                    if self.slow:
                        # Paced to the slow line's rate since the request.
                        ahead = received / self.options.slow_rate - (time.monotonic() - started)
                        if ahead > 0:
                            await asyncio.sleep(ahead)
                            idle.reschedule(loop.time() + IDLE)
        except TimeoutError:
            raise Failed("timeout (30 s without a byte)", kind) from None
        except (OSError, ssl.SSLError) as error:
            raise Failed("connection broken", f"{kind}: {error!r}") from None
        finally:
            if self.slow and length >= 1 << 20:
                self.record.slow_body(received, time.monotonic() - body_started)
        self.record.time(kind, time.monotonic() - started)


class Cut(Exception):
    """A download still under way at the end of the run, cut."""


class Record:
    """One process's figures: times by kind, bytes by kind, counts."""

    def __init__(self):
        self.times, self.received, self.counts, self.failures = {}, {}, {}, {}
        self.slow = [0, 0.0]  # bytes and seconds of the slow loaders' bodies

    def slow_body(self, count, seconds):
        self.slow[0] += count
        self.slow[1] += seconds

    def time(self, kind, seconds):
        self.times.setdefault(kind, []).append(seconds)

    def bytes(self, kind, count):
        self.received[kind] = self.received.get(kind, 0) + count

    def count(self, what, number=1):
        self.counts[what] = self.counts.get(what, 0) + number

    def fail(self, failure, kind):
        key = f"{failure.cause} ({kind})" if failure.cause in ("connect", "TLS handshake") else str(failure)
        key = key if len(key) < 120 else key[:117] + "..."
        self.failures[key] = self.failures.get(key, 0) + 1


async def start(kind, options, tree, context, record, deadline):
    # A slow loader's download would last hours: cut at the end; another's
    # gets a minute more.
    loader = Loader(options, context, record, kind == "slow", deadline + (0 if kind == "slow" else GRACE))
    begun = time.monotonic()
    try:
        await loader.connect()
        await loader.get("update check", tree.check, tree.size[tree.check])
        if kind == "returning":
            await loader.get("runtime signature", tree.runtime + ".minisig", tree.size[tree.runtime + ".minisig"])
            await loader.get("jar signature", tree.jar + ".minisig", tree.size[tree.jar + ".minisig"])
            await loader.get("jar size probe (head)", tree.jar, tree.size[tree.jar], head_only=True)
        elif kind == "blocks":
            await loader.get("block index", tree.index, tree.size[tree.index])
            for byte_range in tree.ranges:
                await loader.get("AppImage range", tree.appimage, None, byte_range=byte_range)
        else:
            await loader.get("runtime signature", tree.runtime + ".minisig", tree.size[tree.runtime + ".minisig"])
            await loader.get("runtime archive", tree.runtime, tree.size[tree.runtime])
            await loader.get("jar signature", tree.jar + ".minisig", tree.size[tree.jar + ".minisig"])
            await loader.get("jar", tree.jar, tree.size[tree.jar])
        record.time(f"start: {kind}", time.monotonic() - begun)
    except Failed as failure:
        record.fail(failure, kind)
    except Cut as cut:
        record.count(f"downloads cut at the end, still arriving: {cut}")
    finally:
        await loader.close()


async def loader_slot(kind, options, tree, context, record, deadline):
    await asyncio.sleep(random.uniform(0, options.ramp))
    while time.monotonic() < deadline:
        await start(kind, options, tree, context, record, deadline)


async def crowd(kinds, options, tree):
    context = ssl.create_default_context(cafile=options.roots)
    record = Record()
    deadline = time.monotonic() + options.seconds
    tasks = {asyncio.create_task(loader_slot(kind, options, tree, context, record, deadline)): kind
             for kind in kinds}
    lag = asyncio.create_task(watch_lag(record))
    await asyncio.sleep(options.seconds)
    # The starts under way finish; a download still arriving GRACE seconds
    # after the end is cut there (a slow loader's at once). A start still
    # waiting an idle limit after that failed.
    _, pending = await asyncio.wait(tasks, timeout=GRACE + IDLE + 5)
    for task in pending:
        task.cancel()
        record.fail(Failed("unfinished after the end"), tasks[task])
    await asyncio.gather(*pending, return_exceptions=True)
    lag.cancel()
    return record


async def watch_lag(record):
    """How late the load tool's own event loop wakes a 100 ms sleep: what of
    the times above is the load tool's queue, not the server's."""
    while True:
        begun = time.monotonic()
        await asyncio.sleep(0.1)
        record.time(LAG, time.monotonic() - begun - 0.1)


def worker(arguments):
    kinds, options, tree = arguments
    started = time.monotonic()
    record = asyncio.run(crowd(kinds, options, tree))
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return {"times": record.times, "received": record.received, "counts": record.counts,
            "failures": record.failures, "slow": record.slow, "wall": time.monotonic() - started,
            "cpu": usage.ru_utime + usage.ru_stime}


def merge(results):
    total = {"times": {}, "received": {}, "counts": {}, "failures": {}, "wall": 0.0, "cpu": 0.0, "slow": [0, 0.0]}
    for result in results:
        total["slow"] = [total["slow"][0] + result["slow"][0], total["slow"][1] + result["slow"][1]]
        for key in ("times",):
            for kind, values in result[key].items():
                total[key].setdefault(kind, []).extend(values)
        for key in ("received", "counts", "failures"):
            for kind, value in result[key].items():
                total[key][kind] = total[key].get(kind, 0) + value
        total["wall"] = max(total["wall"], result["wall"])
        total["cpu"] += result["cpu"]
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--roots", required=True)
    parser.add_argument("--loaders", type=int, default=2000)
    parser.add_argument("--slow", type=int, default=200)
    parser.add_argument("--slow-rate", type=int, default=50 * 1024)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--ramp", type=float, default=5)
    parser.add_argument("--shares", default="80,15,5")
    parser.add_argument("--ranges", type=int, default=6)
    parser.add_argument("--range-share", type=float, default=1.0)
    parser.add_argument("--processes", type=int, default=1)
    parser.add_argument("--old-version", default="3.4.1")
    options = parser.parse_args()

    tree = Tree(options.tree, options.old_version, options.ranges, options.range_share)
    shares = [float(share) for share in options.shares.split(",")]
    if len(shares) != 3 or sum(shares) <= 0 or options.slow > options.loaders:
        parser.error("--shares takes three numbers (returning, blocks, new); --slow at most --loaders")
    fast = options.loaders - options.slow
    counts = [int(fast * share / sum(shares)) for share in shares]
    counts[0] += fast - sum(counts)
    kinds = ["returning"] * counts[0] + ["blocks"] * counts[1] + ["new"] * counts[2] + ["slow"] * options.slow
    random.shuffle(kinds)
    processes = max(1, options.processes)
    with multiprocessing.Pool(processes) as pool:
        total = merge(pool.map(worker, [(kinds[number::processes], options, tree) for number in range(processes)]))

    wall = total["wall"]
    print(f"crowd: {options.loaders} loaders for {options.seconds:g} s: {counts[0]} returning, {counts[1]} updating "
          f"by blocks ({len(tree.ranges)} ranges, {sum(b - a + 1 for a, b in tree.ranges)} bytes), {counts[2]} new "
          f"players, {options.slow} slow new players at {options.slow_rate // 1024} KiB/s; "
          f"all begun within {options.ramp:g} s; {processes} load process(es); {wall:.1f} s in all")
    print("  runtime archive {} bytes, jar {} bytes, AppImage {} bytes, block index {} bytes".format(
        tree.size[tree.runtime], tree.size[tree.jar], tree.size[tree.appimage], tree.size[tree.index]))
    print("  kind | count | p50 ms | p99 ms | max ms | MiB received")
    for kind in sorted(total["times"], key=lambda name: (name == LAG, name.startswith("start: "), name)):
        values = total["times"][kind]
        print(f"  {kind} | {len(values)} | {percentile(values, 50) * 1000:.1f} | {percentile(values, 99) * 1000:.1f}"
              f" | {max(values) * 1000:.1f} | {total['received'].get(kind, 0) / 2**20:.1f}")
    received = sum(total["received"].values())
    requests = sum(len(values) for kind, values in total["times"].items()
                   if not kind.startswith("start: ") and kind not in ("connection and TLS handshake", LAG))
    print(f"  requests answered: {requests} ({requests / wall:.0f} a second)")
    print(f"  received: {received / 2**20:.1f} MiB ({received / wall / 2**20:.1f} MiB a second)")
    if total["slow"][1]:
        print(f"  slow loaders: {total['slow'][0] / total['slow'][1] / 1024:.1f} KiB/s while receiving a body "
              f"(aimed at {options.slow_rate / 1024:g})")
    for what, number in sorted(total["counts"].items()):
        print(f"  {what}: {number}")
    print(f"  load tool CPU: {total['cpu']:.1f} s over {wall:.1f} s")
    failed = sum(total["failures"].values())
    for cause, number in sorted(total["failures"].items(), key=lambda item: -item[1]):
        print(f"  failure: {cause}: {number}")
    print(f"  failed requests: {failed}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
