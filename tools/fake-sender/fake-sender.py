#!/usr/bin/python3
"""A stand-in for the streaming sender, built from what the application relies
on: the listing run prints given display lines; the streaming run records its
arguments, the named environment variables and every input line, and plays a
script. Everything lives in the folder named by FAKE_SENDER_DIR:

  displays      the listing's output (default: none), list-status its exit status,
                list-hang present: the listing never ends
  script        one step a line: "say TEXT", "raw HEX", "sleep SECONDS",
                "await NAME" (until the file NAME exists in the folder),
                "relay NAME" (says each line written to the FIFO NAME in the
                folder as it comes, until its last writer closes it),
                "ignore INT|TERM", "exit STATUS"; afterwards the sender runs until
                a signal ends it (SIGINT: status 0)
  argv.json, environment.json, pid   written at the start of a streaming run
  input         the input lines as they arrive
"""
import json
import os
import signal
import sys
import threading
import time

NAMED = ["PATH", "PYTHONUNBUFFERED", "TABLET_CAPTURE_HELPER", "TABLET_CAPTURE_HELPER_RIGHT",
         "TABLET_AUDIO_HELPER", "TABLET_IMPORT_DIR", "TABLET_DISPLAY_MANAGED", "TABLET_DISPLAY_ID"]

folder = os.environ.get("FAKE_SENDER_DIR", ".")


def path(name):
    return os.path.join(folder, name)


def write_atomically(name, text):
    with open(path(name) + ".part", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(path(name) + ".part", path(name))


def out(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def listing():
    if os.path.exists(path("list-hang")):
        while True:
            signal.pause()
    if os.path.exists(path("displays")):
        with open(path("displays"), "rb") as f:
            out(f.read())
    status = 0
    if os.path.exists(path("list-status")):
        with open(path("list-status")) as f:
            status = int(f.read().strip() or "0")
    sys.exit(status)


def record_input():
    with open(path("input"), "ab", buffering=0) as record:
        for line in sys.stdin.buffer:
            record.write(line)


def streaming():
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    write_atomically("argv.json", json.dumps(sys.argv[1:]))
    write_atomically("environment.json", json.dumps({k: os.environ[k] for k in NAMED if k in os.environ}))
    threading.Thread(target=record_input, daemon=True).start()
    write_atomically("pid", str(os.getpid()))
    steps = []
    if os.path.exists(path("script")):
        with open(path("script"), encoding="utf-8") as f:
            steps = [line.rstrip("\n") for line in f if line.strip()]
    for step in steps:
        verb, _, rest = step.partition(" ")
        if verb == "say":
            out(rest.encode("utf-8") + b"\n")
        elif verb == "raw":
            out(bytes.fromhex(rest))
        elif verb == "sleep":
            time.sleep(float(rest))
        elif verb == "await":
            while not os.path.exists(path(rest)):
                time.sleep(0.02)
        elif verb == "relay":
            with open(path(rest), "rb", buffering=0) as fifo:
                for line in fifo:
                    out(line)
        elif verb == "ignore":
            signal.signal(signal.SIGINT if rest == "INT" else signal.SIGTERM, signal.SIG_IGN)
            write_atomically("ignoring-" + rest, "")
        elif verb == "exit":
            os._exit(int(rest))
    while True:
        signal.pause()


if __name__ == "__main__":
    if sys.argv[1:] == ["--list-displays"]:
        listing()
    else:
        streaming()
