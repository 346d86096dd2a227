#!/usr/bin/env bash
# A mode change of the managed display on a private Xorg (dummy driver): from
# a "TABLET_DISPLAY_MODE W H 1" line the fake sender writes, through the
# application and Ostrevel, to the CRTC change an X client sees, alternating
# 2560x1600 and 1600x2560; beside `xrandr --output DUMMYn --mode ...` on
# another spare output (the same CVT modes added beforehand), timed the same
# way in the same run. Prints p50 and p95 of both and the ratio (target <= 1.3).
#   bench/virtual_display_mode.sh [changes, default 40]
set -euo pipefail
cd "$(dirname "$0")/.."
changes="${1:-40}"

cmake --preset default >/dev/null
cmake --build --preset default --target bench_virtual_display_mode >/dev/null
program="$PWD/build/default/bench/bench_virtual_display_mode"
# shellcheck source=../tools/xorg/private-xorg.sh
source tools/xorg/private-xorg.sh

work="$(mktemp -d)"
pulse=""
cleanup() {
  if [ -n "$pulse" ]; then kill "$pulse" 2>/dev/null || true; wait "$pulse" 2>/dev/null || true; fi
  private_xorg_stop
  rm -rf "$work"
}
trap cleanup EXIT
private_xorg_start "$work"

# What the application takes for granted recording and input (its
# permission checks): a sound server that answers and a writable uinput.
mkdir -p "$work/pulse-home" "$work/pulse-config" "$work/pulse-run" "$work/root/dev"
chmod 700 "$work/pulse-run"
: >"$work/root/dev/uinput"
cat >"$work/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/native auth-anonymous=1
load-module module-null-sink sink_name=speakers
PA
env -i PATH=/usr/bin:/bin HOME="$work/pulse-home" XDG_CONFIG_HOME="$work/pulse-config" \
  XDG_RUNTIME_DIR="$work/pulse-run" \
  pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
  --high-priority=no --disable-shm=yes -F "$work/default.pa" >"$work/pulse.log" 2>&1 </dev/null &
pulse=$!
export PULSE_SERVER="unix:$work/native" PULSE_COOKIE="$work/cookie"
head -c 256 /dev/zero >"$PULSE_COOKIE"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done

# The application's folders, its resources with the fake sender, and the
# sender's script: relay every line of the FIFO.
mkdir -p "$work/config" "$work/data" "$work/runtime" "$work/resources" "$work/sender"
chmod 700 "$work/runtime"
for table in build/default/app/resources/*.lproj; do ln -s "$PWD/$table" "$work/resources/"; done
ln -s "$PWD/tools/fake-sender/fake-sender.py" "$work/resources/VeltraneSender"
ln -s "$PWD/build/default/helpers/ostrevel/Ostrevel" "$work/resources/Ostrevel"
printf '1: Main\n2: Tablet\n' >"$work/sender/displays"
printf 'relay modes\n' >"$work/sender/script"
mkfifo "$work/sender/modes"

# The peer's spare output: the last DUMMY output, as Ostrevel takes the first.
output="$(xrandr | awk '$1 ~ /^DUMMY/ && $1 != "DUMMY0" { last = $1 } END { print last }')"
xrandr --newmode bench-2560x1600 348.5 2560 2760 3032 3504 1600 1603 1609 1658 -hsync +vsync
xrandr --newmode bench-1600x2560 353.5 1600 1736 1912 2224 2560 2563 2573 2651 -hsync +vsync
xrandr --addmode "$output" bench-2560x1600
xrandr --addmode "$output" bench-1600x2560

env QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus GSETTINGS_BACKEND=memory \
  LANG=C.UTF-8 XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" \
  VELTRANE_FAKE_ADAPTERS=1 VELTRANE_DECK_LOOPBACK_ONLY=1 \
  VELTRANE_RESOURCES="$work/resources" VELTRANE_SYSTEM_ROOT="$work/root" FAKE_SENDER_DIR="$work/sender" \
  "$program" "$work/sender/modes" "$output" "$changes"
