#!/usr/bin/env bash
# What a flood of refused requests costs newcomers, in one run, on loopback:
# 24 clients each send a head and 1.5 MB after it, again and again, while 300
# fresh connections ask GET /api/health one after another; the newcomers'
# latency (connect to the answer's end), p50 and p99, under each flood:
#   chunked  a head with Transfer-Encoding: chunked (refused, 501)
#   length   a head with a Content-Length over the limit (refused, 413)
#   body     an unauthenticated POST /api/command with Content-Length:
#            1500000, read in full and answered 401: the yardstick
# Goal, for each refused flood against the body flood of the same build and
# round: p50 <= 2 x body p50 + 0.3 ms and p99 <= 2 x body p99 + 5 ms.
# The host runs with --loopback --fake-adapters and a data directory of its
# own. With a second program (an earlier build of control-deck), both hosts
# run and the rounds alternate between them, flood by flood, so both see the
# same load. Figures are medians over the rounds. Every process started here
# ends on exit.
#   bench/refused_flood.sh [ROUNDS [EARLIER_HOST]]   (ROUNDS default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-5}"
earlier="${2:-}"
usage="usage: $0 [ROUNDS [EARLIER_HOST]]"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
[ -z "$earlier" ] || [ -x "$earlier" ] || { echo "$0: $earlier is not a program" >&2; echo "$usage" >&2; exit 2; }
clients=24
body_bytes=1500000
probes=300
floods=(chunked length body)

export CCACHE_BASEDIR="$PWD"
cmake --preset default >/dev/null
cmake --build --preset default -j3 --target control-deck >/dev/null
host=build/default/app/control-deck
client=(/usr/bin/python3 bench/refused_flood.py)

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_host NAME PROGRAM: starts it; sets port_NAME.
start_host() {
  local name="$1" program="$2" port=""
  ( exec "$program" --loopback --fake-adapters --port 0 --data-dir "$work/$name" >"$work/$name.log" 2>&1 ) &
  pids+=("$!")
  for _ in $(seq 200); do
    port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" 2>/dev/null | head -1)" || true
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "$program did not start:" >&2; cat "$work/$name.log" >&2; exit 1; }
  printf -v "port_$name" '%s' "$port"
  echo "$name: $program on 127.0.0.1:$port"
}
names=(this)
start_host this "$host"
if [ -n "$earlier" ]; then
  names=(earlier this)
  start_host earlier "$earlier"
fi

value() { sed -n "s/^$1 //p" "$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  for flood in "${floods[@]}"; do
    for name in "${names[@]}"; do
      port_var="port_$name"
      out="$work/$name-$flood-$round"
      "${client[@]}" "${!port_var}" "$flood" "$clients" "$body_bytes" "$probes" >"$out"
      [ "$(value health_failures "$out")" = 0 ] || echo "  ($name, $flood, round $round: $(value health_failures "$out") health checks failed)"
    done
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# figure NAME FLOOD KEY: the median over the rounds.
figure() {
  for round in $(seq "$rounds"); do value "$3" "$work/$1-$2-$round"; done | median
}
echo
echo "newcomers' GET /api/health under $clients clients sending 1.5 MB each, $probes one after another;"
echo "medians of $rounds rounds (ms)"
printf '%-10s %-8s %10s %10s %14s\n' build flood p50 p99 "flood req/s"
for name in "${names[@]}"; do
  for flood in "${floods[@]}"; do
    printf '%-10s %-8s %10.3f %10.3f %14.1f\n' "$name" "$flood" "$(figure "$name" "$flood" health_p50_ms)" \
      "$(figure "$name" "$flood" health_p99_ms)" "$(figure "$name" "$flood" flood_rounds_per_s)"
  done
done

echo
for name in "${names[@]}"; do
  body50="$(figure "$name" body health_p50_ms)"; body99="$(figure "$name" body health_p99_ms)"
  for flood in chunked length; do
    p50="$(figure "$name" "$flood" health_p50_ms)"; p99="$(figure "$name" "$flood" health_p99_ms)"
    verdict="$(awk -v a="$p50" -v b="$p99" -v c="$body50" -v d="$body99" \
      'BEGIN { print (a <= 2 * c + 0.3 && b <= 2 * d + 5) ? "met" : "MISSED" }')"
    echo "$name, $flood/body: p50 $(ratio "$p50" "$body50"), p99 $(ratio "$p99" "$body99");" \
         "goal p50 <= $(awk -v c="$body50" 'BEGIN { printf "%.3f", 2 * c + 0.3 }') ms and" \
         "p99 <= $(awk -v d="$body99" 'BEGIN { printf "%.3f", 2 * d + 5 }') ms: $verdict"
  done
done
if [ -n "$earlier" ]; then
  for flood in "${floods[@]}"; do
    echo "this/earlier, $flood: p50 $(ratio "$(figure this "$flood" health_p50_ms)" "$(figure earlier "$flood" health_p50_ms)")," \
         "p99 $(ratio "$(figure this "$flood" health_p99_ms)" "$(figure earlier "$flood" health_p99_ms)")"
  done
fi
