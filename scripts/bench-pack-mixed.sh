#!/usr/bin/env bash
# Pack and unpack of mixed game data against `xz -9 -T2`: CPU time, wall time, peak memory, size.
# Usage: scripts/bench-pack-mixed.sh [--megabytes N] [--corpus DIR] [--work DIR] [MVPATCH_BINARY]
#
# The data is the files of two game releases of the corpus (scripts/fetch-game-corpus.sh; by
# default supertuxkart-data 1.4+dfsg-5 and flightgear-data-base 2020.3.19), interleaved by file
# name so that textures, sounds, meshes and text alternate, concatenated and cut to N MB (default
# 256). The corpus is only read. Both tools run one after the other on the same file; the wall
# time is only meaningful on an idle machine, the CPU time (user + system) always is.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
megabytes=256 corpus=/tmp/mv3-game-corpus/releases work=/tmp/mv3-bench-pack tool=
bench_args --megabytes= --corpus/ --work/ tool/ -- "$@"
bench_mvpatch_tool
for needed in xz /usr/bin/time; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done
mkdir -p "$work"
data=$work/mixed-${megabytes}M
if [ ! -f "$data" ]; then
  (cd "$corpus" && find supertuxkart-data_1.4+dfsg-5 'flightgear-data-base_1:2020.3.19+dfsg-1' -type f \
    -printf '%f\t%p\n' | LC_ALL=C sort | cut -f2 | tr '\n' '\0' | xargs -0 cat) |
    head -c $((megabytes * 1000000)) > "$data" || true # head closes the pipe early
fi
[ "$(stat -c %s "$data")" -eq $((megabytes * 1000000)) ] || { echo "corpus too small for $megabytes MB" >&2; exit 1; }

# One run under /usr/bin/time: "CPU s (user + system), wall s, peak MiB".
timed() {
  /usr/bin/time -f "%U %S %e %M" -o "$work/time" "$@" >/dev/null
  awk '{printf "%.1f, %.1f, %.0f", $1 + $2, $3, $4 / 1024}' "$work/time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }

load=$(cut -d' ' -f1-3 /proc/loadavg)
mv_pack=$(timed "$tool" pack "$data" "$work/packed.mvz")
mv_unpack=$(timed "$tool" unpack "$work/packed.mvz" "$work/out-mv")
cmp "$work/out-mv" "$data"
# shellcheck disable=SC2016 # expanded by the inner shell
xz_pack=$(timed sh -c 'xz -9 -T2 -c "$1" > "$2"' xz "$data" "$work/packed.xz")
# shellcheck disable=SC2016
xz_unpack=$(timed sh -c 'xz -d -T2 -c "$1" > "$2"' xz "$work/packed.xz" "$work/out-xz")
cmp "$work/out-xz" "$data"
mv_size=$(stat -c %s "$work/packed.mvz")
xz_size=$(stat -c %s "$work/packed.xz")
rm -f "$work/out-mv" "$work/out-xz"

echo "load average before the runs: $load"
echo "| ${megabytes} MB mixed game data | pack: CPU s, wall s, MiB | unpack: CPU s, wall s, MiB | output bytes |"
echo "|---|---:|---:|---:|"
echo "| \`mvpatch pack\` | $mv_pack | $mv_unpack | $mv_size ($(ratio "$mv_size" "$xz_size")x xz) |"
echo "| \`xz -9 -T2\` | $xz_pack | $xz_unpack | $xz_size |"
