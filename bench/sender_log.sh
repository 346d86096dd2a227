#!/usr/bin/env bash
# The sender log's logic (decoding, line assembly, command rules, the nine
# removals, the bounded log and the summary) over MB of sender output in 4 KiB
# reads, beside `sed -E` running the same nine removals over the whole file
# plus `grep -oE` for the zoom pass, in the same run. Goal: ours >= 3x the
# peers. Then the logic's CPU share at 5,000 lines/s (goal < 10% of a core).
#   bench/sender_log.sh [MB] [SECONDS]     (default 200 MB, 10 s)
set -euo pipefail
cd "$(dirname "$0")/.."
megabytes="${1:-200}"
paced_seconds="${2:-10}"

cmake --preset default >/dev/null
cmake --build --preset default --target bench_sender_log >/dev/null
program=build/default/bench/bench_sender_log

work="$(mktemp -d "$PWD/build/sender-log-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$program" generate "$work/output.txt" "$megabytes"
bytes=$(stat -c %s "$work/output.txt")

ours=$("$program" run "$work/output.txt")
echo "$ours"

# The peers: the whole file as one record (-z), so "\n" in a pattern matches
# the line feed, as the removals require.
start=$(date +%s.%N)
LC_ALL=C sed -z -E \
  -e 's/TABLET_DISPLAY_ZOOM -?[0-9]+\n//g' \
  -e 's/TABLET_DISPLAY_WORKSPACE (whiteboard|pdf)\n//g' \
  -e 's/TABLET_DISPLAY_IMAGE [^\n]+\n//g' \
  -e 's/TABLET_DISPLAY_PAN -?[0-9]+ -?[0-9]+\n//g' \
  -e 's/TABLET_DISPLAY_PEN_COLOR #[0-9A-Fa-f]{6}\n//g' \
  -e 's/TABLET_DISPLAY_PEN_WIDTH [0-9]+\n//g' \
  -e 's/TABLET_DISPLAY_PEN_TOOL [0-3]\n//g' \
  -e 's/TABLET_DISPLAY_ERASER (on|off)\n//g' \
  -e 's/TABLET_DISPLAY_DISCONNECTED\n//g' \
  "$work/output.txt" >/dev/null
LC_ALL=C grep -oE 'TABLET_DISPLAY_ZOOM (-?[0-9]+)' "$work/output.txt" >/dev/null
end=$(date +%s.%N)
peer=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / 1e6 / (e - s) }')
echo "sed + grep: $peer MB/s"

ours_rate=$(echo "$ours" | awk '{ print $2 }')
awk -v o="$ours_rate" -v p="$peer" -v mb="$megabytes" \
  'BEGIN { printf "sender log MB/s over %s MB: ours %.1f, sed+grep %.1f, ratio %.2f (goal >= 3)\n", mb, o, p, o / p }'

"$program" paced 5000 "$paced_seconds"
