#!/usr/bin/env bash
# The virtual microphone's delay beside PulseAudio's own monitor, in one run on
# a private server that loads app/resources/OrrisfoldAudio.pa: a short burst
# is played into the sink orrisfold_audio with paplay (default 20 times) while
# two recorders run side by side with the same settings (parec, 10 ms latency):
# one records the virtual microphone orrisfold_audio_mic, the other the sink's
# monitor orrisfold_audio.monitor directly. The delay of each is the time from
# paplay's start to the first chunk above -20 dBFS; p50 and p90 are printed,
# the ratios microphone / monitor (target <= 1.1) and the median of what the
# microphone adds to the monitor's delay in the same trial.
#   bench/virtual_mic_latency.sh [TRIALS]
set -euo pipefail
cd "$(dirname "$0")/.."
trials="${1:-20}"
[[ "$trials" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [TRIALS]" >&2; exit 2; }
for tool in pulseaudio pactl parec paplay; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (see scripts/debian-packages.txt)" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/config" "$work/run" "$work/default.pa.d"
cp app/resources/OrrisfoldAudio.pa "$work/default.pa.d/"
cat > "$work/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/native auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
set-default-sink speakers
.include $work/default.pa.d
PA
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" \
  pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
  --high-priority=no --disable-shm=yes -F "$work/default.pa" >"$work/pulse.log" 2>&1 </dev/null &
pids+=($!)
export PULSE_SERVER="unix:$work/native" PULSE_COOKIE="$work/cookie"
head -c 256 /dev/zero >"$PULSE_COOKIE"
for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl list short sources | grep -q orrisfold_audio_mic || { echo "the virtual microphone did not load" >&2; cat "$work/pulse.log" >&2; exit 1; }

/usr/bin/python3 - "$work" "$trials" <<'PY'
import statistics, struct, subprocess, sys, threading, time, wave
work, trials = sys.argv[1], int(sys.argv[2])
RATE, CHUNK = 48000, 240            # 5 ms chunks of mono 16-bit
THRESHOLD = int(32768 * 10 ** (-20 / 20))

burst = f"{work}/burst.wav"
with wave.open(burst, "wb") as w:   # 50 ms of a full-scale 1 kHz square, then 50 ms of silence
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE)
    w.writeframes(b"".join(struct.pack("<h", 30000 if (i // 24) % 2 else -30000) for i in range(RATE // 20))
                  + bytes(RATE // 20 * 2))

class Recorder:
    def __init__(self, source):
        self.source = source
        self.proc = subprocess.Popen(["parec", f"--device={source}", "--raw", "--format=s16le", f"--rate={RATE}",
                                      "--channels=1", "--latency-msec=10"], stdout=subprocess.PIPE, bufsize=0)
        self.loud = []
        self.lock = threading.Lock()
        self.started = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()
    def run(self):
        pending = b""
        while True:
            data = self.proc.stdout.read(CHUNK * 2)
            if not data:
                return
            now = time.monotonic()
            self.started.set()
            pending += data
            while len(pending) >= CHUNK * 2:
                block, pending = pending[:CHUNK * 2], pending[CHUNK * 2:]
                if max(abs(s) for s in struct.unpack(f"<{CHUNK}h", block)) >= THRESHOLD:
                    with self.lock:
                        self.loud.append(now)
    def first_after(self, t0):
        with self.lock:
            return next((t for t in self.loud if t >= t0), None)

mic, monitor = Recorder("orrisfold_audio_mic"), Recorder("orrisfold_audio.monitor")
for r in (mic, monitor):
    if not r.started.wait(10):
        sys.exit(f"{r.source} recorded nothing")
time.sleep(0.5)
delays = {"mic": [], "monitor": []}
for _ in range(trials):
    t0 = time.monotonic()
    subprocess.run(["paplay", "--device=orrisfold_audio", "--latency-msec=10", burst], check=True)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and (mic.first_after(t0) is None or monitor.first_after(t0) is None):
        time.sleep(0.005)
    a, b = mic.first_after(t0), monitor.first_after(t0)
    if a is None or b is None:
        sys.exit("a burst was not recorded")
    delays["mic"].append((a - t0) * 1000)
    delays["monitor"].append((b - t0) * 1000)
    time.sleep(0.25)
for r in (mic, monitor):
    r.proc.kill()

def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]
for name, source in (("mic", "orrisfold_audio_mic"), ("monitor", "orrisfold_audio.monitor")):
    print(f"{source:26s} delay p50 {p(delays[name], 0.5):7.1f} ms   p90 {p(delays[name], 0.9):7.1f} ms")
ratio50 = p(delays["mic"], 0.5) / p(delays["monitor"], 0.5)
ratio90 = p(delays["mic"], 0.9) / p(delays["monitor"], 0.9)
added = statistics.median(m - n for m, n in zip(delays["mic"], delays["monitor"]))
print(f"ratio microphone / monitor: p50 {ratio50:.2f}x   p90 {ratio90:.2f}x   (target <= 1.1x)")
print(f"the microphone adds {added:.1f} ms to the monitor's delay (median of {trials} trials)")
PY
