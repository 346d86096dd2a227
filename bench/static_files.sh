#!/usr/bin/env bash
# The dashboard folder (--static-dir) served by the Control Deck host beside
# nginx (one worker, access log off) serving the same files, measured in one
# run: wrk -t1 -c8 over kept-alive connections, for `/` (index.html) and for a
# file ten folders deep. Every folder on the way and the file are judged by
# the trust rule at each request; the row to watch is the deep file's server
# processor time per request, and its ratio to nginx's. Runs interleaved, the
# median of the repetitions; the server's processor time is read from /proc
# over each run. Everything is on loopback; every process started here is
# ended on exit.
#   bench/static_files.sh [SECONDS]
# SECONDS (default 5) is each wrk run.
set -euo pipefail
. "$(dirname "$0")/nginx-peer.sh"
. "$(dirname "$0")/node-peer.sh"  # install_missing
cd "$(dirname "$0")/.."
seconds="${1:-5}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
repeats=3

install_missing wrk:wrk /usr/sbin/nginx:nginx-light curl:curl python3:python3
cmake --preset default >/dev/null
cmake --build --preset default -j3 --target control-deck >/dev/null
host=build/default/app/control-deck

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

# The same tree for both: a small index.html and a script ten folders down.
deep="a/b/c/d/e/f/g/h/i/j"
mkdir -p "$work/www/$deep"
head -c 2048 /dev/urandom | base64 -w 76 | sed '1s/^/<!doctype html>/' >"$work/www/index.html"
head -c 4096 /dev/urandom | base64 -w 76 | sed 's/^/\/\/ /' >"$work/www/$deep/app.js"
# nginx started by root reads as an unprivileged user; the host's rule asks
# only that no one else can write.
chmod 711 "$work"; chmod -R a+rX,go-w "$work/www"

port="$(free_port)"
( CONTROL_DECK_TEST_MODE=1 exec "$host" --loopback --fake-adapters --port "$port" --data-dir "$work/data" \
    --static-dir "$work/www" >"$work/deck.log" 2>&1 ) &
deck=$!; pids+=("$deck")
for _ in $(seq 100); do grep -q "listening on 127.0.0.1:$port" "$work/deck.log" && break; sleep 0.1; done
grep -q "listening on 127.0.0.1:$port" "$work/deck.log" || { echo "control-deck did not start:" >&2; cat "$work/deck.log" >&2; exit 1; }

nginx_port="$(free_port)"
nginx_peer_conf "$work" "$nginx_port" application/octet-stream 1024 "sendfile off"
/usr/sbin/nginx -c "$work/nginx.conf" -e "$work/nginx/error.log" &
nginx=$!; pids+=("$nginx")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/" >/dev/null && break; sleep 0.05; done
nginx_worker="$(pgrep -P "$nginx" | head -1)"

# Both must answer the same bytes, or the comparison means nothing.
for path in / "/$deep/app.js"; do
  cmp <(curl -sf "http://127.0.0.1:$port$path") <(curl -sf "http://127.0.0.1:$nginx_port$path") \
    || { echo "the two servers answer $path differently" >&2; exit 1; }
done

rate() {  # url pid -> "requests/s  processor-µs/request" (failed answers stop the run)
  local out before after
  before="$(ticks "$2")"
  out="$(wrk -t1 -c8 -d"${seconds}s" "$1")"
  after="$(ticks "$2")"
  if grep -q 'Non-2xx' <<<"$out"; then echo "wrk saw failed answers from $1:" >&2; echo "$out" >&2; exit 1; fi
  awk -v d="$((after - before))" -v hz="$hz" '/^Requests\/sec:/ { rps = $2 }
    /requests in/ { n = $1 } END { printf "%s %.1f\n", rps, 1e6 * d / hz / n }' <<<"$out"
}
for _ in $(seq "$repeats"); do
  for name in index deep; do
    path=/; [ "$name" = deep ] && path="/$deep/app.js"
    rate "http://127.0.0.1:$port$path" "$deck" >>"$work/deck.$name"
    rate "http://127.0.0.1:$nginx_port$path" "$nginx_worker" >>"$work/nginx.$name"
  done
done

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "wrk -t1 -c8 keep-alive, ${seconds}s x $repeats per server and path; medians"
echo
line() { printf '%-62s %10s %10s %8s\n' "$@"; }
line "" "deck" "nginx" "ratio"
for name in index deep; do
  label="GET /"; [ "$name" = deep ] && label="GET /$deep/app.js"
  d="$(awk '{ print $1 }' "$work/deck.$name" | median)"; g="$(awk '{ print $1 }' "$work/nginx.$name" | median)"
  line "$label, req/s" "$(printf '%.0f' "$d")" "$(printf '%.0f' "$g")" "$(ratio "$d" "$g")"
  d="$(awk '{ print $2 }' "$work/deck.$name" | median)"; g="$(awk '{ print $2 }' "$work/nginx.$name" | median)"
  line "$label, server processor µs/request" "$d" "$g" "$(ratio "$d" "$g")"
done
