#!/usr/bin/env bash
# The desktop application's Control Deck on a private Xvfb and session bus:
# the time from a curl pairing request to the approval alert mapped, and from
# the application's launch to /api/health answering, beside Debian's
# `zenity --question` from exec to its window mapped on the same display in
# the same run. Windows are seen mapping through `xev -root` (the same
# instrument for both); AT-SPI confirms each alert is the approval one and
# denies it. Prints the medians and the ratio of the alert's time to
# zenity's (goal <= 1.0). Installs zenity when missing.
#   bench/panel_pairing.sh [rounds, default 7]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-7}"

if [ -z "${VELTRANE_PANEL_BENCH_INSIDE:-}" ]; then
  command -v zenity >/dev/null || apt-get install -y -qq --no-install-recommends zenity </dev/null >/dev/null
  cmake --preset default >/dev/null
  cmake --build --preset default --target veltrane >/dev/null
  export VELTRANE_PANEL_BENCH_INSIDE=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" LANG=C.UTF-8
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 VELTRANE_FAKE_ADAPTERS=1 VELTRANE_DECK_LOOPBACK_ONLY=1
port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
export VELTRANE_DECK_PORT="$port"
app=build/default/app/veltrane
atspi=(/usr/bin/python3 tests/app/veltrane/atspi_window.py)

/usr/libexec/at-spi-bus-launcher &
pids+=($!)
coproc XEV { exec stdbuf -oL xev -root -event substructure; }
pids+=("$XEV_PID")

now_us() { echo "${EPOCHREALTIME/./}"; }
ms() { local us=$(($2 - $1)); printf '%d.%03d\n' $((us / 1000)) $((us % 1000)); }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Forgets the maps seen so far.
drain() { local line; while read -r -t 0.2 line <&"${XEV[0]}"; do :; done; }
# The time the next top-level window maps.
mapped() {
  local line
  while read -r -t 60 line <&"${XEV[0]}"; do
    case "$line" in MapNotify*) now_us; return 0 ;; esac
  done
  echo "no window mapped" >&2
  return 1
}
# Polls the AT-SPI tree until `pattern` matches a showing accessible's line.
shown() {
  local pattern="$1" tree
  for _ in $(seq 300); do
    tree="$("${atspi[@]}" dump 2>/dev/null || true)"
    if grep -E "$pattern" <<<"$tree" | grep -q '"showing": true'; then
      grep -E "$pattern" <<<"$tree" | grep -m1 '"showing": true'
      return 0
    fi
    sleep 0.1
  done
  echo "not shown: $pattern" >&2
  return 1
}

for round in $(seq "$rounds"); do
  # Launch to health.
  start=$(now_us)
  "$app" >"$work/app.out" 2>"$work/app.err" &
  program=$!
  pids+=("$program")
  until curl -sf --max-time 1 "http://127.0.0.1:$port/api/health" >/dev/null; do
    kill -0 "$program" 2>/dev/null || { cat "$work/app.err" >&2; exit 1; }
  done
  ms "$start" "$(now_us)" >>"$work/launch.ms"
  code_line="$(shown '"name": "[0-9]{3} [0-9]{3}"')"
  code="$(sed -E 's/.*"name": "([0-9]{3}) ([0-9]{3})".*/\1\2/' <<<"$code_line")"
  drain

  # Pairing request to the alert.
  start=$(now_us)
  curl -sf --max-time 10 -X POST "http://127.0.0.1:$port/api/pairing/request" \
    -d "{\"code\":\"$code\",\"deviceName\":\"Bench Tablet $round\"}" >/dev/null
  end=$(mapped)
  ms "$start" "$end" >>"$work/alert.ms"
  shown '"name": "Allow this device to control your Mac\?"' >/dev/null
  shown "\"name\": \"Bench Tablet $round\"" >/dev/null
  "${atspi[@]}" press Deny
  kill -TERM "$program"
  wait "$program" || { echo "the application did not exit with 0" >&2; exit 1; }
  drain

  # zenity's question, exec to mapped.
  start=$(now_us)
  zenity --question --title Veltrane --text "Allow this device to control your Mac?" 2>/dev/null &
  peer=$!
  end=$(mapped)
  ms "$start" "$end" >>"$work/zenity.ms"
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  drain
done

alert=$(median "$work/alert.ms")
zenity=$(median "$work/zenity.ms")
launch=$(median "$work/launch.ms")
echo "rounds: $rounds (medians, ms)"
echo "launch to /api/health answering: $launch"
echo "pairing request to approval alert mapped: $alert; zenity --question exec to window mapped: $zenity"
awk -v a="$alert" -v z="$zenity" 'BEGIN { printf "alert/zenity ratio: %.2f (goal <= 1.0)\n", a / z }'
