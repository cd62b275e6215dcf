"""Accepts connections on a loopback port and never answers, so the loader's
update check waits (up to its read limit) and the splash stays on screen."""
import socket
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(16)
server.settimeout(0.5)
held = []
deadline = time.time() + seconds
while time.time() < deadline:
    try:
        held.append(server.accept())
    except socket.timeout:
        pass
