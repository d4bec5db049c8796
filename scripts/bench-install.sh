#!/usr/bin/env bash
# A real two-phase update that adds FILES small files (4-100 KB) and LARGE files of 2-8 MB to a
# small client, served by the test server: counts the sync calls of both phases (strace, which
# load does not change), and reports the wall time and the peak memory of each updater process.
# With BIG (MB) the installation also holds an unchanged file of that size and the release adds
# another one, so that the peak memory shows what one large file costs.
# Usage: scripts/bench-install.sh [--build DIR] [--work DIR] [--update PROGRAM] [--rounds N] [FILES] [LARGE] [BIG]
# --update: the updater the releases carry, for a comparison with another build (default: the build's).
# --rounds: then N rounds, untraced, each timing the update on a fresh installation and its peer:
#   `curl --parallel --parallel-max 6` of the packed files the update downloads, from the same
#   server, then `sha512sum` of them. Prints the medians and their ratio, with the update's
#   prescribed waits (WAITS seconds, default 4: the start timer and the hand-overs) subtracted,
#   and the CPU time (user + system) of each side with every process it started.
# The build must have test hooks and its own test key pair (the default build does).
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
build=$bench_root/build work=/tmp/mv3-bench-install update='' rounds=0 files=2000 large=12 big=0
bench_args --build/ --work/ --update/ --rounds= files large big -- "$@"
waits=${WAITS:-4}
# shellcheck source=scripts/test-server.sh
. "$bench_root/scripts/test-server.sh"

ninja -C "$build" -j2 update mv3-release testhttpserver dialogpilot >/dev/null
update=${update:-$build/src/update}
tool=$build/tools/mv3-release/mv3-release
key_dir=$build/src/keys/$(sed -n 's/^MV3_KEY_SCHEME:[A-Z]*=//p' "$build/CMakeCache.txt")
# Both releases carry the build's updater, which runs the second phase: a new build needs new releases.
release=$work/releases-$files-$large-$big-$(sha256sum "$update" | cut -c1-12)

# The releases are made once per shape and updater and kept: packing them takes longer than the update.
if [ ! -f "$release/ready" ]; then
  rm -rf "$release"
  for n in 1 2; do
    mkdir -p "$release/rel$n/client/data" "$release/rel$n/updater"
    printf '#!/bin/sh\necho release %s\n' "$n" >"$release/rel$n/client/mv3client_runscript.sh"
    chmod 755 "$release/rel$n/client/mv3client_runscript.sh"
    echo "base of the client" >"$release/rel$n/client/data/base.txt"
    objcopy --strip-debug "$update" "$release/rel$n/updater/update"
  done
  new=$release/rel2/client/data
  mkdir -p "$new/small" "$new/large"
  for i in $(seq 1 "$files"); do
    head -c $((4096 + (i * 7919 % 97) * 1024)) /dev/urandom >"$new/small/$i.bin"
  done
  for i in $(seq 1 "$large"); do
    head -c $(((2 + i % 7) * 1048576)) /dev/urandom >"$new/large/$i.bin"
  done
  if [ "$big" -gt 0 ]; then
    # Text packs fast, so that the release is made in seconds; the updater's work is the same.
    head -c $((big * 1048576)) <(yes "the same line of a large archive, over and over") \
      >"$release/rel1/client/data/kept.pak"
    cp "$release/rel1/client/data/kept.pak" "$release/rel2/client/data/kept.pak"
    head -c $((big * 1048576)) <(yes "a new line of a new large archive, again and again") >"$new/added.pak"
  fi
  www=$release/www
  keys=(--key "$key_dir/publisher.key" --pub "$key_dir/publisher.pub")
  mkdir -p "$www/updater-images/client"
  "$tool" build --quiet --version 1 --client "$release/rel1/client" --updater "$release/rel1/updater" "${keys[@]}" \
    --out "$www/updater-images/client" >/dev/null
  "$tool" build --quiet --version 2 --client "$release/rel2/client" --updater "$release/rel2/updater" \
    --previous "$release/rel1/client:$release/rel1/updater" "${keys[@]}" --out "$www/updater-images/client" \
    >/dev/null
  "$tool" channels --stable 2:3.0.2 --key "$key_dir/publisher.key" --out "$www" >/dev/null
  touch "$release/ready"
fi

run=$work/run
trap 'end_run "$run"' EXIT
rm -rf "$run"
mkdir -p "$run/install" "$run/tmp" "$run/config" "$run/home"
cp -a "$release/rel1/client/." "$release/rel1/updater/." "$run/install/"
: >"$run/tmp/mv3_update_log"
# Connections stay open between answers, as with any static server; both sides reuse them.
start_test_server "$build/tests/support/testhttpserver" "$release/www" "$run/server.out" --keep-alive

# Peak memory of every updater of the run, read while it lives (VmHWM never decreases).
watch_memory() {
  local pid peak
  declare -A peaks
  # Processes end between the reads; that is no reason to stop watching.
  set +e
  while :; do
    # pidof, not a walk over /proc: on a loaded machine that walk takes longer than an update.
    for pid in $(pidof update); do
      case $(readlink "/proc/$pid/exe" 2>/dev/null) in "$run"/*) ;; *) continue ;; esac
      peak=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null) || continue
      if [ -n "$peak" ]; then peaks[$pid]="$peak $(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-60)"; fi
    done
    for pid in "${!peaks[@]}"; do echo "$pid ${peaks[$pid]}"; done >"$run/memory.txt"
    sleep 0.05
  done
}
watch_memory &
watcher=$!

# Runs the updater of the installation in DIR with folders of its own, under the given wrapper.
run_updater() { # dir [wrapper...]
  local dir=$1
  shift
  (
    cd "$dir/install"
    use_dialog_pilot "$build"
    export TMPDIR=$dir/tmp MV3_CONFIG_DIR=$dir/config/ HOME=$dir/home QT_QPA_PLATFORM=offscreen LANG=C
    "$@" ./update </dev/null >"$dir/pilot.log" 2>&1
  ) || true
}

# cpu_of FILE COMMAND...: runs the command as a subreaper, so that it ends only when every
# process it started has (the second phase runs detached from the first), and writes the CPU
# seconds (user + system) of them all to FILE. Load stretches wall times far more than these.
cpu_of() {
  python3 -c '
import ctypes, os, resource, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
if os.fork() == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as out:
    out.write("%.2f\n" % (usage.ru_utime + usage.ru_stime))
' "$@"
}
start=$(date +%s.%N)
# -f follows the detached second phase; strace ends when every traced process has.
# STRACE_OPTIONS="-k" instead shows where each call comes from; TRACE=0 runs it untraced.
# shellcheck disable=SC2086 # options, split on purpose
if [ "${TRACE:-1}" = 0 ]; then
  # Untraced, for a timeline without strace's stops on every thread and process it follows.
  run_updater "$run" cpu_of "$work/cpu"
  : >"$work/strace.txt"
else
  run_updater "$run" strace -f --seccomp-bpf ${STRACE_OPTIONS:--c} -o "$work/strace.txt" \
    -e trace=fsync,fdatasync,syncfs,sync_file_range
fi
end=$(date +%s.%N)
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true

if { [ "$files" -gt 0 ] && [ ! -f "$run/install/data/small/1.bin" ]; } ||
  { [ "$big" -gt 0 ] && [ ! -f "$run/install/data/added.pak" ]; }; then
  echo "bench-install: the update did not install release 2" >&2
  tail -n 20 "$run/pilot.log" >&2
  exit 1
fi
echo "update: $files small files, $large large, ${big} MB big; $(du -sb "$release/rel2/client/data" | cut -f1) bytes of data"
echo "wall time of both phases${TRACE:+ (TRACE=$TRACE)}: $(echo "$end - $start" | bc) s (the machine's load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "sync calls of both phases:"
sed -n '/^% time/,$p' "$work/strace.txt"
echo "peak memory by updater process (KiB):"
cat "$run/memory.txt"
# The second phase's steps, in seconds from its first log line (its log is the newer one).
echo "timeline of the second phase (seconds from its first log line):"
second_log=$work/second-phase.log
cp "$(find "$run/tmp/morvane_update_log" -name 'update__*.log' | sort | tail -n 1)" "$second_log"
awk -F'\t[|]\t' '
  { split($1, t, /[ :]/); s = t[2] * 3600 + t[3] * 60 + t[4] + t[5] / 1000; if (NR == 1) first = s }
  /Details: (Downloading files|Starting file updates|Moving [0-9]+ new files|Starting deleting|Remove temporary files|Temporary files removed|Update successfully)/ ||
  /Starting update|Starting client|Start client/ { sub(/^Details: /, "", $3); printf "%8.3f  %s\n", s - first, $3 }
  END { printf "%8.3f  last line\n", s - first }' "$second_log"
[ "$rounds" -gt 0 ] || exit 0

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
peer() {
  curl --silent --fail --parallel --parallel-max 6 --create-dirs -K "$work/peer.curl" 2>/dev/null
  (cd "$work/peer" && find . -type f -print0 | xargs -0 sha512sum >/dev/null)
}
# The peer fetches what the update downloads: the release's packed client files.
payload=$release/www/updater-images/client/2
(cd "$payload" && find client -type f -name '*._lzma2_' ! -name 'mv3client_runscript.sh*' ! -name 'base.txt*') |
  while read -r f; do printf 'url = "%s2/%s"\noutput = "%s/peer/%s"\n' "$MV3_TEST_UPDATE_IMAGE_URL" "$f" "$work" "$f"; done \
    >"$work/peer.curl"
updates=() peers=() update_cpus=() peer_cpus=()
for round in $(seq 1 "$rounds"); do
  dir=$work/round
  rm -rf "$dir" "$work/peer"
  mkdir -p "$dir/install" "$dir/tmp" "$dir/config" "$dir/home" "$work/peer"
  cp -a "$release/rel1/client/." "$release/rel1/updater/." "$dir/install/"
  sync
  start=$(now)
  run_updater "$dir" cpu_of "$work/cpu"
  updates+=("$(echo "$(now) - $start" | bc)")
  update_cpus+=("$(cat "$work/cpu")")
  if ! cmp -s "$dir/install/data/large/1.bin" "$release/rel2/client/data/large/1.bin"; then
    echo "bench-install: round $round did not install release 2" >&2
    exit 1
  fi
  sync
  start=$(now)
  cpu_of "$work/cpu" bash -c "$(declare -f peer); work=$work; peer"
  peers+=("$(echo "$(now) - $start" | bc)")
  peer_cpus+=("$(cat "$work/cpu")")
  if [ "$(find "$work/peer" -type f | wc -l)" -ne "$(grep -c '^url' "$work/peer.curl")" ]; then
    echo "bench-install: curl did not fetch every file in round $round" >&2
    exit 1
  fi
  echo "round $round: update ${updates[-1]} s (CPU ${update_cpus[-1]} s), curl + sha512sum ${peers[-1]} s" \
    "(CPU ${peer_cpus[-1]} s); load $(cut -d' ' -f1 /proc/loadavg)"
done
update_median=$(median "${updates[@]}")
peer_median=$(median "${peers[@]}")
echo "medians of $rounds rounds: update $update_median s, curl + sha512sum $peer_median s;" \
  "CPU: update $(median "${update_cpus[@]}") s, curl + sha512sum $(median "${peer_cpus[@]}") s"
echo "update less ${waits} s of prescribed waits against the peer: $(echo "scale=2; ($update_median - $waits) / $peer_median" | bc)x"
