#!/usr/bin/env bash
# Slow and large request heads against the host, in one run, on loopback:
#   a. 16 connections each send a head of 120,000 header lines (1.3 MB) with a
#      Content-Length, then one body byte every 10 ms; beside it the same
#      attack with 10-line heads. Host processor time per connection (from
#      /proc/<pid>/stat, share of one core) and GET /api/health latency (p99)
#      for both, and their ratios. Goals: < 0.10 core per connection and
#      health p99 < 50 ms with the large heads.
#   b. 1,000 connections each send a 1.6 MB unfinished head (just under the
#      head limit) and hold it. Host resident memory idle, at its peak, while
#      they wait and after they close. Goals: under the budget for unfinished
#      requests (64 MiB) + 64 MiB above idle while they wait, back within
#      64 MiB of idle after they close.
# The host runs with --loopback --fake-adapters and a data directory of its
# own; it and every client end on exit.
#   bench/slow_head.sh [SECONDS]   (the trickle's length, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }

export CCACHE_BASEDIR="$PWD"
cmake --preset default >/dev/null
cmake --build --preset default -j3 --target control-deck >/dev/null
host=build/default/app/control-deck
client=(/usr/bin/python3 bench/slow_head.py)

work="$(mktemp -d)"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

( ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
  exec "$host" --loopback --fake-adapters --port 0 --data-dir "$work/data" >"$work/host.log" 2>&1 ) &
host_pid=$!
port=""
for _ in $(seq 200); do
  port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/host.log" | head -1)"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "control-deck did not start:" >&2; cat "$work/host.log" >&2; exit 1; }
echo "host pid $host_pid on 127.0.0.1:$port"

value() { sed -n "s/^$1 //p" "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v v="$1" -v limit="$2" 'BEGIN { print (v < limit) ? "met" : "MISSED" }'; }

echo
echo "a. 16 connections trickling one body byte every 10 ms for ${seconds} s after their head"
"${client[@]}" trickle "$port" "$host_pid" 10 16 "$seconds" >"$work/small"
"${client[@]}" trickle "$port" "$host_pid" 120000 16 "$seconds" >"$work/large"
for kind in small large; do
  printf '  %-5s head %8s bytes: %.4f core/connection, health median %s ms, p99 %s ms, slowest %s ms (%s answered, %s failed), closed by host %s\n' \
    "$kind" "$(value head_bytes "$work/$kind")" "$(value core_share_per_connection "$work/$kind")" \
    "$(value health_median_ms "$work/$kind")" "$(value health_p99_ms "$work/$kind")" \
    "$(value health_slowest_ms "$work/$kind")" \
    "$(value health_requests "$work/$kind")" "$(value health_failures "$work/$kind")" \
    "$(value connections_closed_by_host "$work/$kind")"
done
large_cpu="$(value core_share_per_connection "$work/large")"
large_p99="$(value health_p99_ms "$work/large")"
echo "  ratio large/small: processor $(ratio "$large_cpu" "$(value core_share_per_connection "$work/small")")," \
     "health p99 $(ratio "$large_p99" "$(value health_p99_ms "$work/small")")"
echo "  goal < 0.10 core/connection: $(verdict "$large_cpu" 0.10); goal health p99 < 50 ms: $(verdict "$large_p99" 50)"

echo
echo "b. 1,000 connections holding a 1.6 MB unfinished head"
"${client[@]}" memory "$port" "$host_pid" 1000 1600000 >"$work/memory"
idle=$(value idle_rss_kib "$work/memory"); peak=$(value peak_rss_kib "$work/memory")
held=$(value held_rss_kib "$work/memory"); after=$(value after_rss_kib "$work/memory")
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "  resident: idle $(mib "$idle") MiB, peak $(mib "$peak") MiB, held $(mib "$held") MiB, after close $(mib "$after") MiB"
echo "  peak over idle $(mib $((peak - idle))) MiB; after close over idle $(mib $((after - idle))) MiB; peak/idle $(ratio "$peak" "$idle")"
echo "  host caught up $(value settled_after_s "$work/memory") s after the last head was sent;" \
     "connections still open $(value connections_still_open "$work/memory"), cut while sending" \
     "$(value connections_cut_while_sending "$work/memory"); health p99 $(value health_p99_ms "$work/memory") ms" \
     "($(value health_requests "$work/memory") answered, $(value health_failures "$work/memory") failed)"
echo "  goal peak < idle + 128 MiB: $(verdict $((peak - idle)) $((128 * 1024)));" \
     "goal after close < idle + 64 MiB: $(verdict $((after - idle)) $((64 * 1024)))"
