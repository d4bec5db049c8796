#!/usr/bin/env bash
# Bytes a player downloads to go from one release to the next: mv3-release (ensemble patches and
# containers) against zstd --patch-from and bsdiff per file. Files that did not change cost
# nothing; new files cost their compressed size (bsdiff: a patch from an empty file).
# Usage: scripts/bench-release-pair.sh BUILD_DIR OLD_DIR NEW_DIR WORK_DIR
set -eu
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
build='' old='' new='' work=''
bench_args build/! old/! new/! work/! -- "$@"
tool="$build/tools/mv3-release/mv3-release"

rm -rf "$work"
mkdir -p "$work/out" "$work/updater" "$work/tmp"
cp "$tool" "$work/updater/update"
"$tool" keygen --out "$work/keys" > /dev/null
"$tool" build --version 1 --client "$old" --updater "$work/updater" --key "$work/keys/publisher.key" \
    --out "$work/out" > /dev/null
"$tool" build --version 2 --client "$new" --updater "$work/updater" --previous "$old:$work/updater" \
    --key "$work/keys/publisher.key" --out "$work/out" | tee "$work/summary"

: > "$work/tmp/empty"
zstd_total=0
bsdiff_total=0
changed=0
for f in $(cd "$new" && find . -type f | LC_ALL=C sort); do
    if [ -f "$old/$f" ] && cmp -s "$old/$f" "$new/$f"; then
        continue
    fi
    changed=$((changed + 1))
    base="$old/$f"
    [ -f "$base" ] || base="$work/tmp/empty"
    zstd -q -19 --long=27 -f --patch-from="$base" "$new/$f" -o "$work/tmp/z"
    bsdiff "$base" "$new/$f" "$work/tmp/b"
    zstd_total=$((zstd_total + $(stat -c %s "$work/tmp/z")))
    bsdiff_total=$((bsdiff_total + $(stat -c %s "$work/tmp/b")))
done
echo "changed files: $changed"
echo "zstd -19 --patch-from per file: $zstd_total bytes"
echo "bsdiff per file: $bsdiff_total bytes"
