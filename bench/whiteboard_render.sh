#!/usr/bin/env bash
# The whiteboard's drawing beside Xournal++ (Debian's xournalpp 1.1.3) on the
# same 2,000 pen strokes of 40 points, each segment with its own width:
#   ours:  bench_whiteboard_render (the strokes fed as tablet events to a
#          fresh view, then a full repaint into a 1600 x 1200 image; the
#          best of RUNS each)
#   peer:  xournalpp --create-img at 72 dpi (the same 1600 x 1200 pixels)
#          under Xvfb: its run with the strokes minus its run with an empty
#          page, best of RUNS each, so start-up is not counted
# Prints both and the ratios (goal: ours at least 3 times faster). Then, ours
# alone, a board of 100,000 strokes of 5 points: a pan, a zoom and an undo
# step each with its repaint (goal: each under 33 ms) and the resident bytes
# a point (goal: at most 600). Installs
# xournalpp when it is missing; Xvfb picks a free display number.
#   bench/whiteboard_render.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing (see scripts/debian-packages.txt)" >&2; exit 2; }
if ! command -v xournalpp >/dev/null; then
  echo "installing xournalpp from the Debian archive" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends xournalpp >&2
fi
peer_version="$(xournalpp --version 2>/dev/null | head -n1)"
case "$peer_version" in *" 1.1.3"*) ;; *) echo "note: the peer is $peer_version, not 1.1.3" >&2 ;; esac

cmake --preset default >/dev/null
cmake --build --preset default -j4 --target bench_whiteboard_render >/dev/null
bench="$PWD/build/default/bench/bench_whiteboard_render"

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" --xopp "$work" --runs "$runs" 2>/dev/null >"$work/ours.txt"
# A .xopp document is gzip-compressed XML.
for doc in strokes empty; do gzip -n -c "$work/$doc.xopp" >"$work/$doc.xopp.gz" && mv "$work/$doc.xopp.gz" "$work/$doc.xopp"; done

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=":$(head -n1 "$work/display")"

best_ms() {
  local best="" start end ms
  for _ in $(seq 1 "$runs"); do
    rm -f "$work/out.png"
    start=$(date +%s%N)
    DISPLAY="$display" xournalpp --create-img="$work/out.png" --export-png-dpi=72 "$1" >/dev/null 2>&1
    end=$(date +%s%N)
    [ -s "$work/out.png" ] || { echo "xournalpp wrote no image for $1" >&2; exit 1; }
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
peer_strokes=$(best_ms "$work/strokes.xopp")
peer_empty=$(best_ms "$work/empty.xopp")

cat "$work/ours.txt"
awk -v strokes="$peer_strokes" -v empty="$peer_empty" -v peer="$peer_version" '
  /^ingest_ms/ { ingest = $2; per_point = $6 }
  /^repaint_ms/ { repaint = $2 }
  END {
    cost = strokes - empty
    printf "peer (%s): %d ms with the strokes, %d ms empty, %d ms for the strokes\n", peer, strokes, empty, cost
    printf "ours: repaint %.1f ms, ingest %.1f ms (%s ns a point), both %.1f ms\n", repaint, ingest, per_point, repaint + ingest
    printf "ratio (peer / ours): repaint %.2f, ingest and repaint %.2f (goal >= 3)\n", cost / repaint, cost / (repaint + ingest)
  }' "$work/ours.txt"

"$bench" --board 100000 2>/dev/null | tee "$work/board.txt"
awk '
  /^resident_bytes_per_point/ { bytes = $2 }
  /^pan_ms/ { pan = $2; zoom = $4; undo = $6 }
  function verdict(ok) { return ok ? "pass" : "FAIL" }
  END {
    printf "board: pan %.1f ms, zoom %.1f ms, undo %.1f ms (goal < 33 each): %s\n", pan, zoom, undo,
           verdict(pan < 33 && zoom < 33 && undo < 33)
    printf "board: %d resident bytes a point (goal <= 600): %s\n", bytes, verdict(bytes <= 600)
  }' "$work/board.txt"
