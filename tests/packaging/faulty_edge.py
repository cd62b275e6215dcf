#!/usr/bin/env python3
"""Edges in front of an HTTPS origin, one per kind of fault, each on a free
loopback port of its own, as a CDN might misbehave:

    faulty_edge.py --upstream https://localhost:PORT --cert PEM --key KEY --cacert CA --ports FILE

  pass       hands every answer on as it is
  compress   gzips every answer to a client that accepts gzip
  no-range   drops Range from the request: 200 with the whole file
  cached     tells caches to keep /update/ answers for an hour
  tamper     changes one byte of /Ardovane.jar

Writes "<kind> <port>" lines to FILE once every edge listens; runs until
killed.
"""

import argparse
import gzip
import http.client
import http.server
import os
import ssl
import threading
import urllib.parse

KINDS = ("pass", "compress", "no-range", "cached", "tamper")
DROPPED = {"connection", "keep-alive", "transfer-encoding", "content-length"}


def handler_for(kind, upstream, context):
    target = urllib.parse.urlsplit(upstream)

    class Edge(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *arguments):
            pass

        def answer(self, head_only):
            headers = {name: value for name, value in self.headers.items()
                       if name.lower() not in ("host", "connection", "accept-encoding")}
            if kind == "no-range":
                headers.pop("Range", None)
            connection = http.client.HTTPSConnection(target.hostname, target.port, context=context, timeout=60)
            connection.request(self.command, self.path, headers=headers)
            response = connection.getresponse()
            body = response.read()
            connection.close()
            out = [(name, value) for name, value in response.getheaders() if name.lower() not in DROPPED]
            if kind == "compress" and "gzip" in self.headers.get("Accept-Encoding", "") and body:
                body = gzip.compress(body)
                out.append(("Content-Encoding", "gzip"))
            if kind == "cached" and self.path.startswith("/update/"):
                out = [(name, value) for name, value in out if name.lower() != "cache-control"]
                out.append(("Cache-Control", "public, max-age=3600"))
            if kind == "tamper" and self.path == "/Ardovane.jar" and body:
                body = bytes([body[0] ^ 1]) + body[1:]
            self.send_response(response.status)
            for name, value in out:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head_only:
                self.wfile.write(body)

        def do_GET(self):
            self.answer(False)

        def do_HEAD(self):
            self.answer(True)

    return Edge


def main():
    parser = argparse.ArgumentParser()
    for name in ("--upstream", "--cert", "--key", "--cacert", "--ports"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    upstream_context = ssl.create_default_context(cafile=options.cacert)
    lines = []
    for kind in KINDS:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                 handler_for(kind, options.upstream, upstream_context))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        lines.append(f"{kind} {server.server_address[1]}\n")
    with open(options.ports + ".part", "w") as ports:
        ports.writelines(lines)
    os.rename(options.ports + ".part", options.ports)
    threading.Event().wait()


if __name__ == "__main__":
    main()
