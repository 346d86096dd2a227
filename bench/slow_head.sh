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
# own; it and every client end on exit. With a second program (an earlier
# build of control-deck), part b runs against it first, in the same run, and
# the two are compared.
#   bench/slow_head.sh [SECONDS [EARLIER_HOST]]   (the trickle's length, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
earlier="${2:-}"
usage="usage: $0 [SECONDS [EARLIER_HOST]]"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
[ -z "$earlier" ] || [ -x "$earlier" ] || { echo "$0: $earlier is not a program" >&2; echo "$usage" >&2; exit 2; }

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

# start_host PROGRAM: starts it and sets host_pid and port.
start_host() {
  rm -rf "$work/data"
  ( ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
    exec "$1" --loopback --fake-adapters --port 0 --data-dir "$work/data" >"$work/host.log" 2>&1 ) &
  host_pid=$!
  port=""
  for _ in $(seq 200); do
    # The log may not be there yet.
    port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/host.log" 2>/dev/null | head -1)" || true
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "$1 did not start:" >&2; cat "$work/host.log" >&2; exit 1; }
  echo "host $1, pid $host_pid on 127.0.0.1:$port"
}
stop_host() {
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
}
start_host "$host"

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

# memory_flood OUT: part b against the running host, figures into OUT.
memory_flood() {
  "${client[@]}" memory "$port" "$host_pid" 1000 1600000 >"$1"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# report_memory FILE
report_memory() {
  local idle peak held after
  idle=$(value idle_rss_kib "$1"); peak=$(value peak_rss_kib "$1")
  held=$(value held_rss_kib "$1"); after=$(value after_rss_kib "$1")
  echo "  resident: idle $(mib "$idle") MiB, peak $(mib "$peak") MiB, held $(mib "$held") MiB, after close $(mib "$after") MiB"
  echo "  peak over idle $(mib $((peak - idle))) MiB; after close over idle $(mib $((after - idle))) MiB; peak/idle $(ratio "$peak" "$idle")"
  echo "  host caught up $(value settled_after_s "$1") s after the last head was sent;" \
       "connections still open $(value connections_still_open "$1"), cut while sending" \
       "$(value connections_cut_while_sending "$1"); health median $(value health_median_ms "$1") ms," \
       "p99 $(value health_p99_ms "$1") ms ($(value health_requests "$1") answered, $(value health_failures "$1") failed)"
  echo "  goal peak < idle + 128 MiB: $(verdict $((peak - idle)) $((128 * 1024)));" \
       "goal after close < idle + 64 MiB: $(verdict $((after - idle)) $((64 * 1024)));" \
       "goal health p99 < 100 ms: $(verdict "$(value health_p99_ms "$1")" 100)"
}

echo
echo "b. 1,000 connections holding a 1.6 MB unfinished head (load average $(cut -d' ' -f1-3 /proc/loadavg))"
memory_flood "$work/memory"
stop_host
if [ -n "$earlier" ]; then
  start_host "$earlier"
  memory_flood "$work/memory-earlier"
  stop_host
  echo " earlier build ($earlier):"
  report_memory "$work/memory-earlier"
  echo " this build:"
fi
report_memory "$work/memory"
if [ -n "$earlier" ]; then
  echo "  ratio this/earlier: health p99 $(ratio "$(value health_p99_ms "$work/memory")" "$(value health_p99_ms "$work/memory-earlier")")"
fi
