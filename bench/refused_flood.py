#!/usr/bin/python3
"""Newcomers' GET /api/health latency under a flood of large requests, on loopback.

  refused_flood.py PORT FLOOD CLIENTS BODY_BYTES PROBES
      CLIENTS clients each send a head and BODY_BYTES after it, read the
      answer to its end and start again, until PROBES fresh connections have
      asked GET /api/health one after another. FLOOD is the head:
        chunked  a body in chunks (refused: 501)
        length   a Content-Length over the limit (refused: 413)
        body     an unauthenticated POST /api/command of BODY_BYTES, read in
                 full and answered 401
Prints "key value" lines for the shell script.
"""
import multiprocessing
import socket
import sys
import threading
import time

from slow_head import health_once

HOST = "127.0.0.1"  # loopback only


def flood_request(flood, body_bytes):
    if flood == "chunked":
        piece = 65536
        body = []
        left = body_bytes
        while left > 0:
            n = min(piece, left)
            body.append(b"%x\r\n" % n + b"c" * n + b"\r\n")
            left -= n
        body.append(b"0\r\n\r\n")
        head = b"POST /api/command HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n"
        return head + b"".join(body)
    if flood == "length":
        head = b"POST /api/command HTTP/1.1\r\nHost: bench\r\nContent-Length: 300000000\r\n\r\n"
        return head + b"b" * body_bytes
    if flood == "body":
        head = b"POST /api/command HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\n\r\n" % body_bytes
        return head + b"b" * body_bytes
    sys.exit(__doc__)


def flooder(request, stopping, rounds, failures):
    """One client: the request, its answer to the end, again."""
    while not stopping.is_set():
        try:
            with socket.create_connection((HOST, PORT), timeout=10) as s:
                # A refusing host stops reading after its linger: the answer is
                # read while the rest is still going out.
                reader = threading.Thread(target=drain, args=(s,), daemon=True)
                reader.start()
                try:
                    s.sendall(request)
                except OSError:
                    pass
                reader.join()
            with rounds.get_lock():
                rounds.value += 1
        except OSError:
            with failures.get_lock():
                failures.value += 1


def drain(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass


def flood_process(request, threads, stopping, rounds, failures):
    workers = [threading.Thread(target=flooder, args=(request, stopping, rounds, failures)) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def probe(count):
    """Fresh connections one after another."""
    latencies, failures = [], 0
    for _ in range(count):
        latency = health_once(PORT)
        if latency is None:
            failures += 1
        else:
            latencies.append(latency)
    return latencies, failures


def percentile_ms(ordered, fraction):
    if not ordered:
        return float("nan")
    return 1000 * ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    global PORT
    PORT = int(sys.argv[1])
    flood = sys.argv[2]
    clients, body_bytes, probes = (int(a) for a in sys.argv[3:6])
    request = flood_request(flood, body_bytes)
    stopping = multiprocessing.Event()
    rounds = multiprocessing.Value("l", 0)
    failures = multiprocessing.Value("l", 0)
    # Clients in a few processes, so that the interpreter's lock does not
    # pace the flood (or the probe, which runs here).
    processes = 4
    floods = [
        multiprocessing.Process(
            target=flood_process,
            args=(request, clients // processes + (i < clients % processes), stopping, rounds, failures),
            daemon=True,
        )
        for i in range(processes)
    ]
    for p in floods:
        p.start()
    # The flood under way: every client has been answered at least once.
    started = time.monotonic()
    while rounds.value < clients and time.monotonic() - started < 30:
        time.sleep(0.05)
    before = rounds.value
    began = time.monotonic()
    latencies, probe_failures = probe(probes)
    elapsed = time.monotonic() - began
    during = rounds.value - before
    stopping.set()
    for p in floods:
        p.join(30)
        if p.is_alive():
            p.terminate()
    ordered = sorted(latencies)
    print("flood", flood)
    print("request_bytes", len(request))
    print("flood_rounds_per_s %.1f" % (during / elapsed if elapsed > 0 else 0))
    print("flood_failures", failures.value)
    print("health_requests", len(latencies))
    print("health_failures", probe_failures)
    print("health_p50_ms %.3f" % percentile_ms(ordered, 0.50))
    print("health_p99_ms %.3f" % percentile_ms(ordered, 0.99))


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    main()
