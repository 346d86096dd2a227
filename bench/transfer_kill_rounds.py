#!/usr/bin/python3
"""Kills the real control-deck host during upload completions, round after round.

Each round uploads a file over loopback, sends POST .../complete and kills the
host with SIGKILL 0-5 ms after the request went out, restarts it on the same
data directory and retries the completion until it answers. The round passes
when the retry answers 200 with the file's record, the inbox holds exactly
one copy of the bytes under that name, the index lists it once, and the data
directory holds no staging leftovers or temporary files.

    bench/transfer_kill_rounds.py [rounds, default 200] [path to control-deck]

Prints one line per round (what the retry met) and a summary; exits 1 when
any round failed. Everything is on 127.0.0.1 and every process it starts is
ended on exit.
"""

import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """The host on its own port; its output is drained by a thread so it never blocks on a full pipe."""

    def __init__(self, binary, port, data, need_code=False):
        env = dict(os.environ, CONTROL_DECK_TEST_MODE="1")
        args = [binary, "--fake-adapters", "--loopback", "--port", str(port), "--data-dir", data]
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.code = None
        listening = "listening on 127.0.0.1:%d" % port
        ready = threading.Event()
        seen = {"listening": False}

        def drain():
            for line in self.process.stdout:
                match = re.search(r"PAIRING_CODE ([0-9]{6})", line)
                if match:
                    self.code = match.group(1)
                if listening in line:
                    seen["listening"] = True
                if seen["listening"] and (self.code or not need_code):
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        ready.wait(60)
        if not seen["listening"] or (need_code and not self.code):
            self.kill()
            raise RuntimeError("the host did not start")

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.reader.join()
        self.process.stdout.close()


def request(port, method, path, body=None, token=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    connection.request(method, path, body=body, headers=headers)
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    return reply.status, data


def data_of(status_body):
    status, body = status_body
    if status != 200:
        raise RuntimeError("HTTP %d: %s" % (status, body[:200]))
    return json.loads(body)["data"]


def session(port, device):
    return data_of(request(port, "POST", "/api/session", json.dumps(device)))["session"]


def leftovers(data):
    found = []
    staging = os.path.join(data, "transfers", "staging")
    found += [os.path.join(staging, name) for name in os.listdir(staging)] if os.path.isdir(staging) else []
    for folder, _, names in os.walk(os.path.join(data, "transfers")):
        found += [os.path.join(folder, n) for n in names if n.endswith(".tmp")]
    return sorted(set(found))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    binary = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build/default/app/control-deck")
    if not os.access(binary, os.X_OK):
        sys.exit("no control-deck at %s (cmake --build --preset default --target control-deck)" % binary)
    work = tempfile.mkdtemp(prefix="transfer-kill-")
    data = os.path.join(work, "data")
    inbox = os.path.join(data, "inbox")
    port = free_port()
    rng = random.Random(int(os.environ.get("TRANSFER_KILL_SEED", "20261212")))
    host = None
    outcomes = {}
    failures = []
    try:
        host = Host(binary, port, data, need_code=True)
        paired = data_of(request(port, "POST", "/api/pairing/request",
                                 json.dumps({"code": host.code, "deviceName": "Kill Rounds"})))
        device = {"deviceId": paired["deviceId"], "deviceToken": paired["deviceToken"]}
        token = session(port, device)
        for round_number in range(rounds):
            payload = rng.randbytes(rng.randrange(1, 300_000))
            upload = data_of(request(port, "POST", "/api/files/inbox",
                                     json.dumps({"name": "round.bin", "size": len(payload)}), token))
            upload_id = upload["id"]
            for at in range(0, len(payload), 1 << 20):
                data_of(request(port, "PUT", "/api/files/inbox/%s?offset=%d" % (upload_id, at),
                                payload[at:at + (1 << 20)], token))
            # The completion goes out raw, so the kill can follow it by 0-5 ms.
            raw = socket.create_connection(("127.0.0.1", port))
            raw.sendall(("POST /api/files/inbox/%s/complete HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Authorization: Bearer %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                         % (upload_id, token)).encode())
            time.sleep(rng.uniform(0, 0.005))
            host.kill()
            raw.close()
            host = Host(binary, port, data)
            token = session(port, device)
            pending = os.path.exists(os.path.join(data, "transfers", "staging", upload_id + ".json"))
            status, body = request(port, "POST", "/api/files/inbox/%s/complete" % upload_id, token=token)
            problems = []
            if status != 200:
                problems.append("retry answered %d %s" % (status, body[:120]))
            else:
                record = json.loads(body)["data"]
                copies = [n for n in os.listdir(inbox)
                          if open(os.path.join(inbox, n), "rb").read() == payload]
                if copies != [record["name"]]:
                    problems.append("copies of the bytes in the inbox: %s" % copies)
                state = data_of(request(port, "GET", "/api/files", token=token))
                listed = [r for r in state["inbox"] if r["id"] == upload_id]
                if len(listed) != 1:
                    problems.append("listed %d times" % len(listed))
                again = request(port, "POST", "/api/files/inbox/%s/complete" % upload_id, token=token)[0]
                if again != 404:
                    problems.append("a second retry answered %d" % again)
            left = leftovers(data)
            if left:
                problems.append("left behind: %s" % left)
            # Pending at the restart: the retry moved the file; otherwise the killed host or the start-up had.
            outcome = "failed" if problems else ("pending" if pending else "delivered")
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            print("round %3d: %s %s" % (round_number, outcome, "; ".join(problems)), flush=True)
            if problems:
                failures.append(round_number)
            for name in os.listdir(inbox):
                os.unlink(os.path.join(inbox, name))
            data_of(request(port, "DELETE", "/api/files/records", token=token))
    finally:
        if host:
            host.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("%d rounds: %d delivered before the restart, %d still pending, %d failed%s"
          % (rounds, outcomes.get("delivered", 0), outcomes.get("pending", 0), len(failures),
             (" (rounds %s)" % failures) if failures else ""))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
