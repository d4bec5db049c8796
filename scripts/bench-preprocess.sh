#!/usr/bin/env bash
# Container sizes of executables: disassembled form (pack --preprocess) against plain LZMA2
# (pack) and against `xz -9e`, with pack and unpack times and peak memory.
# Usage: scripts/bench-preprocess.sh [FILE...] (default: libcrypto, libpython, one 10 MB+ program)
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
files=() tool=
bench_args files.../ -- "$@"
work=${WORK:-/tmp/mv3-bench-preprocess}
mkdir -p "$work"
bench_mvpatch_tool

if [ "${#files[@]}" -eq 0 ]; then
  files=(/usr/lib/x86_64-linux-gnu/libcrypto.so.3 /usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0
    /usr/lib/gcc/x86_64-linux-gnu/12/lto1)
fi

peak() { /usr/bin/time -f "%e s %M KB" "$@" 2>&1 >/dev/null | tail -n 1; }

echo "| file | size | pack (directive 1) | pack --preprocess | xz -9e | pack --preprocess time, peak | unpack time, peak |"
echo "|---|---|---|---|---|---|---|"
for file in "${files[@]}"; do
  name=$(basename "$file")
  "$tool" pack "$file" "$work/$name.d1"
  timing=$(peak "$tool" pack --preprocess "$file" "$work/$name.d2")
  unpacking=$(peak "$tool" unpack "$work/$name.d2" "$work/$name.out")
  cmp "$work/$name.out" "$file"
  xz -9e -c "$file" > "$work/$name.xz"
  echo "| $name | $(stat -c %s "$file") | $(stat -c %s "$work/$name.d1") | $(stat -c %s "$work/$name.d2") |"\
       "$(stat -c %s "$work/$name.xz") | $timing | $unpacking |"
done
