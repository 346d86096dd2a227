#!/usr/bin/env bash
# The session check of every authenticated request with 1 and 20,000 live
# sessions, in one run (medians of 5). The last line holds the ratios (goal:
# within noise of 1).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target bench_session_lookup >/dev/null
build/default/bench/bench_session_lookup "$@"
