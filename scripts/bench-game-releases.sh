#!/usr/bin/env bash
# Builds and serves releases of real games (two versions each, from the game corpus of
# scripts/fetch-game-corpus.sh) and updates an installation of the old one with the real updater.
# Publisher side, with a build cache: the cold build of the new release against the old one, the
# warm rebuild of the same release, and the next release, in which files holding about 5% of the
# bytes changed. Player side: the bytes the test server sent, the update's wall time, the peak
# memory of both phases, the installation checked against the new release; and per-file
# zstd --patch-from for comparison (not for files of 2 GB or more, which it refuses).
# A pair of single files (an archive) becomes a client holding the file as data/NAME.
# Usage: scripts/bench-game-releases.sh [--build DIR] [--work DIR] [--corpus TSV] [--no-player] [--no-zstd] [GAME...]
# GAME: names of the corpus list's first column (default: every game in it). The work files of a
# game (hard links to the corpus, copies, the cache and the served folder) are removed when it is done.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
build=$bench_root/build work=/tmp/wt-corpus-data/bench-games corpus=/tmp/mv3-game-corpus/releases.tsv
no_player='' no_zstd=''
games=()
bench_args --build/ --work/ --corpus/ --no-player --no-zstd games... -- "$@"
# shellcheck source=scripts/test-server.sh
. "$bench_root/scripts/test-server.sh"

ninja -C "$build" -j2 update mv3-release testhttpserver dialogpilot >/dev/null
tool=$build/tools/mv3-release/mv3-release
key_dir=$build/src/keys/$(sed -n 's/^MV3_KEY_SCHEME:[A-Z]*=//p' "$build/CMakeCache.txt")
keys=(--key "$key_dir/publisher.key" --pub "$key_dir/publisher.pub")
timing='%e s wall, %U s user, %S s system, %M KiB peak RSS'
echo "measured: $(git -C "$bench_root" rev-parse --short HEAD), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# make_client SOURCE DEST: DEST as a client folder: the tree SOURCE, or a file SOURCE as
# DEST/data/NAME. Hard links: the builder only reads its inputs, and the corpus is gigabytes.
# Symbolic links are left out: a release refuses them, and a package's point into other packages
# (system fonts, time zones), which the corpus does not hold.
make_client() {
  if [ -d "$1" ]; then
    cp -al "$1/." "$2/"
    find "$2" -type l -delete
  else
    mkdir -p "$2/data"
    ln "$1" "$2/data/$(basename "$1" | sed 's/-\(old\|new\)//')"
  fi
}

# make_updater RELEASE DEST: this build's updater without debug information, marked with its
# release so that the first phase replaces it.
make_updater() {
  mkdir -p "$2"
  printf 'release %s\n' "$1" >"$run/note"
  objcopy --strip-debug --add-section .mv3release="$run/note" "$build/src/update" "$2/update"
}

# make_changed SOURCE DEST: DEST holds SOURCE with files of about 5% of its bytes changed: a file
# is taken, in path order, while the bytes taken stay within 5% of the bytes seen; each taken file
# gets 16 bytes overwritten at three places, as a rebuild of a data file does.
make_changed() {
  cp -al "$1/." "$2/"
  (cd "$2" && find . -type f -printf '%s %P\n' | LC_ALL=C sort -k2) |
    awk '{ seen += $1; if (taken + $1 <= seen / 20) { taken += $1; print substr($0, index($0, " ") + 1) } }
         END { printf "%d of %d bytes in changed files\n", taken, seen > "/dev/stderr" }' >"$run/changed.list"
  # One writer for all files: each gets a copy of its own (written beside it, then renamed over the
  # hard link), so that the change reaches neither the corpus nor the release it came from. A
  # mark may run past the end of a short file and lengthen it.
  perl -e '
    my $dir = shift;
    while (defined(my $f = <STDIN>)) {
      chomp $f;
      my $path = "$dir/$f";
      open(my $in, "<:raw", $path) or die "$path: $!";
      my $bytes = do { local $/; <$in> };
      close $in;
      my $size = length $bytes;
      for my $k (1 .. 3) {
        my $mark = sprintf("changed %8d ", $k);
        substr($bytes, int($size * $k / 4), length $mark, $mark);
      }
      open(my $out, ">:raw", "$path.mv3bench") or die "$path.mv3bench: $!";
      print $out $bytes or die "$path.mv3bench: $!";
      close $out or die "$path.mv3bench: $!";
      chmod((stat $path)[2] & 07777, "$path.mv3bench");
      rename("$path.mv3bench", $path) or die "$path: $!";
    }' "$2" <"$run/changed.list"
  echo "changed: $(wc -l <"$run/changed.list") files"
}

# build_release NAME ARG...: one "mv3-release build" into the served folder, with its time.
build_release() {
  local name=$1
  shift
  /usr/bin/time -o "$run/time" -f "$timing" "$tool" build "${keys[@]}" --cache "$run/cache" --quiet \
    --out "$run/www/updater-images/client" "$@" >"$run/summary-$name"
  echo "$name: $(cat "$run/time")"
  grep '^cache ' "$run/summary-$name" | sed 's/^/  /'
}

# zstd_download OLD NEW: bytes of per-file zstd -19 --long=31 --patch-from for the files of NEW
# that differ from OLD at the same path (new files compressed on their own); unchanged files cost
# nothing. Prints the total, and the files it could not take.
zstd_download() {
  local total=0 skipped=0 f base
  : >"$run/empty"
  while IFS= read -r f; do
    if [ -f "$1/$f" ] && cmp -s "$1/$f" "$2/$f"; then continue; fi
    base=$1/$f
    [ -f "$base" ] || base=$run/empty
    if [ "$(stat -c %s "$base")" -ge 2147483648 ] || [ "$(stat -c %s "$2/$f")" -ge 2147483648 ]; then
      skipped=$((skipped + 1))
      continue
    fi
    # Its advice on the optimal parser goes to standard error on every file; errors still stop the run.
    zstd -q -19 --long=31 -f --patch-from="$base" "$2/$f" -o "$run/z" 2>/dev/null
    total=$((total + $(stat -c %s "$run/z")))
  done < <(cd "$2" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  echo "zstd -19 --long=31 --patch-from per file: $total bytes ($skipped files of 2 GB or more not taken)"
}

# phase_two: the updaters running from the temporary folder. pidof, not a walk over /proc (the
# test server's updaters_below), which takes seconds on a loaded machine.
phase_two() {
  local pid
  for pid in $(pidof update); do
    case $(readlink "/proc/$pid/exe" 2>/dev/null) in "$run/tmp"/*) echo "$pid" ;; esac
  done
}

# player NAME OLD_CLIENT OLD_UPDATER NEW_CLIENT NEW_UPDATER: an installation of the old release
# updated to version 2 from the test server.
player() {
  "$tool" channels --stable 2 --key "$key_dir/publisher.key" --out "$run/www" >/dev/null
  start_test_server "$build/tests/support/testhttpserver" "$run/www" "$run/server.out" --report-sent
  local install=$run/install
  mkdir -p "$install" "$run/tmp" "$run/config" "$run/home"
  # Real copies: the updater changes the installation in place.
  cp -a "$2/." "$3/." "$install/"
  : >"$run/tmp/mv3_update_log"
  local started peak2=0 pid hwm
  started=$(date +%s.%N)
  (
    cd "$install"
    use_dialog_pilot "$build"
    export TMPDIR=$run/tmp MV3_CONFIG_DIR=$run/config/ HOME=$run/home QT_QPA_PLATFORM=offscreen LANG=C
    exec /usr/bin/time -o "$run/phase1.time" -f "$timing" ./update </dev/null >"$run/pilot.log" 2>&1
  ) &
  # The second phase runs detached from the temporary folder; its high-water mark is read until
  # it has started the client and ended.
  while [ ! -s "$run/client-started" ] || [ ! -s "$run/phase1.time" ] || [ -n "$(phase_two)" ]; do
    if grep -q '^box' "$run/pilot.log" 2>/dev/null; then
      echo "bench-game-releases: the update of $1 failed:" >&2
      grep '^box' "$run/pilot.log" >&2
      return 1
    fi
    for pid in $(phase_two); do
      hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
      [ "${hwm:-0}" -le "$peak2" ] || peak2=$hwm
    done
    sleep 0.1
  done
  echo "update: $(echo "$(date +%s.%N) - $started" | bc | cut -d. -f1) s wall, both phases"
  echo "first phase: $(cat "$run/phase1.time")"
  echo "second phase: $peak2 KiB peak RSS (sampled every 0.1 s)"
  # Each connection reports its bytes once it is closed; the updaters have ended, so all are.
  local sent=
  until [ "$(grep -c '^sent' "$run/server.out")" -ge 1 ] &&
    [ "$sent" = "$(grep '^sent' "$run/server.out" | tail -n 1)" ]; do
    sent=$(grep '^sent' "$run/server.out" | tail -n 1)
    sleep 0.5
  done
  echo "downloaded: ${sent#sent } bytes (test server)"
  stop_server
  server_pid=
  mkdir -p "$run/expected"
  cp -al "$4/." "$5/." "$run/expected/"
  # Files only: folders that became empty stay, as the updater deletes files only.
  (cd "$run/expected" && find . -type f | LC_ALL=C sort) >"$run/expected.list"
  (cd "$install" && find . -type f | LC_ALL=C sort) >"$run/installed.list"
  diff "$run/expected.list" "$run/installed.list"
  local f
  while IFS= read -r f; do cmp "$run/expected/$f" "$install/$f"; done <"$run/expected.list"
  echo "installation equal to the new release: $(wc -l <"$run/expected.list") files;" \
    "$(find "$install" -type d -empty | wc -l) empty folders left"
}

# A failed run keeps its folder (the logs of both phases are in its tmp/morvane_update_log).
finish() {
  local status=$?
  [ -n "$run" ] || return 0
  if [ "$status" -eq 0 ]; then
    end_run "$run"
  else
    stop_updaters "$run"
    stop_server
    echo "bench-game-releases: kept $run" >&2
  fi
}
run=
trap finish EXIT
while IFS=$'\t' read -r game old new; do
  if [ ${#games[@]} -gt 0 ] && ! printf '%s\n' "${games[@]}" | grep -qxF "$game"; then continue; fi
  [ -n "$run" ] && end_run "$run"
  run=$work/$game
  rm -rf "$run"
  mkdir -p "$run"
  echo "== $game"
  make_client "$old" "$run/old"
  make_client "$new" "$run/new"
  # Both releases start the same client, which says that the update is over.
  for tree in old new; do
    printf '#!/bin/sh\necho started > "%s"\n' "$run/client-started" >"$run/$tree/mv3client_runscript.sh"
    chmod 755 "$run/$tree/mv3client_runscript.sh"
  done
  make_updater 1 "$run/old-updater"
  make_updater 2 "$run/new-updater"
  echo "old: $(find "$run/old" -type f | wc -l) files, $(du -sbl "$run/old" | cut -f1) bytes;" \
    "new: $(find "$run/new" -type f | wc -l) files, $(du -sbl "$run/new" | cut -f1) bytes"

  build_release cold --version 2 --client "$run/new" --updater "$run/new-updater" \
    --previous "$run/old:$run/old-updater"
  sed -n '/^changed files/,/^$/p' "$run/summary-cold" | sed 's/^/  /'
  build_release warm --version 2 --force --client "$run/new" --updater "$run/new-updater" \
    --previous "$run/old:$run/old-updater"
  if [ -d "$new" ]; then
    make_changed "$run/new" "$run/next"
    build_release next --version 3 --client "$run/next" --updater "$run/new-updater" \
      --previous "$run/new:$run/new-updater"
    rm -rf "$run/www/updater-images/client/3" "$run/next"
  fi

  if [ -z "$no_player" ]; then
    player "$game" "$run/old" "$run/old-updater" "$run/new" "$run/new-updater"
  fi
  if [ -z "$no_zstd" ]; then
    zstd_download "$run/old" "$run/new"
  fi
done <"$corpus"
