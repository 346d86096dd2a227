#!/usr/bin/python3
"""Slow and large request heads against a running control-deck host, on loopback.

  slow_head.py trickle PORT PID LINES CONNECTIONS SECONDS
      CONNECTIONS connections each send a head of LINES header lines with a
      Content-Length, then one body byte every 10 ms for SECONDS; meanwhile
      GET /api/health is asked in a loop. Prints the host's processor time per
      connection (share of one core) and the health latencies.
  slow_head.py memory PORT PID CONNECTIONS HEAD_BYTES
      CONNECTIONS connections each send HEAD_BYTES of an unfinished head (no
      blank line) and hold; prints the host's resident memory when idle,
      at its peak and held while they wait, and after they close.
Prints "key value" lines for the shell script.
"""
import multiprocessing
import os
import resource
import socket
import sys
import threading
import time

HZ = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def health_once(port):
    """GET /api/health on a fresh connection: the seconds from connecting to
    the answer's end, or None when it failed."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: bench\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return None
    return time.monotonic() - start if answer.startswith(b"HTTP/1.1 200") else None


class HealthProbe:
    """Asks GET /api/health one after another until stopped; keeps each latency.

    It runs in a process of its own: in the sending thread's process its
    latencies would include waits for the interpreter lock."""

    def __init__(self, port):
        self.port = port
        self.latencies = []
        self.failures = 0
        self.stopping = multiprocessing.Event()
        self.results, sending = multiprocessing.Pipe(duplex=False)
        self.process = multiprocessing.Process(target=self._run, args=(sending,), daemon=True)

    def start(self):
        self.process.start()

    def _run(self, sending):
        latencies, failures = [], 0
        while not self.stopping.is_set():
            latency = health_once(self.port)
            if latency is None:
                failures += 1
            else:
                latencies.append(latency)
            self.stopping.wait(0.02)
        sending.send((latencies, failures))

    def stop(self):
        self.stopping.set()
        self.latencies, self.failures = self.results.recv()
        self.process.join()

    def p99_ms(self):
        if not self.latencies:
            return float("nan")
        ordered = sorted(self.latencies)
        return 1000 * ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]

    def median_ms(self):
        if not self.latencies:
            return float("nan")
        ordered = sorted(self.latencies)
        return 1000 * ordered[len(ordered) // 2]


def trickle(port, pid, lines, connections, seconds):
    head = ["POST /api/command HTTP/1.1\r\nHost: bench\r\nContent-Length: 100000\r\n"]
    head += ["X%06d:a\r\n" % i for i in range(lines)]
    head.append("\r\n")
    head = "".join(head).encode()
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(head)
        socks.append(s)
    time.sleep(0.5)  # the heads are read
    probe = HealthProbe(port)
    probe.start()
    before = cpu_ticks(pid)
    start = time.monotonic()
    sent = 0
    closed = 0
    next_at = start
    while time.monotonic() - start < seconds:
        for s in list(socks):
            try:
                s.send(b"b")
                sent += 1
            except OSError:
                socks.remove(s)
                closed += 1
        next_at += 0.01
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    elapsed = time.monotonic() - start
    used = (cpu_ticks(pid) - before) / HZ
    probe.stop()
    for s in socks:
        s.close()
    print("head_bytes", len(head))
    print("core_share_per_connection %.4f" % (used / elapsed / connections))
    print("body_bytes_sent", sent)
    print("connections_closed_by_host", closed)
    print("health_requests", len(probe.latencies))
    print("health_failures", probe.failures)
    print("health_median_ms %.2f" % probe.median_ms())
    print("health_p99_ms %.2f" % probe.p99_ms())
    print("health_slowest_ms", " ".join("%.1f" % (1000 * v) for v in sorted(probe.latencies)[-3:]))


def memory(port, pid, connections, head_bytes):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, connections + 256)), hard))
    prefix = b"GET / HTTP/1.1\r\nHost: bench\r\n"
    line = b"X-Fill: " + b"a" * 990 + b"\r\n"
    head = prefix + line * ((head_bytes - len(prefix)) // len(line))
    idle = rss_kib(pid)
    peak = [idle]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            sampling.wait(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    probe = HealthProbe(port)
    probe.start()
    socks = []
    cut = 0
    for _ in range(connections):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(head)
            socks.append(s)
        except OSError:
            cut += 1
    # The kernel takes the heads faster than the host reads them: wait until
    # the host has caught up (less than 5% of a core over half a second).
    settle_start = time.monotonic()
    while time.monotonic() - settle_start < 120:
        ticks = cpu_ticks(pid)
        time.sleep(0.5)
        if (cpu_ticks(pid) - ticks) / HZ < 0.025:
            break
    settled_after = time.monotonic() - settle_start
    held = rss_kib(pid)
    # The ones the host dropped read as closed.
    still_open = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(1) != b"":
                still_open += 1
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    probe.stop()
    sampling.set()
    sampler.join()
    for s in socks:
        s.close()
    time.sleep(3.0)  # the host's once-a-second sweep gives freed memory back
    after = rss_kib(pid)
    print("head_bytes", len(head))
    print("idle_rss_kib", idle)
    print("peak_rss_kib", peak[0])
    print("held_rss_kib", held)
    print("after_rss_kib", after)
    print("settled_after_s %.1f" % settled_after)
    print("connections_still_open", still_open)
    print("connections_cut_while_sending", cut)
    print("health_requests", len(probe.latencies))
    print("health_failures", probe.failures)
    print("health_median_ms %.2f" % probe.median_ms())
    print("health_p99_ms %.2f" % probe.p99_ms())


if __name__ == "__main__":
    mode = sys.argv[1]
    args = [int(a) for a in sys.argv[2:]]
    if mode == "trickle":
        trickle(*args)
    elif mode == "memory":
        memory(*args)
    else:
        sys.exit(__doc__)
