#!/usr/bin/env bash
# Builds the libFuzzer program and runs each fuzz target from its seed corpus.
#
#   fuzz/run.sh [seconds] [target]
#
# seconds: time per target. Without it, VELTRANE_FUZZ_SECONDS per target, or
#   else VELTRANE_FUZZ_BUDGET (default 60) seconds of wall time shared by the
#   targets run, VELTRANE_JOBS (default: the processors) of them at a time.
# target: one target, with or without the "fuzz_" prefix; all without it.
# VELTRANE_FUZZ_PRESET: the build whose program runs: 'fuzz' (the default;
#   optimised, without Qt) or 'asan' (the test build, as CI uses it).
#
# Each target works in build/<preset>/fuzz/corpus/<name>, which starts from a
# copy of fuzz/corpus/<name> and keeps what earlier runs found;
# fuzz/dict/<name>.dict is used when present. The repository is never
# written. A failure prints the log and the reproducer (replay it with the
# printed command) and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${VELTRANE_FUZZ_SECONDS:-}}"
only="${2:-}"
only="${only#fuzz_}"
preset="${VELTRANE_FUZZ_PRESET:-fuzz}"
case "$preset" in
  fuzz | asan) ;;
  *) echo "VELTRANE_FUZZ_PRESET must be 'fuzz' or 'asan'" >&2; exit 2 ;;
esac

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${VELTRANE_JOBS:-$(nproc)}" --target veltrane_fuzz
program="build/$preset/fuzz/veltrane_fuzz"
built=" $("$program" --targets) "

# Targets over Qt's decoders are not in the fuzz preset's program (it builds
# no Qt); their seeds are replayed in the test builds (fuzz_<name>_seeds).
needs_qt=(image_import)
names=()
for source in fuzz/corpus/*/; do
  name="$(basename "$source")"
  [ -z "$only" ] || [ "$name" = "$only" ] || continue
  if [[ "$built" != *" fuzz_$name "* ]]; then
    if [[ " ${needs_qt[*]} " == *" $name "* ]]; then
      [ -z "$only" ] || { echo "fuzz_$name needs Qt: not in the $preset preset's program" >&2; exit 2; }
      continue
    fi
    echo "fuzz/corpus/$name has no target fuzz_$name" >&2
    exit 2
  fi
  names+=("$name")
done
[ "${#names[@]}" -gt 0 ] || { echo "no fuzz target named '$only'" >&2; exit 2; }
for target in $built; do
  [ -d "fuzz/corpus/${target#fuzz_}" ] || { echo "$target has no seed corpus in fuzz/corpus/${target#fuzz_}" >&2; exit 2; }
done

# A failure's report names its functions: the symbolizer the packages bring,
# as the sanitizer presets name it.
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
if [ -x "$symbolizer" ]; then
  export ASAN_OPTIONS="external_symbolizer_path=$symbolizer${ASAN_OPTIONS:+ $ASAN_OPTIONS}"
  export UBSAN_OPTIONS="external_symbolizer_path=$symbolizer${UBSAN_OPTIONS:+ $UBSAN_OPTIONS}"
fi

jobs="${VELTRANE_JOBS:-$(nproc)}"
if [ -z "$seconds" ]; then
  # The budget is wall time: the targets run `jobs` at a time, and each also
  # takes about a second to start and stop beyond its own time.
  budget="${VELTRANE_FUZZ_BUDGET:-60}"
  seconds=$(( (budget * jobs - ${#names[@]}) / ${#names[@]} ))
  [ "$seconds" -ge 1 ] || seconds=1
fi

out="build/$preset/fuzz/runs"
mkdir -p "$out"

# One target's run; its summary line, or its failure, is left in $out.
fuzz_one() {
  local name="$1"
  local corpus="build/$preset/fuzz/corpus/$name"
  local artifacts="$out/$name-artifacts" log="$out/$name.log"
  rm -f "$out/$name.summary" "$out/$name.failed"
  mkdir -p "$corpus" "$artifacts"
  for seed in "fuzz/corpus/$name"/*; do
    [ -e "$corpus/$(basename "$seed")" ] || cp "$seed" "$corpus/"
  done
  local options=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ ! -f "fuzz/dict/$name.dict" ] || options+=(-dict="fuzz/dict/$name.dict")
  if ! "$program" --target="fuzz_$name" "${options[@]}" "$corpus" >"$log" 2>&1; then
    touch "$out/$name.failed"
    return 1
  fi
  local runs coverage
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  coverage="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/cov \1, features \2, corpus \3/')"
  printf 'fuzz_%-18s %4ss %10s runs  %s\n' "$name" "$seconds" "${runs:-?}" "${coverage:-?}" >"$out/$name.summary"
}

running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait || true

status=0
for name in "${names[@]}"; do
  if [ -f "$out/$name.failed" ]; then
    log="$out/$name.log"
    tail -n 80 "$log"
    reproducer="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)"
    echo "FAILED fuzz_$name; log: $log"
    [ -z "$reproducer" ] || echo "reproducer: $reproducer (replay: $program --target=fuzz_$name $reproducer)"
    status=1
  else
    cat "$out/$name.summary"
  fi
done
exit "$status"
