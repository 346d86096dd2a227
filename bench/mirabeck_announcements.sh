#!/usr/bin/env bash
# How soon mirabeck --watch shows what a player announces, however late the
# player answers a property read. On a private session bus, for players that
# answer every read 0.03, 0.1 and 0.5 s late (tests/helpers/mirabeck/player.py
# --commands), the player pauses and resumes ROUNDS times each (default 4),
# 2.2-2.8 s apart, each change announced with PropertiesChanged as players do.
# For each change it reports the time from the announcement to the first line
# that shows it (one not shown within 2 s counts as >2000), and how many lines
# still showed the old state more than 150 ms after it. With MIRABECK_ANNOUNCE_PEER naming another build's
# mirabeck, that one watches the same player at the same time, so both see
# the same changes on the same machine. Goal: every change shown within one
# 70 ms line, whatever the player's answer time.
#   bench/mirabeck_announcements.sh [ROUNDS]
# MIRABECK_ANNOUNCE_BIN names another build's mirabeck to measure as ours.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-4}"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
command -v dbus-daemon >/dev/null || { echo "dbus-daemon is missing (see scripts/debian-packages.txt)" >&2; exit 2; }

if [ -n "${MIRABECK_ANNOUNCE_BIN:-}" ]; then
  mirabeck="$MIRABECK_ANNOUNCE_BIN"
else
  cmake --preset default >/dev/null
  cmake --build --preset default -j3 --target mirabeck >/dev/null
  mirabeck="$PWD/build/default/helpers/mirabeck/mirabeck"
fi
peer="${MIRABECK_ANNOUNCE_PEER:-}"
player="$PWD/tests/helpers/mirabeck/player.py"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/address" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/address")"
export DBUS_SESSION_BUS_ADDRESS

/usr/bin/python3 - "$player" "$rounds" "$mirabeck" $peer <<'PY'
import json, random, statistics, subprocess, sys, threading, time
player, rounds, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
labels = ["ours", "peer"][:len(binaries)]
WINDOW = 2.0  # seconds a change is followed; one not shown by then counts as never

def ms(seconds):
    return f"{1000 * seconds:.0f}" if seconds < WINDOW else f">{1000 * WINDOW:.0f}"

def owned(name):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return "boolean true" in out

class Watcher:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--watch"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []  # (arrival, playing or None)
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw)
                playing = line.get("playing") if line.get("ok") else None
            except ValueError:
                playing = None
            with self.lock:
                self.lines.append((time.monotonic(), playing))

    def since(self, at):
        with self.lock:
            return [line for line in self.lines if line[0] >= at]

    def end(self):
        self.proc.kill()
        self.proc.wait()

def measure(delay):
    proc = subprocess.Popen(["/usr/bin/python3", player, "bench", "--delay", str(delay), "--commands"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    for _ in range(200):
        if owned("org.mpris.MediaPlayer2.bench"): break
        time.sleep(0.05)
    else:
        proc.kill()
        sys.exit("the player did not come up")
    watchers = [Watcher(b) for b in binaries]
    deadline = time.monotonic() + 30
    while any(not any(p for _, p in w.since(0)) for w in watchers):
        if time.monotonic() > deadline: sys.exit("a watcher never showed the player playing")
        time.sleep(0.05)
    shown = {label: [] for label in labels}
    stale = {label: 0 for label in labels}
    playing = True
    for _ in range(2 * rounds):
        time.sleep(random.uniform(0.2, 0.8))
        playing = not playing
        at = time.monotonic()
        proc.stdin.write("play\n" if playing else "pause\n")
        proc.stdin.flush()
        time.sleep(WINDOW)
        for label, w in zip(labels, watchers):
            lines = w.since(at)
            first = next((t for t, p in lines if p == playing), None)
            shown[label].append(float("inf") if first is None else first - at)
            stale[label] += sum(1 for t, p in lines if t > at + 0.15 and p != playing)
    for w in watchers: w.end()
    proc.kill()
    proc.wait()
    for _ in range(100):
        if not owned("org.mpris.MediaPlayer2.bench"): break
        time.sleep(0.05)
    return shown, stale

print(f"{2 * rounds} changes a player (pause, resume); ms from the announcement to the first line showing it")
print(f"{'answers in':>10} {'build':>5} {'median':>7} {'largest':>8} {'old lines after 150 ms':>23}")
worst = {label: 0.0 for label in labels}
for delay in (0.03, 0.1, 0.5):
    shown, stale = measure(delay)
    for label in labels:
        times = shown[label]
        worst[label] = max(worst[label], max(times))
        print(f"{delay:>9.2f}s {label:>5} {ms(statistics.median(times)):>7} {ms(max(times)):>8} {stale[label]:>23d}")
for label in labels:
    print(f"{label}: largest time to the first line showing a change {ms(worst[label])} ms (goal <= 70)")
PY
