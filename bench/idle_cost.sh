#!/usr/bin/env bash
# What the Control Deck host costs while it waits or follows a player, thread
# by thread, beside the host with the canned adapters in the same run. Both
# hosts run in one private desktop: Xvfb, a PulseAudio server with a null
# sink, a session bus; lyrics come from the lyric services' stand-in
# (tools/lyrics-stub), which knows the second track only. Four windows of
# SECONDS (default 30) each:
#   1. no client;
#   2. 10 authenticated, idle WebSocket clients on each host;
#   3. mpv (MPRIS plugin, no audio or video output) playing a track without
#      lyrics, one client on each host;
#   4. mpv playing a track with synchronised lyrics (a line every 3 s), one
#      client on each host: the host pushes "lyrics.clock" events.
# For each window and host: processor time (% of one core, from
# /proc/PID/task/*/schedstat) and wake-ups a second (voluntary and
# involuntary context switches, /proc/PID/task/*/status, as
# bench/deck_vs_peers.sh counts them; in brackets the voluntary ones alone,
# which a busy machine's preemptions do not swell), in total and per
# thread name (threads of one name summed, their count beside), and the
# host's thread count at the window's start and end. The host adapters'
# mirabeck watcher counts in windows 3 and 4 (a row of its own and in the
# "with helpers" total).
# Goals: host adapters with no client at most 0.05 % and 8 wake-ups a second;
# with 10 idle clients at most 0.3 % and 20; playing without lyrics, host
# and mirabeck at most 0.5 %. Every process started here is ended on exit.
#   taskset -c 0-5 bench/idle_cost.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
for tool in Xvfb pulseaudio pactl mpv playerctl ffmpeg dbus-daemon curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (see scripts/debian-packages.txt)" >&2; exit 2; }
done
[ -f /usr/lib/mpv-mpris/mpris.so ] || { echo "mpv-mpris is missing (see scripts/debian-packages.txt)" >&2; exit 2; }

if [ -z "${IDLE_COST_NO_BUILD:-}" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j3 --target control-deck mirabeck bench_ws_clients >/dev/null
fi
# IDLE_COST_HOST names another build's control-deck (with its mirabeck beside it) to measure.
host="${IDLE_COST_HOST:-$PWD/build/default/app/control-deck}"
clients="$PWD/build/default/bench/bench_ws_clients"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
field() { /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['data']['$1'])"; }

# --- the private desktop ---------------------------------------------------------
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
display=""
# Until it names its display, or ends (a busy machine may take long).
until read -r -t 1 -u "$displayfd" display; do
  kill -0 "${pids[-1]}" 2>/dev/null || break
done
[ -n "$display" ] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$display"

mkdir -p "$work/home" "$work/config" "$work/run"; chmod 700 "$work/run"
cat >"$work/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/native auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
set-default-sink speakers
PA
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
  pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
  --high-priority=no --disable-shm=yes -F "$work/default.pa" >"$work/pulse.log" 2>&1 </dev/null &
pids+=($!)
export PULSE_SERVER="unix:$work/native" PULSE_COOKIE="$work/cookie"
head -c 256 /dev/zero >"$PULSE_COOKIE"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done

dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/address" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/address")"
export DBUS_SESSION_BUS_ADDRESS

# Two tracks; the stand-in has synchronised lyrics for the second only.
ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=600 -metadata title="Plain Tone" \
  -metadata artist="Beta" -metadata album="Demo" "$work/1.mp3"
ffmpeg -loglevel error -y -f lavfi -i sine=frequency=660:duration=600 -metadata title="Clock Song" \
  -metadata artist="Alpha" -metadata album="Demo" "$work/2.mp3"
/usr/bin/python3 - "$work/routes.json" <<'PY'
import json, sys
lrc = "[ar:Alpha]\n[ti:Clock Song]\n" + "".join(
    "[%02d:%02d.00]Line %d\n" % ((1 + 3 * i) // 60, (1 + 3 * i) % 60, i + 1) for i in range(200))
record = {"id": 1, "trackName": "Clock Song", "artistName": "Alpha", "albumName": "Demo", "duration": 600.0,
          "instrumental": False, "plainLyrics": "Line 1", "syncedLyrics": lrc}
with open(sys.argv[1], "w") as f:
    json.dump([{"path": "/api/get", "query": {"track_name": "Clock Song"}, "json": record},
               {"path": "/api/search", "query": {"track_name": "Clock Song"}, "json": [record]}], f)
PY
/usr/bin/python3 tools/lyrics-stub/lyrics_stub.py --routes "$work/routes.json" >"$work/stub.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/stub.out" ] && break; sleep 0.05; done
stub="http://127.0.0.1:$(head -1 "$work/stub.out")"
export VELTRANE_LYRICS_ENDPOINTS="{\"lrclib\":\"$stub\",\"qqSearch\":\"$stub\",\"qqApi\":\"$stub\",\"qqSite\":\"$stub\",\"catalog\":\"$stub\",\"qqImage\":\"$stub\"}"

# --- the hosts -----------------------------------------------------------------
start_host() {  # name, extra options... -> host_pid, host_port, host_session
  local name="$1"; shift
  ( ulimit -Sn 1024; exec "$host" --loopback --auto-approve --port 0 --data-dir "$work/$name" "$@" \
      >"$work/$name.log" 2>&1 ) &
  host_pid=$!; pids+=("$host_pid")
  local port="" code=""
  for _ in $(seq 100); do
    port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" | head -1)"
    code="$(sed -n 's/^PAIRING_CODE \([0-9]*\)$/\1/p' "$work/$name.log" | head -1)"
    [ -n "$port" ] && [ -n "$code" ] && break
    sleep 0.1
  done
  [ -n "$port" ] && [ -n "$code" ] || { echo "control-deck did not start:" >&2; cat "$work/$name.log" >&2; exit 1; }
  local base="http://127.0.0.1:$port" paired
  paired="$(curl -sf -X POST "$base/api/pairing/request" -d "{\"code\":\"$code\",\"deviceName\":\"Bench\"}")"
  host_session="$(curl -sf -X POST "$base/api/session" \
    -d "{\"deviceId\":\"$(field deviceId <<<"$paired")\",\"deviceToken\":\"$(field deviceToken <<<"$paired")\"}" |
    field session)"
  host_port="$port"
}
start_host fake --fake-adapters
fake="$host_pid"; fake_target=(--target fake --port "$host_port" --ws "/ws?session=$host_session" --greeted)
start_host real
real="$host_pid"; real_target=(--target real --port "$host_port" --ws "/ws?session=$host_session" --greeted)

holders=()
hold() {  # count target... -> starts a holder; returns once its clients are open
  local count="$1"; shift
  local out="$work/hold${#holders[@]}.out"
  "$clients" hold "$count" 100000 "$@" >"$out" &
  local holder=$!; pids+=("$holder"); holders+=("$holder")
  for _ in $(seq 600); do grep -q '^READY' "$out" && return 0; kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
  echo "the clients did not open" >&2; exit 1
}
release_all() {
  local h
  for h in "${holders[@]}"; do kill "$h" 2>/dev/null || true; wait "$h" 2>/dev/null || true; done
  holders=()
}
watcher_of() { pgrep -P "$1" -x mirabeck | head -1; }

# One window over every named process: "name pid" pairs.
measure() {  # title name=pid...
  local title="$1"; shift
  /usr/bin/python3 - "$seconds" "$title" "$@" <<'PY'
import os, sys, time
window, title, named = float(sys.argv[1]), sys.argv[2], [a.split("=", 1) for a in sys.argv[3:]]
def snapshot(pid):
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            base = f"/proc/{pid}/task/{tid}"
            comm = open(f"{base}/comm").read().strip()
            ns = int(open(f"{base}/schedstat").read().split()[0])
            counts = {l.split(":")[0]: int(l.split()[1]) for l in open(f"{base}/status") if "ctxt_switches" in l}
            threads[tid] = (comm, ns, counts["voluntary_ctxt_switches"] + counts["nonvoluntary_ctxt_switches"],
                            counts["voluntary_ctxt_switches"])
        except OSError:
            pass
    return threads
before = {name: snapshot(pid) for name, pid in named}
start = time.monotonic()
time.sleep(window)
after = {name: snapshot(pid) for name, pid in named}
span = time.monotonic() - start
print(f"== {title} ({span:.0f} s)")
for name, pid in named:
    rows = {}
    for tid, (comm, ns, sw, vol) in after[name].items():
        ns0, sw0, vol0 = before[name].get(tid, (comm, 0, 0, 0))[1:]
        row = rows.setdefault(comm, [0, 0, 0, 0])
        row[0] += 1; row[1] += ns - ns0; row[2] += sw - sw0; row[3] += vol - vol0
    gone = len(set(before[name]) - set(after[name]))
    cpu = sum(r[1] for r in rows.values()); wakes = sum(r[2] for r in rows.values())
    vols = sum(r[3] for r in rows.values())
    print(f"  {name:8} {100 * cpu / 1e9 / span:7.3f} % of a core {wakes / span:7.1f} wake-ups/s "
          f"({vols / span:.1f} after sleeping)  threads {len(before[name])} -> {len(after[name])}"
          + (f" ({gone} ended inside)" if gone else ""))
    for comm, (count, ns, sw, vol) in sorted(rows.items(), key=lambda kv: -kv[1][2]):
        if sw == 0 and ns == 0: continue
        print(f"        {comm:16} x{count:<3} {100 * ns / 1e9 / span:7.3f} % {sw / span:7.1f} /s ({vol / span:.1f})")
PY
}

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start;" \
  "processors allowed: $(taskset -pc $$ | sed 's/.*: //')"
# The start's own work (pairing, the first readings, the lookup's threads)
# settles first: idle workers leave after 10 s.
sleep 12
measure "1. no client" fake="$fake" real="$real"

hold 10 "${fake_target[@]}"; hold 10 "${real_target[@]}"
sleep 3
measure "2. 10 idle WebSocket clients" fake="$fake" real="$real"
release_all

mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --vo=null --no-video --loop-playlist=inf \
  "$work/1.mp3" "$work/2.mp3" >/dev/null 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 200); do [ "$(playerctl -p mpv status 2>/dev/null)" = Playing ] && break; sleep 0.05; done
hold 1 "${fake_target[@]}"; hold 1 "${real_target[@]}"
for _ in $(seq 100); do watcher="$(watcher_of "$real")"; [ -n "$watcher" ] && break; sleep 0.1; done
sleep 12
watcher="$(watcher_of "$real")"
measure "3. mpv playing, no lyrics, one client" fake="$fake" real="$real" ${watcher:+mirabeck="$watcher"}

playerctl -p mpv next
# The lyric clock pushes once the host holds the track's lyrics.
"$clients" cadence 1 1 lyrics.clock "${real_target[@]}" >/dev/null || true
for _ in $(seq 60); do
  out="$("$clients" cadence 1 1 lyrics.clock "${real_target[@]}" | tail -1)"
  [ "${out%% *}" -gt 10 ] && break
done
[ "${out%% *}" -gt 10 ] || { echo "the host pushes no lyric clock:" >&2; tail -20 "$work/real.log" >&2; exit 1; }
watcher="$(watcher_of "$real")"
measure "4. mpv playing, synchronised lyrics, one client" fake="$fake" real="$real" ${watcher:+mirabeck="$watcher"}
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
