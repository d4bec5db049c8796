#!/usr/bin/env bash
# Where the CPU time of `mvpatch diff` goes, and what LZMA2 encoder settings would save of it.
# Usage: scripts/bench-diff-lzma.sh [--runs N] [--largest MB] [--work DIR] [MVPATCH_BINARY] [SETTING...]
#
# For each pair of the difference benchmark set (scripts/fetch-diff-bench-set.sh; pairs whose new
# file is above --largest MB, default 10, are left out) the script times `mvpatch diff --method 0`
# (matching alone, no compression) and bsdiff, then compresses the uncompressed payload with `xz`
# as raw LZMA2, which is the same library the engine codes with, once per SETTING. A setting is
# added to the engine's options for difference payloads (level 9, nice=273, no context bits, the
# engine's window); "-" is those options alone, and the default list is a sweep of depth, match
# finder, nice length and mode. CPU is user + system, the least of N runs (default 3), so that a
# busy machine distorts it less; sizes are in bytes and against the first setting.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
runs=3 largest=10 work=/tmp/mv3-bench-set tool=
settings=()
bench_args --runs= --largest= --work/ tool/ settings... -- "$@"
[ ${#settings[@]} -gt 0 ] ||
  settings=(- depth=128 depth=64 depth=1 mf=bt3 mf=hc4 nice=192 nice=64 mode=fast dict=1MiB)
bench_mvpatch_tool
for needed in bsdiff xz /usr/bin/time; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done
scripts/fetch-diff-bench-set.sh "$work" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The least CPU seconds (user + system) of $runs runs of the command; its output goes to $scratch/out.
cpu() {
  local best='' run
  for ((run = 0; run < runs; ++run)); do
    /usr/bin/time -f "%U %S" -o "$scratch/time" "$@" >"$scratch/out"
    best=$(awk -v best="$best" '{c = $1 + $2; if (best == "" || c < best) best = c; printf "%.2f", best}' \
      "$scratch/time")
  done
  echo "$best"
}

header="| pair | payload bytes | matching CPU s | bsdiff CPU s |"
rule="|---|---:|---:|---:|"
for setting in "${settings[@]}"; do
  header+=" $setting: CPU s, bytes |"
  rule+="---:|"
done
echo "$header"
echo "$rule"
while IFS=$'\t' read -r name old new _; do
  [ "$(stat -c %s "$new")" -le $((largest * 1000000)) ] || continue
  matching=$(cpu "$tool" diff "$old" "$new" "$scratch/payload" --method 0 --bare)
  bsdiff_cpu=$(cpu bsdiff "$old" "$new" "$scratch/bs.patch")
  length=$(stat -c %s "$scratch/payload")
  # The engine's window for a payload: an eighth of it, from 64 KiB up to 256 KiB.
  dict=$((length / 8))
  [ "$dict" -ge 65536 ] || dict=65536
  [ "$dict" -le 262144 ] || dict=262144
  row="| $name | $length | $matching | $bsdiff_cpu |"
  first=
  for setting in "${settings[@]}"; do
    options=preset=9,nice=273,lc=0,lp=0,pb=0,dict=$dict
    [ "$setting" = - ] || options+=,$setting
    xz_cpu=$(cpu xz --format=raw "--lzma2=$options" -c "$scratch/payload")
    size=$(stat -c %s "$scratch/out")
    first=${first:-$size}
    row+=" $xz_cpu, $size ($(awk -v a="$size" -v b="$first" 'BEGIN {printf "%+.2f%%", 100 * (a / b - 1)}')) |"
  done
  echo "$row"
done < "$work/pairs.tsv"
