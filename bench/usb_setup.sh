#!/usr/bin/env bash
# The complete USB setup against tools/fake-adb with every call taking 20 ms,
# beside a bash script issuing the same ten adb calls in sequence (the floor),
# in the same run, one round of each in turn. Each round starts from the same state
# (a tablet with only the verification package installed, so two package
# queries). Prints both medians and the ratio (goal <= 1.1).
#
#   bench/usb_setup.sh [ROUNDS]    (default 20 of each)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-20}"

cmake --preset default >/dev/null
cmake --build --preset default --target bench_usb_setup >/dev/null

work="$(mktemp -d "$PWD/build/usb-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
adb="$PWD/tools/fake-adb/fake-adb"
cat >"$work/template.json" <<'JSON'
{"devices": [["S", "device"]], "installed": {"S": ["com.marlowfen.app.verification"]}, "delay": 0.02}
JSON
export FAKE_ADB_STATE="$work/state.json" VELTRANE_INFO_FILE="$work/Info.json"
echo '{}' >"$VELTRANE_INFO_FILE"

floor_rounds() {
  local start end
  for _ in $(seq "$1"); do
    cp "$work/template.json" "$FAKE_ADB_STATE"
    start=$EPOCHREALTIME
    "$adb" devices >/dev/null
    "$adb" -s S reverse --list >/dev/null
    "$adb" -s S reverse tcp:5901 tcp:5901 >/dev/null
    "$adb" -s S reverse tcp:5902 tcp:5902 >/dev/null
    "$adb" -s S reverse tcp:8742 tcp:8742 >/dev/null
    "$adb" -s S reverse --list >/dev/null
    "$adb" -s S shell pm path com.marlowfen.app >/dev/null || true
    "$adb" -s S shell pm path com.marlowfen.app.verification >/dev/null
    "$adb" -s S shell am start --activity-clear-top --activity-single-top \
      -n com.marlowfen.app.verification/com.example.quillmarsh.ConnectActivity \
      --es veltraneHost 127.0.0.1 --ei veltranePort 8742 >/dev/null
    "$adb" -s S shell pidof com.marlowfen.app.verification >/dev/null
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "round %.1f ms\n", (e - s) * 1000 }'
  done
}

: >"$work/floor" ; : >"$work/ours"
for _ in $(seq "$rounds"); do
  floor_rounds 1 >>"$work/floor"
  build/default/bench/bench_usb_setup "$adb" "$work/template.json" "$FAKE_ADB_STATE" 1 | grep '^round' >>"$work/ours"
done
median() { awk '{ print $2 }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
floor=$(median "$work/floor")
ours=$(median "$work/ours")
awk -v o="$ours" -v f="$floor" -v n="$(wc -l <"$work/ours")" 'BEGIN {
  printf "usb setup, ten adb calls of 20 ms each (median of %d rounds): setup %.1f ms, bash floor %.1f ms, ratio %.3f (goal <= 1.1)\n", n, o, f, o / f }'
