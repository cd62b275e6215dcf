#!/usr/bin/env python3
"""A loopback TCP proxy that adds a round-trip time, as a player far from
the server meets it: every byte waits half the RTT in each direction, and
the first byte a client sends on a new connection one RTT more (the TCP
handshake before it). Bytes keep their order; there is no bandwidth limit.

    bench/rtt/proxy.py --port 47443 --upstream PORT --rtt-ms 100 --log FILE

Listens on 127.0.0.1 and, where the loopback device has it, ::1, and
forwards to the same address family's loopback at the upstream port. Appends
one line to FILE per connection accepted ("open <n>") and per connection
ended ("close <n> <bytes up> <bytes down>"), so that a run's connections can
be counted. Writes "listening" to stdout once it accepts; runs until killed.
"""

import argparse
import asyncio
import itertools
import socket
import sys


class Proxy:
    def __init__(self, options):
        self.options = options
        self.half = options.rtt_ms / 2000
        self.numbers = itertools.count(1)
        self.log = open(options.log, "a", buffering=1)

    async def pipe(self, reader, writer, handshake, counter):
        """Forwards reader to writer, each chunk due half the RTT after it came."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        async def take():
            extra, last = handshake, 0.0
            while True:
                try:
                    data = await reader.read(65536)
                except ConnectionError:
                    data = b""
                last = max(loop.time() + self.half + extra, last)
                extra = 0.0
                queue.put_nowait((last, data))
                if not data:
                    return

        async def give():
            while True:
                due, data = await queue.get()
                delay = due - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                counter[0] += len(data)
                writer.write(data)
                await writer.drain()

        try:
            await asyncio.gather(take(), give())
        except (ConnectionError, OSError):
            pass

    async def serve(self, client_reader, client_writer):
        number = next(self.numbers)
        self.log.write(f"open {number}\n")
        family = client_writer.get_extra_info("socket").family
        host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
        up, down = [0], [0]
        try:
            server_reader, server_writer = await asyncio.open_connection(host, self.options.upstream)
        except OSError:
            client_writer.close()
            self.log.write(f"close {number} 0 0\n")
            return
        await asyncio.gather(self.pipe(client_reader, server_writer, 2 * self.half, up),
                             self.pipe(server_reader, client_writer, 0.0, down))
        for writer in (server_writer, client_writer):
            writer.close()
        self.log.write(f"close {number} {up[0]} {down[0]}\n")

    async def run(self):
        servers = [await asyncio.start_server(self.serve, "127.0.0.1", self.options.port)]
        try:
            servers.append(await asyncio.start_server(self.serve, "::1", self.options.port))
        except OSError:
            pass  # no IPv6 loopback
        print("listening", flush=True)
        await asyncio.gather(*(server.serve_forever() for server in servers))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=47443)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, default=0)
    parser.add_argument("--log", default="/dev/null")
    options = parser.parse_args()
    try:
        asyncio.run(Proxy(options).run())
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
