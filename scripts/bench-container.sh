#!/usr/bin/env bash
# Container figures: pack time and peak memory (1 MB and 100 MB), and unpack of 100 MB against
# `xz -d` on the same data compressed the same way (raw LZMA2, preset 9, 64 MiB dictionary).
# With --large: pack and unpack of 256 MB against `xz -9 -T2` (size, CPU time, peak memory), and
# of 40 MB of compressed media (distinct PNG, JPEG, OGG and gzip files under /usr/share).
# --baseline BINARY runs the large figures for a second mvpatch too (the code before a change).
# Usage: scripts/bench-container.sh [--large] [--baseline BINARY] [work directory, default /tmp/mv3-bench-container]
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
work=/tmp/mv3-bench-container tool='' large='' baseline=''
bench_args --large --baseline/ work/ -- "$@"
mkdir -p "$work"
bench_mvpatch_tool

# Real-world data: the system's shared libraries, as one stream.
if [ ! -f "$work/data-100M" ]; then
  find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*' -type f -print0 | sort -z |
    xargs -0 cat 2>/dev/null | head -c 100000000 > "$work/data-100M" || true # head closes the pipe early
fi
[ -f "$work/data-1M" ] || head -c 1000000 "$work/data-100M" > "$work/data-1M"

peak() { /usr/bin/time -f "%e s, %M KB peak" "$@" 2>&1 >/dev/null | tail -n 1; }

echo "## pack (mvpatch pack, preset 9)"
for size in 1M 100M; do
  echo "data-$size: $(peak "$tool" pack "$work/data-$size" "$work/data-$size.mvz"),"\
       "$(stat -c %s "$work/data-$size.mvz") bytes packed"
done
echo "## xz, same settings, for comparison"
echo "data-100M: $(peak sh -c "xz --format=raw --lzma2=preset=9,dict=64MiB -c '$work/data-100M' > '$work/data-100M.raw'"),"\
     "$(stat -c %s "$work/data-100M.raw") bytes"

echo "## unpack 100 MB"
echo "mvpatch unpack: $(peak "$tool" unpack "$work/data-100M.mvz" "$work/out-mv")"
echo "xz -d:          $(peak sh -c "xz -d --format=raw --lzma2=dict=64MiB -c '$work/data-100M.raw' > '$work/out-xz'")"
cmp "$work/out-mv" "$work/data-100M"
cmp "$work/out-xz" "$work/data-100M"
hyperfine -w 1 -r 5 -N \
  "$tool unpack $work/data-100M.mvz $work/out-mv" \
  "sh -c 'xz -d --format=raw --lzma2=dict=64MiB -c $work/data-100M.raw > $work/out-xz'"

[ -n "$large" ] || exit 0

if [ ! -f "$work/data-256M" ]; then
  find /usr/lib/x86_64-linux-gnu /usr/lib -maxdepth 2 -name '*.so*' -type f -print0 | sort -z |
    xargs -0 cat 2>/dev/null | head -c 256000000 > "$work/data-256M" || true
fi
if [ ! -f "$work/media-40M" ]; then
  # One copy of each file: duplicates would measure the window, not the media.
  find /usr/share -type f \( -name '*.png' -o -name '*.jpg' -o -name '*.ogg' -o -name '*.gz' \) -size +8k \
    -print0 | sort -z | xargs -0 md5sum | sort -u -k1,1 | sort -k2 | cut -c35- | tr '\n' '\0' |
    xargs -0 cat 2>/dev/null | head -c 40000000 > "$work/media-40M" || true
fi

cpu() { /usr/bin/time -f "%U s user, %e s wall, %M KB peak" "$@" 2>&1 >/dev/null | tail -n 1; }
for data in data-256M media-40M; do
  echo "## $data"
  for binary in "$tool" ${baseline:+"$baseline"}; do
    echo "$binary pack:   $(cpu "$binary" pack "$work/$data" "$work/$data.mvz"), $(stat -c %s "$work/$data.mvz") bytes"
    echo "$binary unpack: $(cpu "$binary" unpack "$work/$data.mvz" "$work/$data.out")"
    cmp "$work/$data.out" "$work/$data"
  done
  echo "xz -9 -T2:      $(cpu sh -c "xz -9 -T2 -c '$work/$data' > '$work/$data.xz'"), $(stat -c %s "$work/$data.xz") bytes"
done
