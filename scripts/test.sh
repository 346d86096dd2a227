#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test, in this order:
# the ASan+UBSan build and its tests, the TSan build and its tests, the normal
# build and its tests, and last about a minute of fuzzing with the ASan
# build's libFuzzer program; each stage's tests run beside the next stage's build, which takes only the processor time the
# tests leave idle. Every stage runs even when an earlier one failed; the
# closing lines give each stage's result, and the exit status is non-zero
# when any stage failed.
# VELTRANE_SANITIZERS=0 skips the sanitizer builds, VELTRANE_FUZZ_SECONDS=0
# skips fuzzing (any other value is the time per fuzz target), VELTRANE_JOBS
# sets the parallel build jobs (default: the processors this process may run
# on) and VELTRANE_TEST_JOBS the parallel tests (default: two more). Each
# stage prints the time it spent configuring, building and testing (wall and
# processor seconds) and its ten slowest tests; the figures are also kept in
# build/test-times.txt, and the summary names the tests that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
# `time` (for the figures below) comes with the packages.
installing=$SECONDS
./scripts/install-deps.sh
installing=$((SECONDS - installing))

jobs="${VELTRANE_JOBS:-$(nproc)}"
# Tests also wait (on children, servers, timers): two more than the
# processors keep them busy while one waits.
test_jobs="${VELTRANE_TEST_JOBS:-$((jobs + 2))}"
results=()
failed=0
mkdir -p build
times_file=build/test-times.txt
echo "test.sh on $(nproc) processors, $jobs build jobs, $test_jobs test jobs, at $(git rev-parse --short HEAD 2>/dev/null || echo '?')" \
  >"$times_file"
printf '%-18s %7d s wall\n' "packages:" "$installing" >>"$times_file"

# Runs one stage; its failure is recorded, and the next stage still runs.
stage() {
  local name="$1" started=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  local took="$((SECONDS - started)) s"
  if [ "$status" -eq 0 ]; then
    results+=("passed  $name ($took)")
  else
    results+=("FAILED  $name (status $status, $took)$(failed_tests "$name")")
    failed=1
  fi
}

# The tests a stage's ctest log lists as failed, on one line, so that the
# closing summary names them even where only its last lines are seen.
failed_tests() {
  local log="build/ctest-$1.log"
  [ -f "$log" ] || return 0
  sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p' "$log" |
    head -n 12 | tr '\n' ' ' | sed 's/^\(..*\) $/: \1/'
}

# Runs one step of a stage under /usr/bin/time and files its figures as
# "<stage> <step>: <wall> s wall, <cpu> s processor".
timed() {
  local label="$1" figures status=0
  shift
  figures="$(mktemp)"
  /usr/bin/time -f '%e %U %S' -o "$figures" "$@" || status=$?
  awk -v label="$label" 'END { printf "%-18s %7.0f s wall %7.0f s processor\n", label ":", $1, $2 + $3 }' \
    "$figures" | tee -a "$times_file"
  rm -f "$figures"
  return "$status"
}

# The ten slowest tests of a ctest log, and how many ran.
test_figures() {
  local preset="$1" log="$2"
  sed -n -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$log" | sort -rn | head -n 10 |
    awk -v p="$preset" '{ printf "  %s slowest: %7.2f s  %s\n", p, $1, $2 }' | tee -a "$times_file"
  grep -E 'tests passed|tests failed' "$log" | sed "s/^/  $preset: /" | tee -a "$times_file"
}

# Configures and builds one preset (for fuzz: the fuzz program and only what
# it links).
build_preset() {
  local preset="$1"
  timed "$preset configure" cmake --preset "$preset" >/dev/null || return
  if [ "$preset" = fuzz ]; then
    timed "fuzz build" cmake --build --preset fuzz -j "$jobs" --target fuzzers
  else
    timed "$preset build" cmake --build --preset "$preset" -j "$jobs"
  fi
}

# The next preset's build runs beside a stage's tests in the idle scheduling
# class: it takes only the processor time the tests leave unused (they wait
# on children, servers and timers, about a sixth of it on two processors),
# so the tests meet no more load than alone. Its output goes to
# build/build-<preset>.log, shown when it fails.
declare -A building=()
build_behind() {
  local preset="$1"
  (
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || true
    build_preset "$preset" >"build/build-$preset.log" 2>&1
  ) &
  building[$preset]=$!
}
trap 'for pid in "${building[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

# A preset built: the build started behind the last stage, awaited, or else
# one made now.
built() {
  local preset="$1" status=0
  if [ -n "${building[$preset]:-}" ]; then
    echo "-- awaiting the $preset build started beside the last tests"
    wait "${building[$preset]}" || status=$?
    unset "building[$preset]"
    grep -E '^[a-z]+ (configure|build): ' "build/build-$preset.log" || true
    [ "$status" -eq 0 ] || tail -n 80 "build/build-$preset.log"
    return "$status"
  fi
  build_preset "$preset"
}

# One preset's suite: its build, then its tests with the next build behind them.
suite() {
  local preset="$1" next="$2" log="build/ctest-$1.log" status=0
  rm -f "$log"
  built "$preset" || return
  [ -z "$next" ] || build_behind "$next"
  timed "$preset test" bash -c 'set -o pipefail; ctest --preset "$1" -j "$2" --timeout 300 | tee "$3"' \
    _ "$preset" "$test_jobs" "$log" || status=$?
  test_figures "$preset" "$log"
  return "$status"
}

# About a minute of fuzzing shared by the targets, each from its seed corpus
# (fuzz/run.sh; VELTRANE_FUZZ_SECONDS sets the time per target instead). The
# ASan build's code carries libFuzzer's coverage, so its fuzz program is
# built already; without the sanitizer builds the fuzz preset is built.
fuzz_preset=asan
[ "${VELTRANE_SANITIZERS:-1}" != 0 ] || fuzz_preset=fuzz
fuzzing() {
  [ "$fuzz_preset" = asan ] || built fuzz || return
  timed "fuzz run" env VELTRANE_JOBS="$jobs" VELTRANE_FUZZ_PRESET="$fuzz_preset" ./fuzz/run.sh
}

# The order the builds are made in; each stage's tests run beside the next.
order=()
[ "${VELTRANE_SANITIZERS:-1}" = 0 ] || order+=(asan tsan)
order+=(default)
[ "${VELTRANE_FUZZ_SECONDS:-}" = 0 ] || [ "$fuzz_preset" != fuzz ] || order+=(fuzz)
after() {
  local i
  for i in "${!order[@]}"; do
    [ "${order[$i]}" != "$1" ] || { echo "${order[$((i + 1))]:-}"; return; }
  done
}

if [ "${VELTRANE_SANITIZERS:-1}" != 0 ]; then
  stage asan suite asan "$(after asan)"
  stage tsan suite tsan "$(after tsan)"
else
  results+=("skipped asan, tsan (VELTRANE_SANITIZERS=0)")
fi

stage default suite default "$(after default)"

if [ "${VELTRANE_FUZZ_SECONDS:-}" != 0 ]; then
  stage fuzz fuzzing
else
  results+=("skipped fuzz (VELTRANE_FUZZ_SECONDS=0)")
fi

echo "== times"
cat "$times_file"
echo "== summary"
printf '%s\n' "${results[@]}" | tee -a "$times_file"
exit "$failed"
