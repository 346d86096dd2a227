#!/usr/bin/env bash
# Runs the built test suites while every processor is kept busy, to find
# tests that only pass on a quiet machine.
#
#   scripts/stress-check.sh [--rounds N] [PRESET...]
#
# PRESET: asan, tsan or default (default: all three, each already built, e.g.
# by scripts/test.sh). Each round runs every preset's suite under
# `stress-ng --cpu N`, N being the processors this process may use (run it
# under taskset to choose them), with the test jobs test.sh uses. Prints one
# line per suite and round, and the failed tests; installs stress-ng when it
# is missing. Exits non-zero when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
presets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) presets+=("$1"); shift ;;
  esac
done
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan default)
for preset in "${presets[@]}"; do
  [ -f "build/$preset/CTestTestfile.cmake" ] || { echo "build/$preset is not built (scripts/test.sh builds it)" >&2; exit 2; }
done
if ! command -v stress-ng >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stress-ng </dev/null
fi

cpus="$(nproc)"
jobs="${VELTRANE_TEST_JOBS:-$((cpus + 2))}"
stress-ng --cpu "$cpus" --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT

failed=0
mkdir -p build
for round in $(seq 1 "$rounds"); do
  for preset in "${presets[@]}"; do
    log="build/stress-$preset-$round.log"
    started=$SECONDS
    status=0
    ctest --preset "$preset" -j "$jobs" --timeout 300 >"$log" 2>&1 || status=$?
    summary="$(grep -E 'tests passed|tests failed' "$log" || echo 'no summary')"
    echo "round $round $preset: $summary ($((SECONDS - started)) s, stress-ng --cpu $cpus, $jobs jobs)"
    if [ "$status" -ne 0 ]; then
      failed=1
      sed -n '/The following tests FAILED/,$p' "$log"
    fi
  done
done
exit "$failed"
