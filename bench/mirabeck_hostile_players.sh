#!/usr/bin/env bash
# The line cadence of mirabeck --watch while a hostile player is on the bus
# beside a normal one: a private session bus, mpv (MPRIS plugin, no audio or
# video output) looping two generated tracks, and in turn
#   alone   mpv only (the reference)
#   silent  a player that owns its name but never answers a property read
#   slow    a player that answers every property read 0.5 s late
#   huge    a player whose title is 10 MB, sent again every second
# (tests/helpers/mirabeck/player.py). Each phase runs a fresh watcher; the
# second player starts playing 1 s later, so it is the one shown once it
# answers, and the phase goes on for SECONDS (default 20) from then. It
# reports the gaps between the arrivals of the lines in that time (median,
# 99th percentile, largest), lines per second, which player the lines show
# (mpv, the other one by its title, or nothing) and the watcher's peak
# resident memory (VmHWM; mpv's 2400 x 1600 cover, decoded once, sets the
# floor). Goals: each phase's 99th-percentile gap at most 1.5 x the
# reference's, no gap over 0.42 s (a tick and one reading's longest wait,
# paid once when a player is first asked), in the slow phase 0.92 s (no line
# comes while a newly chosen player's first answer is on its way: 0.5 s more), and the huge phase's peak under
# 64 MiB. Every process started here is ended on exit.
#   bench/mirabeck_hostile_players.sh [SECONDS]
# MIRABECK_HOSTILE_BIN names another build's mirabeck to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/mpv-peer.sh
seconds="${1:-20}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] && [ "$seconds" -ge 5 ] || { echo "usage: $0 [SECONDS >= 5]" >&2; exit 2; }
mpv_peer_tools

if [ -n "${MIRABECK_HOSTILE_BIN:-}" ]; then
  mirabeck="$MIRABECK_HOSTILE_BIN"
else
  cmake --preset default >/dev/null
  cmake --build --preset default -j3 --target mirabeck >/dev/null
  mirabeck="$PWD/build/default/helpers/mirabeck/mirabeck"
fi
player="$PWD/tests/helpers/mirabeck/player.py"

mpv_bench

/usr/bin/python3 - "$mirabeck" "$player" "$seconds" <<'PY'
import json, statistics, subprocess, sys, threading, time
mirabeck, player, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def owned(name):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return "boolean true" in out

def start_player(name, *args):
    proc = subprocess.Popen(["/usr/bin/python3", player, name, *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(200):
        if owned("org.mpris.MediaPlayer2." + name): return proc
        time.sleep(0.05)
    proc.kill()
    sys.exit(f"the {name} player did not come up")

def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"): return int(line.split()[1])
    except OSError:
        pass
    return None

MPV_TITLES = ("First Tone", "Second Tone")

def phase(args):
    proc = subprocess.Popen([mirabeck, "--watch"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    arrivals = []  # (arrival, title or None)
    def read():
        for raw in proc.stdout:
            try:
                title = json.loads(raw).get("title")
            except ValueError:
                title = None
            arrivals.append((time.monotonic(), title))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(1)
    extra = start_player(*args) if args else None
    start = time.monotonic()
    time.sleep(seconds)
    peak = peak_kib(proc.pid)
    proc.kill()
    proc.wait()
    reader.join(timeout=5)
    if extra:
        extra.kill()
        extra.wait()
        for _ in range(100):
            if not owned("org.mpris.MediaPlayer2." + args[0]): break
            time.sleep(0.05)
    lines = [(t, title) for t, title in arrivals if t >= start]
    gaps = sorted(b[0] - a[0] for a, b in zip(lines, lines[1:]))
    shown = {"mpv": 0, "other": 0, "none": 0}
    for _, title in lines:
        shown["none" if not title else "mpv" if title in MPV_TITLES else "other"] += 1
    return {
        "lines": len(lines),
        "rate": len(lines) / seconds,
        "median": statistics.median(gaps) if gaps else float("nan"),
        "p99": gaps[min(len(gaps) - 1, int(0.99 * len(gaps)))] if gaps else float("nan"),
        "max": gaps[-1] if gaps else float("nan"),
        "shown": {k: v / max(1, len(lines)) for k, v in shown.items()},
        "peak": peak,
    }

phases = [("alone", None), ("silent", ("silent", "--silent", "--title", "Silent")),
          ("slow", ("slow", "--delay", "0.5", "--title", "Slow")),
          ("huge", ("huge", "--title-bytes", "10000000", "--announce", "1"))]
rows = {label: phase(args) for label, args in phases}

print(f"{seconds} s per phase after the second player started; gaps between line arrivals in ms")
print(f"{'phase':8} {'lines':>6} {'per s':>6} {'median':>7} {'p99':>7} {'max':>7} "
      f"{'mpv':>5} {'other':>6} {'none':>5} {'peak MiB':>9}")
for label, r in rows.items():
    peak = "n/a" if r["peak"] is None else f"{r['peak'] / 1024:.1f}"
    shown = r["shown"]
    print(f"{label:8} {r['lines']:6d} {r['rate']:6.1f} {1000 * r['median']:7.0f} {1000 * r['p99']:7.0f} "
          f"{1000 * r['max']:7.0f} {100 * shown['mpv']:4.0f}% {100 * shown['other']:5.0f}% "
          f"{100 * shown['none']:4.0f}% {peak:>9}")
ref = rows["alone"]
for label in ("silent", "slow", "huge"):
    r = rows[label]
    print(f"ratio p99 gap {label} / alone: {r['p99'] / ref['p99']:.2f} (goal <= 1.5); "
          f"largest gap {1000 * r['max']:.0f} ms (goal <= {920 if label == 'slow' else 420})")
if rows["huge"]["peak"] is not None:
    print(f"huge phase peak {rows['huge']['peak'] / 1024:.1f} MiB (goal < 64)")
PY
