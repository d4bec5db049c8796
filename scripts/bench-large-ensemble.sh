#!/usr/bin/env bash
# CPU and peak memory of a cold "mv3-release build" whose one client file, data/rand.pak, is patched
# against its previous version: SIZE MB of random bytes (packed as stored chunks), and the same with
# 1 MiB of random bytes inserted at a third and 17 bytes overwritten every 100,000,000 bytes. Old
# files above 1 GiB take the sampled index and the plain ensemble form. --old and --new take a
# given pair instead (hard links into WORK, so they stay on its file system untouched; the builder
# only reads its inputs).
# Reports /usr/bin/time's peak RSS (which counts the pages of the mapped pair) and the peak of the
# builder's anonymous memory (RssAnon, sampled every half second), then the patch's size. The
# build's own check applies every patch. WORK is deleted at the end unless --keep is given.
# Usage: scripts/bench-large-ensemble.sh [--build DIR] [--size MB | --old FILE --new FILE] [--work DIR] [--keep]
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
build=$bench_root/build size=1200 work=/tmp/mv3-bench-large-ensemble keep='' old='' new=''
bench_args --build/ --size= --old/ --new/ --work/ --keep -- "$@"
[ -z "$old$new" ] || { [ -n "$old" ] && [ -n "$new" ]; } || bench_usage
tool=$build/tools/mv3-release/mv3-release
[ -x "$tool" ] || { echo "missing $tool: build the mv3-release target" >&2; exit 1; }
echo "measured: $(git -C "$bench_root" rev-parse --short HEAD), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

rm -rf "$work"
mkdir -p "$work/old/data" "$work/new/data" "$work/updater"
if [ -n "$old" ]; then
  ln "$old" "$work/old/data/rand.pak"
  ln "$new" "$work/new/data/rand.pak"
else
  bytes=$((size * 1000000)) at=$((size * 1000000 / 3))
  head -c "$bytes" /dev/urandom >"$work/old/data/rand.pak"
  {
    head -c "$at" "$work/old/data/rand.pak"
    head -c 1048576 /dev/urandom
    tail -c +$((at + 1)) "$work/old/data/rand.pak"
  } >"$work/new/data/rand.pak"
  for k in $(seq 1 $((size / 100 - 1))); do
    printf 'changed %8d ' "$k" |
      dd of="$work/new/data/rand.pak" bs=1 seek=$((k * 100000000 + 12345)) conv=notrunc status=none
  done
fi
cp "$tool" "$work/updater/update"
"$tool" keygen --out "$work/keys" >/dev/null

timing='%e s wall, %U s user, %S s system, %M KiB peak RSS'
/usr/bin/time -o "$work/time" -f "$timing" "$tool" build --version 2 --client "$work/new" --updater "$work/updater" \
  --previous "$work/old:$work/updater" --key "$work/keys/publisher.key" --cache "$work/cache" --out "$work/out" \
  --quiet >"$work/summary" 2>&1 &
timer=$!
peak=$(bench_anon_peak "$timer")
wait "$timer" || { cat "$work/summary" >&2; exit 1; }
echo "build: $(cat "$work/time"), $peak MiB anonymous peak"
echo "served files:"
(cd "$work/out" && find . -type f -printf '  %s %P\n' | LC_ALL=C sort -k2)
[ -n "$keep" ] || rm -rf "$work"
