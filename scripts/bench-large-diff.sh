#!/usr/bin/env bash
# Measures mvpatch diff on a large stored-archive pair against xdelta3 and zstd --patch-from.
# Usage: scripts/bench-large-diff.sh [--size MB] [--work DIR] [--skip-zstd] [MVPATCH_BINARY]
#
# The pair is built from real files of this machine (/usr/lib, then /usr/share, in sorted order,
# 4 KiB to 64 MiB each) until the old archive holds --size megabytes (default 1100, above the
# 1 GiB from which mvpatch matches through its sampled index). Each member is a header line with
# its name and size, then its bytes, as in a stored archive. The new archive removes every 11th
# member, changes every 5th (one byte in every 4 KiB, a version string grown by a byte in every
# 64 KiB), moves the members of every group of 40 into reverse order, and inserts the next files
# of the list after every 13th member (one in 25 more, at most a sixteenth of the bytes; files
# that would pass that are skipped).
#
# For each tool one run: its patch size, wall time and peak resident memory (/usr/bin/time -v),
# and the same for applying its patch, checked against the new archive. The resident peak counts
# the pages of mapped input files, which belong to the page cache; the anonymous peak (RssAnon,
# sampled every half second) is the memory the process itself holds. xdelta3 runs with -9 and
# the largest source window it accepts (-B 2 GiB); zstd with -19 --long=31 --patch-from.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
size=1100 work=/tmp/mv3-bench-large skip_zstd=0 tool=
bench_args --size= --work/ --skip-zstd tool/ -- "$@"
bench_mvpatch_tool
for needed in xdelta3 zstd python3 /usr/bin/time; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

if [ ! -s old.bin ] || [ ! -s new.bin ] || [ "$(cat pair-size 2>/dev/null)" != "$size" ]; then
  python3 - "$size" <<'EOF'
import os, sys
target = int(sys.argv[1]) * 1000 * 1000
files = []
for root in ("/usr/lib", "/usr/share"):
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            try:
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                length = os.path.getsize(path)
            except OSError:
                continue
            if 4096 <= length <= 64 << 20 and os.access(path, os.R_OK):
                files.append((path, length))
old, total = [], 0
while total < target and len(old) < len(files):
    old.append(files[len(old)])
    total += old[-1][1] + 64
extra = files[len(old):]

def member(path):
    with open(path, "rb") as f:
        data = f.read()
    return b"member %s %d\n" % (path.encode(), len(data)) + data

def changed(data):
    data = bytearray(data)
    for i in range(100, len(data), 4096):
        data[i] ^= 0x5A
    pieces = [bytes(data[i:i + 65536]) for i in range(0, len(data), 65536)]
    return b"v2".join(pieces)

with open("old.bin", "wb") as out:
    for path, _ in old:
        out.write(member(path))
order = []
for start in range(0, len(old), 40):
    order.extend(reversed(range(start, min(start + 40, len(old)))))
added, added_bytes = 0, 0
with open("new.bin", "wb") as out:
    for k, i in enumerate(order):
        if i % 11 == 3:
            continue
        data = member(old[i][0])
        out.write(changed(data) if i % 5 == 1 else data)
        # One in 25 members more, of a sixteenth of the old archive's bytes at most.
        while k % 13 == 0 and added < len(extra) and added * 25 < len(old):
            added += 1
            if added_bytes + extra[added - 1][1] <= total // 16:
                out.write(member(extra[added - 1][0]))
                added_bytes += extra[added - 1][1]
                break
EOF
  echo "$size" >pair-size
fi

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
wall() { sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1"; }
# timed OUTPUT COMMAND...: runs the command under /usr/bin/time -v into OUTPUT and prints the peak
# of its anonymous memory in MiB.
timed() {
  local output=$1
  shift
  /usr/bin/time -v "$@" >/dev/null 2>"$output" &
  local timer=$!
  bench_anon_peak "$timer"
  wait "$timer"
}
# measure NAME PATCH DIFF-COMMAND -- APPLY-COMMAND (the apply writes out.bin)
measure() {
  local name=$1 patch=$2
  shift 2
  local -a diff=() apply=()
  while [ "$1" != -- ]; do diff+=("$1"); shift; done
  shift
  apply=("$@")
  rm -f "$patch" out.bin
  local diffAnon applyAnon
  diffAnon=$(timed "$name.diff.time" "${diff[@]}")
  applyAnon=$(timed "$name.apply.time" "${apply[@]}")
  local same=restores
  cmp -s out.bin new.bin || same="DOES NOT RESTORE"
  printf '| %s | %s | %s | %s / %s MiB | %s | %s / %s MiB | %s |\n' "$name" "$(stat -c %s "$patch")" \
    "$(wall "$name.diff.time")" "$(($(peak "$name.diff.time") / 1024))" "$diffAnon" "$(wall "$name.apply.time")" \
    "$(($(peak "$name.apply.time") / 1024))" "$applyAnon" "$same"
  rm -f out.bin
}

echo "old $(stat -c %s old.bin) bytes, new $(stat -c %s new.bin) bytes; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| tool | patch bytes | diff wall | diff peak RSS / anon | apply wall | apply peak RSS / anon | result |"
echo "|---|---|---|---|---|---|---|"
measure mvpatch mv.patch "$tool" diff old.bin new.bin mv.patch -- "$tool" apply old.bin mv.patch out.bin
window=$((1 << 31))
xdelta3 -9 -B "$window" -e -f -s old.bin /dev/null /dev/null 2>/dev/null || window=$((1 << 30))
measure "xdelta3 -9 -B $window" xd.patch xdelta3 -9 -B "$window" -e -f -s old.bin new.bin xd.patch -- \
  xdelta3 -B "$window" -d -f -s old.bin xd.patch out.bin
if [ "$skip_zstd" != 1 ]; then
  measure "zstd -19 --long=31" zs.patch zstd -q -f -19 --long=31 --patch-from=old.bin new.bin -o zs.patch -- \
    zstd -q -f -d --long=31 --patch-from=old.bin zs.patch -o out.bin
fi
