#!/usr/bin/env bash
# Container pack and unpack against input size: prefixes of one file (a stored game archive
# shows both the coded and the stored path), each packed, unpacked and compared, with wall time,
# CPU time (user + system) and peak memory of both, as one table row per size.
# Usage: scripts/bench-pack-growth.sh [--tool MVPATCH] [--work DIR] INPUT [SIZE_MB...]
# Default sizes: 256 1024 3072 (a size beyond the input is cut to the input's length).
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
tool='' work=/tmp/mv3-bench-pack-growth input='' sizes=()
bench_args --tool/ --work/ input/! sizes... -- "$@"
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024 3072)
bench_mvpatch_tool
mkdir -p "$work"

# Runs a command under /usr/bin/time: "wall s, CPU s, peak MiB".
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null
  awk '{ printf "%.1f s, %.1f s, %d MiB", $1, $2 + $3, $4 / 1024 }' "$work/time"
}

length=$(stat -c %s "$input")
echo "| input | pack: wall, CPU, peak | packed bytes | unpack: wall, CPU, peak |"
echo "|---|---|---:|---|"
for mb in "${sizes[@]}"; do
  bytes=$((mb * 1048576))
  [ "$bytes" -le "$length" ] || bytes=$length
  head -c "$bytes" "$input" >"$work/in"
  sync
  packed=$(measure "$tool" pack "$work/in" "$work/in.mvz")
  unpacked=$(measure "$tool" unpack "$work/in.mvz" "$work/out")
  cmp "$work/in" "$work/out"
  echo "| $bytes | $packed | $(stat -c %s "$work/in.mvz") | $unpacked |"
  rm -f "$work/in" "$work/in.mvz" "$work/out"
done
