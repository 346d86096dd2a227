#!/usr/bin/env bash
# Pen to ink over a long drawing, beside Xournal++ (Debian's xournalpp), on
# one Xvfb screen of 1920 x 1080: bench/pen_ink.py draws the same 240 Hz
# stream (XTest, strokes of 60 points with gaps) on four surfaces in turn,
# each for BENCH_MINUTES (default 10): our whiteboard and our PDF view (a
# harness program, bench_ink_window, showing the view alone in a window),
# and Xournal++ on a blank page and on the same PDF. Every 2 s a probe times a
# press until the pixels under it change on screen, read back from the X
# server for all four alike, and reads the drawing process's VmRSS.
# Prints, per surface: the pen-to-ink p90 of the first and the last minute
# (goals: the last within 1.5x of the first and under 20 ms), resident bytes
# a point drawn (goal: at most 600), and ours beside Xournal++ (goal: at or
# ahead). Pass and fail lines only: it is no test. Installs xournalpp when
# missing; Xvfb picks a free display number.
# BENCH_PAIRS picks the pairs measured ("whiteboard pdf", the default; or
# either alone).
#   BENCH_MINUTES=1 bench/pen_ink.sh
#   BENCH_PAIRS=pdf bench/pen_ink.sh
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${BENCH_MINUTES:-10}"
[[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "BENCH_MINUTES must be a number" >&2; exit 2; }
pairs="${BENCH_PAIRS:-whiteboard pdf}"
for pair in $pairs; do
  [[ "$pair" == whiteboard || "$pair" == pdf ]] || { echo "BENCH_PAIRS: whiteboard, pdf or both" >&2; exit 2; }
done
measured() { [[ " $pairs " == *" $1 "* ]]; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing (see scripts/debian-packages.txt)" >&2; exit 2; }
command -v xdotool >/dev/null || { echo "xdotool is missing (see scripts/debian-packages.txt)" >&2; exit 2; }
if ! command -v xournalpp >/dev/null; then
  echo "installing xournalpp from the Debian archive" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends xournalpp >&2
fi

cmake --preset default >/dev/null
cmake --build --preset default -j"${VELTRANE_JOBS:-4}" --target bench_ink_window bench_pdf_ink bench_whiteboard_render >/dev/null
window="$PWD/build/default/bench/bench_ink_window"
driver="$PWD/bench/pen_ink.py"
width=1920 height=1080

work="$(mktemp -d)"
xvfb_pid="" app_pid=""
stop_app() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  app_pid=""
}
cleanup() {
  stop_app
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$PWD/build/default/bench/bench_pdf_ink" make "$work/base.pdf" >/dev/null
# Xournal++'s blank page: the empty document bench/whiteboard_render.sh uses
# (1600 x 1200), gzip-compressed as .xopp files are.
"$PWD/build/default/bench/bench_whiteboard_render" --xopp "$work" --runs 1 >/dev/null 2>&1
gzip -n -c "$work/empty.xopp" >"$work/blank.xopp"
Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
# Xournal++ keeps its settings here, not in the user's home.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"

# Runs one surface: the program (already started as $app_pid) is given its
# window's place, its page is found on screen and drawn on.
measure() {
  local name="$1" area
  sleep 3
  area=$(/usr/bin/python3 "$driver" "$DISPLAY" --find "$width" "$height") || { echo "$name: no page on screen" >&2; return 1; }
  echo "$name: drawing in $area for $minutes min" >&2
  # shellcheck disable=SC2086
  /usr/bin/python3 "$driver" "$DISPLAY" "$app_pid" $area "$minutes" >"$work/$name.txt"
  stop_app
}

# Xournal++ in a window over the whole screen (there is no window manager).
xournal() {
  local wid=""
  for _ in $(seq 1 100); do
    wid=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | head -n1) && [ -n "$wid" ] && break
    sleep 0.1
  done
  [ -n "$wid" ] || { echo "no Xournal++ window" >&2; return 1; }
  xdotool windowmove "$wid" 0 0 windowsize "$wid" "$width" "$height"
}

if measured whiteboard; then
  "$window" whiteboard "$width" "$height" >/dev/null 2>>"$work/ours.log" & app_pid=$!
  measure ours_whiteboard
fi
if measured pdf; then
  "$window" pdf "$width" "$height" "$work/base.pdf" >/dev/null 2>>"$work/ours.log" & app_pid=$!
  measure ours_pdf
fi
if measured whiteboard; then
  xournalpp "$work/blank.xopp" >/dev/null 2>>"$work/xournalpp.log" & app_pid=$!
  xournal
  measure xournalpp_page
fi
if measured pdf; then
  xournalpp "$work/base.pdf" >/dev/null 2>>"$work/xournalpp.log" & app_pid=$!
  xournal
  measure xournalpp_pdf
fi

summary() {
  awk -v name="$1" -v minutes="$minutes" '
    function p90(list, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
      return n ? list[int(0.9 * (n - 1)) + 1] : -1
    }
    $1 == "probe" {
      if ($3 == "timeout") { timeouts++; next }
      if ($2 < 60) first[++nf] = $3
      if ($2 >= minutes * 60 - 60) last[++nl] = $3
      if (!rss0) { rss0 = $5; points0 = $4 }
      rss1 = $5; points1 = $4
    }
    END {
      a = p90(first, nf); b = p90(last, nl)
      bytes = points1 > points0 ? (rss1 - rss0) / (points1 - points0) : 0
      printf "%s %.2f %.2f %.0f %d %d\n", name, a, b, bytes, points1, timeouts
    }' "$work/$1.txt"
}
{
  measured whiteboard && summary ours_whiteboard
  measured pdf && summary ours_pdf
  measured whiteboard && summary xournalpp_page
  measured pdf && summary xournalpp_pdf
  true
} >"$work/summary.txt"
awk -v minutes="$minutes" '
  function verdict(ok) { return ok ? "pass" : "FAIL" }
  { first[$1] = $2; last[$1] = $3; bytes[$1] = $4; points[$1] = $5; timeouts[$1] = $6
    printf "%s: pen-to-ink p90 %.1f ms in the first minute, %.1f ms in the last; %.0f resident bytes a point (%d points, %d probes timed out)\n", $1, $2, $3, $4, $5, $6 }
  END {
    split("ours_whiteboard:xournalpp_page ours_pdf:xournalpp_pdf", pairs, " ")
    for (k in pairs) {
      split(pairs[k], p, ":"); o = p[1]; x = p[2]
      if (!(o in first)) continue
      printf "%s: last minute within 1.5x of the first: %s; under 20 ms: %s; <= 600 bytes a point: %s\n", o,
             verdict(last[o] <= 1.5 * first[o]), verdict(last[o] < 20), verdict(bytes[o] <= 600)
      printf "%s beside %s: p90 %.1f vs %.1f ms (ratio peer/ours %.2f, goal >= 1): %s; bytes a point %.0f vs %.0f: %s\n", o, x,
             last[o], last[x], last[x] / (last[o] > 0 ? last[o] : 1), verdict(last[o] <= last[x]), bytes[o], bytes[x],
             verdict(bytes[o] <= bytes[x])
    }
    if (minutes < 10) print "note: a shorter run than the 10 minutes the goals speak of"
  }' "$work/summary.txt"
