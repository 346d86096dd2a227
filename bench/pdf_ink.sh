#!/usr/bin/env bash
# PDF ink beside the tools of Debian 12 on the same 100-page document with
# 10,000 ink strokes (100 a page, 24 points each):
#   save:   ours (bench_pdf_ink save: the strokes written as /Ink annotations
#           with appearance streams, temporary file, fsync and rename), best of
#           RUNS, as a whole program and within one process, beside
#           `qpdf inked.pdf out.pdf`, a plain rewrite of the saved file (best
#           of RUNS, the whole program). Goal <= 1.5x.
#   render: the first page at 144 dpi to PNG, best of RUNS: the peers
#           `mutool draw` (mupdf-tools) and `pdftoppm` (poppler-utils) as whole
#           programs, and `mutool draw` writing nothing; ours (bench_pdf_ink
#           render: opening as the ink view does, i.e. qpdf reads the first
#           page's ink, QtPdf draws a one-page copy, we draw the ink) both as a whole program, Qt's start included, and from
#           opening the file to the drawn page, as in the running application
#           (the window and the surface it draws on made before the clock).
#           Goal <= 1.2x the faster peer.
# Installs mupdf-tools when it is missing.
#   bench/pdf_ink.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }
for tool in qpdf pdftoppm; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (see scripts/debian-packages.txt)" >&2; exit 2; }
done
if ! command -v mutool >/dev/null; then
  echo "installing mupdf-tools from the Debian archive" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mupdf-tools >&2
fi

cmake --preset default >/dev/null
cmake --build --preset default -j"${VELTRANE_JOBS:-4}" --target bench_pdf_ink >/dev/null
bench="$PWD/build/default/bench/bench_pdf_ink"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bench" make "$work/base.pdf"
ours_save=$("$bench" save "$work/base.pdf" "$work/inked.pdf" "$runs" | awk '/^save_ms/ { print $2 }')
qpdf --check "$work/inked.pdf" >/dev/null || { echo "the saved file fails qpdf --check" >&2; exit 1; }

# Best wall time of RUNS runs of a command, in ms.
best_ms() {
  local best="" start end ms
  for _ in $(seq 1 "$runs"); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
peer_save=$(best_ms qpdf "$work/inked.pdf" "$work/rewritten.pdf")
# Ours as a whole program too (a fresh process each time, like the peer's):
# reading the base and making the strokes is a small part of it.
ours_save_program=$(best_ms "$bench" save "$work/base.pdf" "$work/inked-again.pdf" 1)
ours_render=$(best_ms "$bench" render "$work/inked.pdf" "$work/ours.png")
ours_open_render=""
for _ in $(seq 1 "$runs"); do
  ms=$("$bench" render "$work/inked.pdf" "$work/ours.png" 2>/dev/null | awk '/^render_ms/ { print $2 }')
  if [ -z "$ours_open_render" ] || awk -v a="$ms" -v b="$ours_open_render" 'BEGIN { exit !(a < b) }'; then
    ours_open_render=$ms
  fi
done
mutool_render=$(best_ms mutool draw -r 144 -o "$work/mutool.png" "$work/inked.pdf" 1)
# Without an output mutool draws the page and writes nothing: like ours
# from opening to the drawn page, no image is encoded (its process start
# stays in, a few ms).
mutool_draw_only=$(best_ms mutool draw -r 144 "$work/inked.pdf" 1)
poppler_render=$(best_ms pdftoppm -r 144 -f 1 -l 1 -png "$work/inked.pdf" "$work/poppler")

size=$(stat -c %s "$work/inked.pdf")
awk -v ours="$ours_save" -v program="$ours_save_program" -v peer="$peer_save" -v size="$size" \
    -v render="$ours_render" -v inprocess="$ours_open_render" \
    -v mutool="$mutool_render" -v poppler="$poppler_render" -v drawonly="$mutool_draw_only" 'BEGIN {
  printf "document: 100 pages, 10000 strokes, %.1f MB saved\n", size / 1048576
  printf "save:   qpdf rewrite %d ms (whole program)\n", peer
  printf "save:   ours %d ms as a whole program, ratio ours/qpdf %.2f (goal <= 1.5)\n", program, program / peer
  printf "save:   ours %.1f ms in a running process (best of the runs), ratio ours/qpdf %.2f\n", ours, ours / peer
  faster = mutool < poppler ? mutool : poppler
  printf "render: mutool draw %d ms, pdftoppm %d ms (whole programs)\n", mutool, poppler
  printf "render: ours %.1f ms from opening to the drawn page, ratio ours/faster %.2f (goal <= 1.2)\n", inprocess, inprocess / faster
  printf "render: mutool draw without writing the PNG %d ms, ratio ours/that %.2f\n", drawonly, inprocess / drawonly
  printf "render: ours %d ms as a whole program (Qt start included), ratio ours/faster %.2f\n", render, render / faster
}'
