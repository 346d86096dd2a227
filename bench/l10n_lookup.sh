#!/usr/bin/env bash
# L's lookups against glibc gettext() of the same texts, in the same run: every
# key of the shipped tables, in English and in Simplified Chinese, L reading
# the language setting at each call. The last line holds the ratio (goal >= 1.0
# in both languages). Installs Debian's gettext (msgfmt) when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v msgfmt >/dev/null; then
  apt-get install -y gettext >/dev/null
fi
cmake --preset default >/dev/null
cmake --build --preset default --target bench_l10n_lookup >/dev/null

work="$(mktemp -d "$PWD/build/l10n-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
program=build/default/bench/bench_l10n_lookup
resources=build/default/app/resources
for pair in en:en zh_CN:zh-Hans; do
  locale="${pair%%:*}" table="${pair##*:}"
  mkdir -p "$work/locale/$locale/LC_MESSAGES"
  "$program" --po "$resources/$table.lproj/Localizable.strings" >"$work/$locale.po"
  msgfmt -o "$work/locale/$locale/LC_MESSAGES/veltrane.mo" "$work/$locale.po"
done

mkdir -p "$work/config"
results=""
for language in en zh-Hans; do
  out=$(XDG_CONFIG_HOME="$work/config" VELTRANE_RESOURCES="$resources" "$program" "$language" "$work/locale")
  echo "$out"
  results+="$out"$'\n'
done

summary=$(echo "$results" | awk '
  / L: / { ours[$1] = $3 }
  / gettext: / { peer[$1] = $3 }
  END {
    line = "l10n lookup calls/s:"
    for (l in ours) line = line sprintf(" %s L %.0f, gettext %.0f, ratio %.2f;", l, ours[l], peer[l], ours[l] / peer[l])
    print line " (goal >= 1.0)"
  }')
echo "$summary"
