#!/usr/bin/env python3
"""A TCP forwarder in front of the reference server that can break transfers.

    cut_proxy.py LISTEN_PORT UPSTREAM_PORT CONTROL_FILE [BYTES_PER_SECOND]

Forwards every connection to 127.0.0.1:LISTEN_PORT to 127.0.0.1:UPSTREAM_PORT
unchanged (TLS passes through). CONTROL_FILE holds one number, read for each
new connection: once the server has sent that many bytes to the client on a
connection, the connection is closed at that byte, in the middle of whatever
was being sent. 0 (or no file) lets everything through. With
BYTES_PER_SECOND, what the server sends on each connection is slowed down to
that rate, so that a large body takes a while.

CONTROL_FILE may name a trickle after the cut: "0 RATE FREE" lets the first
FREE bytes of each new connection through at full speed (the TLS handshake,
a signature, a small answer) and sends the rest in small steady pieces at
RATE bytes a second: never idle, only slow.
"""
import socket
import sys
import threading
import time


def settings_of(control):
    """(cut, trickle rate, free bytes) from the control file."""
    try:
        with open(control) as file:
            numbers = [int(word) for word in file.read().split()]
    except (OSError, ValueError):
        numbers = []
    numbers += [0] * (3 - len(numbers))
    return numbers[0], numbers[1], numbers[2]


def trickle(source, target, rate, free, done):
    sent = 0
    piece = max(1, rate // 10)
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            while data:
                if sent < free:
                    step = data[: free - sent]
                else:
                    step = data[:piece]
                    time.sleep(len(step) / rate)
                target.sendall(step)
                sent += len(step)
                data = data[len(step):]
    except OSError:
        pass
    done.set()


def close(*sockets):
    for each in sockets:
        try:
            each.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        each.close()


def pump(source, target, limit, rate, done):
    sent = 0
    started = time.monotonic()
    try:
        while True:
            data = source.recv(16384 if rate else 65536)
            if not data:
                break
            if limit and sent + len(data) >= limit:
                target.sendall(data[: limit - sent])
                break
            target.sendall(data)
            sent += len(data)
            if rate:
                time.sleep(max(0.0, started + sent / rate - time.monotonic()))
    except OSError:
        pass
    done.set()


def serve(client, upstream_port, control, rate):
    limit, trickle_rate, free = settings_of(control)
    try:
        server = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        client.close()
        return
    done = threading.Event()
    threading.Thread(target=pump, args=(client, server, 0, 0, done), daemon=True).start()
    if trickle_rate:
        threading.Thread(target=trickle, args=(server, client, trickle_rate, free, done), daemon=True).start()
    else:
        threading.Thread(target=pump, args=(server, client, limit, rate, done), daemon=True).start()
    done.wait()
    close(client, server)


def main():
    listen_port, upstream_port, control = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rate = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(64)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, upstream_port, control, rate), daemon=True).start()


if __name__ == "__main__":
    main()
