#!/usr/bin/env bash
# Opening a 300-page PDF in the annotation workspace and paging through it to
# the end, beside Xournal++ (Debian's xournalpp) doing the same, on one Xvfb
# in the same run. Each program starts with the file, gets the input focus
# and the same burst of Page_Down keys (XTEST, more than either needs); the
# clock runs from the program's start until the last page (the only black
# one) shows on the screen. Peak memory is the process's VmHWM at that
# moment. Best time and lowest peak of RUNS runs each.
# Goals: time <= 1.0x the peer's, memory <= 0.5x.
# Installs xournalpp when it is missing.
#   bench/annotation_open.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (see scripts/debian-packages.txt)" >&2; exit 2; }
done
if ! command -v xournalpp >/dev/null; then
  echo "installing xournalpp from the Debian archive" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends xournalpp >&2
fi

cmake --preset default >/dev/null
cmake --build --preset default -j"${VELTRANE_JOBS:-4}" --target bench_annotation_open >/dev/null
ours="$PWD/build/default/bench/bench_annotation_open"
watch="$PWD/bench/screen_black.py"

work="$(mktemp -d)"
server=""
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 300 letter pages of grey blocks; the last one black.
/usr/bin/python3 - "$work/paged.pdf" <<'PY'
import sys
pages = 300
objects = ["<< /Type /Catalog /Pages 2 0 R >>", None]
kids = []
for n in range(pages):
    if n == pages - 1:
        content = b"0 0 0 rg 0 0 612 792 re f"
    else:
        content = b"".join(b"0.%d g 72 %d 468 14 re f\n" % (5 + (n + i) % 4, 700 - 24 * i) for i in range(26))
    objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content.decode()))
    content_id = len(objects)
    objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << >> /Contents %d 0 R >>" % content_id)
    kids.append("%d 0 R" % len(objects))
objects[1] = "<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, " ".join(kids))
out = bytearray(b"%PDF-1.4\n")
offsets = []
for i, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n%s\nendobj\n" % (i, body.encode())
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for offset in offsets:
    out += b"%010d 00000 n \n" % offset
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x900x24 -wr -nolisten tcp >/dev/null 2>&1 &
server=$!
read -r -t 30 number <&"$fd" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" GSETTINGS_BACKEND=memory
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
keys=()
for _ in $(seq 1 1500); do keys+=(Next); done

# One run: "<ms> <VmHWM kB>" on standard output.
measure() {
  local start shown pid window hwm
  start=$(date +%s%3N)
  "$@" >/dev/null 2>&1 &
  app=$!
  pid=$app
  window=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | tail -1)
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  local X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  "$watch" 120 "$X" "$Y" "$WIDTH" "$HEIGHT" >"$work/shown" &
  local watcher=$!
  xdotool key --clearmodifiers --delay 0 "${keys[@]}"
  wait "$watcher" || { echo "the last page never showed: $*" >&2; exit 1; }
  shown=$(cat "$work/shown")
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  app=""
  echo "$((shown - start)) $hwm"
}

best() {  # best time and lowest peak over RUNS runs of a command
  local best_ms="" best_kb="" ms kb
  for _ in $(seq 1 "$runs"); do
    read -r ms kb < <(measure "$@")
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
    if [ -z "$best_kb" ] || [ "$kb" -lt "$best_kb" ]; then best_kb=$kb; fi
  done
  echo "$best_ms $best_kb"
}

read -r ours_ms ours_kb < <(best "$ours" "$work/paged.pdf")
read -r peer_ms peer_kb < <(best xournalpp "$work/paged.pdf")
echo "workspace: ${ours_ms} ms to the last page, peak ${ours_kb} kB"
echo "xournalpp: ${peer_ms} ms to the last page, peak ${peer_kb} kB"
awk -v a="$ours_ms" -v b="$peer_ms" -v c="$ours_kb" -v d="$peer_kb" \
  'BEGIN { printf "time ratio %.2f (goal <= 1.0), memory ratio %.2f (goal <= 0.5)\n", a / b, c / d }'
