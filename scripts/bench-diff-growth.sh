#!/usr/bin/env bash
# Time and peak memory of mvpatch diff and apply against input size, on prefixes of a stored-archive pair.
# Usage: scripts/bench-diff-growth.sh [--sizes "MB..."] [--work DIR] [--old FILE] [--new FILE] [MVPATCH_BINARY]
#
# For each size (in MB of the old archive; "all" for the whole pair) the old and new archives are
# cut to that many bytes (the new one in proportion to its length), then `mvpatch diff` and
# `mvpatch apply` run once each under /usr/bin/time -v. One row per size: patch bytes, user +
# system CPU, wall time and peak resident memory of both, and whether the apply restored the new
# prefix. The prefixes are deleted after each row.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
sizes="256 1000 all" work=/tmp/mv3-bench-growth old=/tmp/mv3-game-corpus/synthetic-old.zip
new=/tmp/mv3-game-corpus/synthetic-new.zip tool=
bench_args --sizes= --work/ --old/ --new/ tool/ -- "$@"
bench_mvpatch_tool
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time" >&2; exit 1; }
mkdir -p "$work"

field() { sed -n "s/.*$1: //p" "$2"; }
cpu() { echo "$(field 'User time (seconds)' "$1") + $(field 'System time (seconds)' "$1") s"; }
peak() { echo "$(($(field 'Maximum resident set size (kbytes)' "$1") / 1024)) MiB"; }

echo "load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
echo "| old bytes | new bytes | patch bytes | diff CPU | diff wall | diff peak RSS | apply CPU | apply wall | apply peak RSS | result |"
echo "|---:|---:|---:|---|---|---:|---|---|---:|---|"
for size in $sizes; do
  if [ "$size" = all ]; then
    a=$old b=$new
  else
    oldBytes=$((size * 1000 * 1000))
    newBytes=$((oldBytes * $(stat -c %s "$new") / $(stat -c %s "$old")))
    a=$work/old.bin b=$work/new.bin
    head -c "$oldBytes" "$old" >"$a"
    head -c "$newBytes" "$new" >"$b"
  fi
  /usr/bin/time -v "$tool" diff "$a" "$b" "$work/patch" >/dev/null 2>"$work/diff.time"
  /usr/bin/time -v "$tool" apply "$a" "$work/patch" "$work/out.bin" >/dev/null 2>"$work/apply.time"
  result=restores
  cmp -s "$work/out.bin" "$b" || result="DOES NOT RESTORE"
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(stat -c %s "$a")" "$(stat -c %s "$b")" \
    "$(stat -c %s "$work/patch")" "$(cpu "$work/diff.time")" \
    "$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$work/diff.time")" "$(peak "$work/diff.time")" \
    "$(cpu "$work/apply.time")" "$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$work/apply.time")" \
    "$(peak "$work/apply.time")" "$result"
  rm -f "$work/old.bin" "$work/new.bin" "$work/out.bin" "$work/patch"
done
