#!/usr/bin/env bash
# Builds a release holding one file of GIB GiB (files of SOURCE, /usr/lib by default, repeated:
# real content, not zeros), which a container cannot carry, so the builder ships it gzip-compressed;
# serves it with the test HTTP server and updates an installation of the release before it with the
# real updater. Reports time and peak memory of the build (with its check), of both update phases
# and of the server, and checks the installed file byte for byte. Needs about 4 x GIB GiB of disk.
# Usage: scripts/bench-gzip-release.sh BUILD_DIR WORK_DIR [GIB] [SOURCE_DIR]
set -eu
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
# shellcheck source=scripts/test-server.sh
. "$(dirname "$0")/test-server.sh"
build='' work='' gib=5 source=/usr/lib
bench_args build/! work/! gib source/ -- "$@"
tool=$build/tools/mv3-release/mv3-release
bytes=$((gib * 1024 * 1024 * 1024))
timing='wall %e s, user %U s, system %S s, peak RSS %M KiB'

rm -rf "$work"
mkdir -p "$work"
free=$(($(df -Pk "$work" | awk 'NR == 2 { print $4 }') * 1024))
if [ "$free" -lt $((bytes * 4)) ]; then
  echo "bench-gzip-release: $work has $free bytes free, about $((bytes * 4)) are needed" >&2
  exit 1
fi
trap 'end_run "$work"' EXIT

# Release 1 has no big file; release 2 adds it. Both carry this build's updater (no debug
# information), marked with its release, so the first phase replaces it.
for release in 1 2; do
  mkdir -p "$work/rel$release/client/data" "$work/rel$release/updater"
  printf '#!/bin/sh\necho release %s > "%s"\n' "$release" "$work/client-started" \
    >"$work/rel$release/client/mv3client_runscript.sh"
  chmod 755 "$work/rel$release/client/mv3client_runscript.sh"
  echo "notes of release $release" >"$work/rel$release/client/data/notes.txt"
  printf 'release %s\n' "$release" >"$work/note"
  objcopy --strip-debug --add-section .mv3release="$work/note" "$build/src/update" "$work/rel$release/updater/update"
done
big=$work/rel2/client/data/big.pak
find "$source" -type f -size +64k -readable | LC_ALL=C sort >"$work/list"
[ -s "$work/list" ] || { echo "bench-gzip-release: no files in $source" >&2; exit 1; }
# The files over and over until head has enough; its exit ends the loop through SIGPIPE.
while xargs -d '\n' cat <"$work/list" 2>/dev/null; do :; done | head -c "$bytes" >"$big"
[ "$(stat -c %s "$big")" -eq "$bytes" ] || { echo "bench-gzip-release: could not read $source" >&2; exit 1; }
echo "big file: $(stat -c %s "$big") bytes from $(wc -l <"$work/list") files of $source"

key_dir=$build/src/keys/$(sed -n 's/^MV3_KEY_SCHEME:[A-Z]*=//p' "$build/CMakeCache.txt")
keys=(--key "$key_dir/publisher.key" --pub "$key_dir/publisher.pub")
out=$work/www/updater-images/client
mkdir -p "$out"
"$tool" build --version 1 --client "$work/rel1/client" --updater "$work/rel1/updater" "${keys[@]}" --out "$out" \
  --quiet >/dev/null
echo "== build of release 2 (packing, patching, check)"
/usr/bin/time -f "build: $timing" "$tool" build --version 2 --client "$work/rel2/client" \
  --updater "$work/rel2/updater" --previous "$work/rel1/client:$work/rel1/updater" "${keys[@]}" --out "$out" --quiet
echo "served: $(stat -c %s "$out/2/client/data/big.pak.gz") bytes for data/big.pak.gz"
"$tool" channels --stable 2 --key "$key_dir/publisher.key" --out "$work/www" >/dev/null

echo "== update of release 1 to release 2"
start_test_server "$build/tests/support/testhttpserver" "$work/www" "$work/server.out"
install=$work/install
mkdir -p "$install" "$work/tmp" "$work/config" "$work/home"
cp -a "$work/rel1/client/." "$work/rel1/updater/." "$install/"
: >"$work/tmp/mv3_update_log"
(
  cd "$install"
  use_dialog_pilot "$build"
  export TMPDIR=$work/tmp MV3_CONFIG_DIR=$work/config/ HOME=$work/home QT_QPA_PLATFORM=offscreen LANG=C
  exec /usr/bin/time -o "$work/phase1.time" -f "first phase: $timing" ./update </dev/null >"$work/pilot.log" 2>&1
) &
started=$(date +%s)
# The second phase runs detached from the temporary folder; its high-water mark is read until it ends.
peak2=0
while [ ! -s "$work/client-started" ]; do
  if grep -q '^box' "$work/pilot.log" 2>/dev/null; then
    echo "bench-gzip-release: the update failed:" >&2
    grep '^box' "$work/pilot.log" >&2
    exit 1
  fi
  for pid in $(updaters_below "$work/tmp"); do
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${hwm:-0}" -le "$peak2" ] || peak2=$hwm
  done
  sleep 0.2
done
echo "both phases: $(($(date +%s) - started)) s wall"
cat "$work/phase1.time"
echo "second phase: peak RSS $peak2 KiB (sampled every 0.2 s)"
echo "server: $(awk '/^VmHWM:/ { print "peak RSS " $2 " KiB" }' "/proc/$server_pid/status")"
cmp "$big" "$install/data/big.pak"
echo "data/big.pak installed byte for byte"
