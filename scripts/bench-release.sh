#!/usr/bin/env bash
# Builds a release of a real-size tree (real files of this system) with two earlier releases and
# reports wall time, CPU time and peak memory of "mv3-release build". With --cache it builds twice
# with a build cache: cold (an empty cache), then warm (the same release again, from the cache).
# Usage: scripts/bench-release.sh [--cache] BUILD_DIR WORK_DIR [SOURCE_DIR] [MEGABYTES] [FILES]
set -eu
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
build='' work='' source=/usr/lib/x86_64-linux-gnu megabytes=300 files=2000 cache=''
bench_args --cache build/! work/! source/ megabytes files -- "$@"
tool="$build/tools/mv3-release/mv3-release"

rm -rf "$work"
mkdir -p "$work/v1" "$work/v2" "$work/v3" "$work/updater" "$work/out"
# The newest release: the first files of SOURCE (sorted, no links) up to the size and count limits.
find "$source" -type f -size +0 | LC_ALL=C sort | awk -v limit=$((megabytes * 1024 * 1024)) -v count="$files" '
    { cmd = "stat -c %s \"" $0 "\""; cmd | getline size; close(cmd)
      if (n >= count) exit
      if (total + size > limit) next
      total += size; n++; print }' > "$work/list"
while IFS= read -r f; do
    rel=${f#"$source"/}
    mkdir -p "$work/v3/$(dirname "$rel")"
    cp "$f" "$work/v3/$rel"
done < "$work/list"
cp "$build/tools/mv3-release/mv3-release" "$work/updater/update"

# Older releases: every 10th file (v2) or 7th file (v1) differs by a few scattered byte edits, a
# few files are missing or extra; this is what a rebuild of a program mostly looks like.
make_older() {
    step=$1
    dest=$2
    cp -a "$work/v3/." "$dest/"
    n=0
    find "$dest" -type f | LC_ALL=C sort | while IFS= read -r f; do
        n=$((n + 1))
        if [ $((n % step)) -eq 0 ]; then
            size=$(stat -c %s "$f")
            for k in 1 2 3 4 5; do
                printf 'old%d' "$k" | dd of="$f" bs=1 seek=$((size * k / 6)) conv=notrunc status=none
            done
        elif [ $((n % (step * 25))) -eq 1 ]; then
            rm "$f"
        fi
    done
    echo "dropped in a later release" > "$dest/retired-$step.txt"
}
make_older 10 "$work/v2"
make_older 7 "$work/v1"
"$tool" keygen --out "$work/keys" > /dev/null

echo "tree: $(wc -l < "$work/list") files, $(du -sb "$work/v3" | cut -f1) bytes"
build_release() {
    /usr/bin/time -f 'wall %e s, user %U s, system %S s, peak RSS %M KiB' \
        "$tool" build --version 3 --client "$work/v3" --updater "$work/updater" \
        --previous "$work/v1" --previous "$work/v2" --key "$work/keys/publisher.key" --out "$work/out" "$@"
}
if [ -z "$cache" ]; then
    build_release
else
    echo "cold, an empty cache:"
    build_release --cache "$work/cache" --quiet | grep '^cache '
    echo "warm, the same release again:"
    build_release --cache "$work/cache" --quiet --force | grep '^cache '
fi
du -sb "$work/out/3"
