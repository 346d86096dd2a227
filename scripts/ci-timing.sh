#!/usr/bin/env bash
# Times the README's test command the way CI meets it: in a fresh clone of the
# committed tree, on chosen processors, with or without a compiler cache.
#
#   scripts/ci-timing.sh [--cpus LIST] [--cold] [--keep] [COMMIT]
#
# --cpus LIST  the processors it may use, as taskset takes them (e.g. 0,1);
#              default: all
# --cold       no compiler cache (CCACHE_DISABLE=1), as on a new machine
# --keep       keep the clone (its path is printed) instead of removing it
# COMMIT       what to clone (default HEAD)
#
# Prints test.sh's own figures per stage (configure, build and test, wall and
# processor seconds, the slowest tests, how many ran) and the total; exits
# with test.sh's status. Needs taskset (util-linux) and time.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cpus=""
cold=0
keep=0
commit=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --cold) cold=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) commit="$1"; shift ;;
  esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/veltrane-ci.XXXXXX")"
[ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
git clone -q --no-local "$repo" "$work/clone"
git -C "$work/clone" checkout -q --detach "$(git -C "$repo" rev-parse "$commit")"

run=(./scripts/test.sh)
[ -z "$cpus" ] || run=(taskset -c "$cpus" "${run[@]}")
environment=(CI=true)
[ "$cold" -eq 0 ] || environment+=(CCACHE_DISABLE=1)

echo "ci-timing: $(git -C "$work/clone" rev-parse --short HEAD) on processors ${cpus:-all}" \
  "($(taskset -c "${cpus:-0-$(($(nproc --all) - 1))}" nproc)), compiler cache $([ "$cold" -eq 1 ] && echo off || echo on)," \
  "in $work/clone"
started=$SECONDS
status=0
(cd "$work/clone" && env "${environment[@]}" "${run[@]}" </dev/null >"$work/test.log" 2>&1) || status=$?
took=$((SECONDS - started))

echo "== figures"
cat "$work/clone/build/test-times.txt" 2>/dev/null || tail -n 40 "$work/test.log"
[ "$status" -eq 0 ] || tail -n 60 "$work/test.log"
printf 'total: %d s (%d min %d s), test.sh status %d\n' "$took" $((took / 60)) $((took % 60)) "$status"
[ "$keep" -eq 0 ] || echo "kept: $work (log: $work/test.log)"
exit "$status"
