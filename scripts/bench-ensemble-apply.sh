#!/usr/bin/env bash
# Measures applying ensemble patches: mvpatch patch against bspatch on library pairs, and the
# apply's time and peak memory as the file grows, on large synthetic files.
# Usage: scripts/bench-ensemble-apply.sh [--runs N] [--before MVPATCH_BINARY] [--sizes MIB,MIB...] [MVPATCH_BINARY]
#
# Library pairs: the installed and the candidate version of libcrypto (libssl3) and of
# libpython3.11, the candidates fetched with apt-get download; the patches are made once with
# `mvpatch ensemble` (of the measured build) and bsdiff. Per side: instructions (counted by
# valgrind's callgrind, which the machine's load does not change; one run), peak resident memory
# and user+system seconds (/usr/bin/time, one run), and hyperfine's mean wall time over N runs
# (default 5). --before adds an older build of the tool.
#
# Large files (--sizes, in MiB, default 256,1024; "none" for none): an old file of random bytes
# and a patch, written here, whose last stream copies all of it but a few changed bytes, its body
# compressed with the small window the generator gives ensemble bodies. Only `mvpatch patch` is
# measured (no instruction count: callgrind would take minutes): bsdiff cannot make patches of
# such files. The files go to the work folder
# (BENCH_ENSEMBLE_WORK, default /tmp/mv3-bench-ensemble-apply): twice the largest size on disk.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
runs=5 before='' sizes=256,1024 tool=''
bench_args --runs= --before/ --sizes= tool/ -- "$@"
bench_mvpatch_tool
for needed in bsdiff bspatch hyperfine valgrind /usr/bin/time apt-get dpkg-deb python3; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done

work=${BENCH_ENSEMBLE_WORK:-/tmp/mv3-bench-ensemble-apply}
mkdir -p "$work/new"
cd "$work"

for package in libssl3 libpython3.11; do
  ls "${package}"_*.deb >/dev/null 2>&1 || apt-get download "$package" >/dev/null 2>&1
done
for deb in *.deb; do dpkg-deb -x "$deb" new/; done
lib=/usr/lib/x86_64-linux-gnu
cp "$lib/libcrypto.so.3" old-libcrypto.so
cp "new$lib/libcrypto.so.3" new-libcrypto.so
cp "$lib/libpython3.11.so.1.0" old-libpython.so
cp "new$lib/libpython3.11.so.1.0" new-libpython.so

# Millions of instructions of one run.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected :/ {printf "%.1f", $NF / 1e6}'
}
# Peak resident MiB and user+system seconds of one run: "MiB | s".
peak_and_cpu() {
  /usr/bin/time -f "%M %U %S" -o "$work/time.tmp" "$@" >/dev/null 2>&1
  awk '{printf "%.1f | %.3f", $1 / 1024, $2 + $3}' "$work/time.tmp"
}
# Mean wall milliseconds of the named command in hyperfine's CSV.
mean_ms() { awk -F, -v c="$2" '$1 == c {printf "%.1f", $2 * 1000}' "$1"; }

sides=("after|$tool")
[ -z "$before" ] || sides+=("before|$before")

echo "| pair | patch bytes | side | Minstr | peak MiB | user+sys s | wall ms (mean of $runs) |"
echo "|---|---:|---|---:|---:|---:|---:|"
for pair in libcrypto libpython; do
  old=old-$pair.so new=new-$pair.so
  # The patch `mvpatch ensemble` writes, and the form without transformations.
  [ -f "$pair.written" ] || "$tool" ensemble "$old" "$new" "$pair.written" >/dev/null 2>&1
  [ -f "$pair.plain" ] || "$tool" ensemble "$old" "$new" "$pair.plain" --plain >/dev/null 2>&1
  [ -f "$pair.bs" ] || bsdiff "$old" "$new" "$pair.bs"
  commands=()
  for form in written plain; do
    for side in "${sides[@]}"; do
      commands+=(-n "${side%%|*}-$form" "${side#*|} patch $old $pair.$form $pair.${side%%|*}-$form.out")
    done
  done
  hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv times.csv "${commands[@]}" \
    -n bspatch "bspatch $old $pair.bs.out $pair.bs" >/dev/null 2>hyperfine.log
  for form in written plain; do
    for side in "${sides[@]}"; do
      name=${side%%|*}-$form binary=${side#*|}
      cmp -s "$pair.$name.out" "$new" || { echo "$name output differs for $pair" >&2; exit 1; }
      echo "| $pair | $(stat -c %s "$pair.$form") | mvpatch patch, $form patch (${side%%|*}) |" \
        "$(instructions "$binary" patch "$old" "$pair.$form" "$pair.$name.out") |" \
        "$(peak_and_cpu "$binary" patch "$old" "$pair.$form" "$pair.$name.out") | $(mean_ms times.csv "$name") |"
    done
  done
  cmp -s "$pair.bs.out" "$new" || { echo "bspatch output differs for $pair" >&2; exit 1; }
  echo "| $pair | $(stat -c %s "$pair.bs") | bspatch | $(instructions bspatch "$old" "$pair.bs.out" "$pair.bs") |" \
    "$(peak_and_cpu bspatch "$old" "$pair.bs.out" "$pair.bs") | $(mean_ms times.csv bspatch) |"
done

[ "$sizes" != none ] || exit 0
echo
echo "| old and new file | patch bytes | side | peak MiB | user+sys s |"
echo "|---:|---:|---|---:|---:|"
IFS=, read -ra mebibytes <<<"$sizes"
for size in "${mebibytes[@]}"; do
  # The pair: old, the patch, and the new file it must give.
  python3 - "$size" <<'EOF'
import lzma, os, random, sys, zlib

size = int(sys.argv[1]) << 20
piece = 16 << 20
changes = set(range(0, size, size // 7 + 1))

def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)

def signed(value):
    return varint(value * 2 if value >= 0 else -2 * value - 1)

def raw_difference(new_size, triple, diff_length):
    control = b"".join(signed(v) for v in triple)
    head = b"\0" + varint(new_size) + varint(len(control)) + varint(diff_length) + varint(0)
    return head + control

rng = random.Random(1)
old_crc = new_crc = 0
with open("large.old", "wb") as old, open("large.new", "wb") as new:
    for start in range(0, size, piece):
        chunk = bytearray(rng.randbytes(min(piece, size - start)))
        old.write(chunk)
        old_crc = zlib.crc32(chunk, old_crc)
        for at in changes:
            if start <= at < start + len(chunk):
                chunk[at - start] = (chunk[at - start] + 1) & 0xFF
        new.write(chunk)
        new_crc = zlib.crc32(chunk, new_crc)

# The predicted and corrected parameters of no transformation: one empty ten-stream set each.
empty_set = varint(20090218) + varint(10) + bytes(10)
correction = raw_difference(len(empty_set), (len(empty_set), 0, 0), len(empty_set)) + bytes(len(empty_set))
last_head = raw_difference(size, (size, 0, 0), size)
streams = [b"\0", correction, correction]
lengths = [len(s) for s in streams] + [len(last_head) + size]
image_head = varint(20090218) + varint(4) + b"".join(varint(n) for n in lengths) + b"".join(streams) + last_head
image_length = len(image_head) + size

encoder = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": 256 << 10}])
with open("large.patch", "wb") as patch:
    for field in (7696195, 20110216, old_crc ^ 0xFFFFFFFF, new_crc ^ 0xFFFFFFFF, size):
        patch.write(varint(field))
    patch.write(bytes([12]) + varint(image_length))  # 12: the properties byte of a 256 KiB window
    patch.write(encoder.compress(image_head))
    for start in range(0, size, piece):
        diff = bytearray(min(piece, size - start))
        for at in changes:
            if start <= at < start + len(diff):
                diff[at - start] = 1
        patch.write(encoder.compress(diff))
    patch.write(encoder.flush())
EOF
  for side in "${sides[@]}"; do
    name=${side%%|*} binary=${side#*|}
    measured=$(peak_and_cpu "$binary" patch large.old large.patch large.out)
    cmp -s large.out large.new || { echo "$name output differs for $size MiB" >&2; exit 1; }
    echo "| $size MiB | $(stat -c %s large.patch) | mvpatch patch ($name) | $measured |"
  done
  rm -f large.old large.new large.patch large.out
done
