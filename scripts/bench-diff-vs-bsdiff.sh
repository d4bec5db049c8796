#!/usr/bin/env bash
# Measures mvpatch diff/apply against bsdiff/bspatch on the same file pairs, side by side.
# Usage: scripts/bench-diff-vs-bsdiff.sh [--ensemble] [--runs N] [MVPATCH_BINARY]
#
# The plain difference's benchmark set (more pairs, xdelta3 and zstd beside bsdiff, the size
# ledger bench/patch-sizes.csv and its chart) is scripts/bench-diff-set.sh.
#
# --ensemble measures ensemble patches instead: the sizes of the patch `mvpatch ensemble` writes
# (the smaller of the two forms), of the form without transformations (--plain) and of the form
# with transformations of the executable elements (--transformed), against bsdiff; and the apply
# time and peak memory of the written and the transformed patch against bspatch.
#
# Pairs: the installed and the candidate version of three Debian shared libraries (libcrypto from
# libssl3, libpython3.11, libapt-pkg), of a program (bash) and of the Python standard library's
# sources concatenated into one text file. --ensemble adds libc, libcurl, libarchive and the
# programs dpkg and ssh, and reports the time and peak memory of one generation of each side. The candidate packages are fetched with apt-get download. hyperfine runs each command N
# times (default 5) for the mean wall time; /usr/bin/time gives one run's peak resident memory.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
ensemble=0 runs=5 tool=
bench_args --ensemble --runs= tool/ -- "$@"
bench_mvpatch_tool
for needed in bsdiff bspatch hyperfine /usr/bin/time apt-get dpkg-deb; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done

work=${BENCH_DIFF_WORK:-/tmp/mv3-bench-diff}
mkdir -p "$work/new"
cd "$work"

# Candidate packages; the installed versions are the old side.
packages=(libssl3 libpython3.11 libpython3.11-stdlib libapt-pkg6.0 bash)
if [ "$ensemble" = 1 ]; then
  packages+=(libc6 libcurl4 libarchive13 dpkg openssh-client)
fi
for package in "${packages[@]}"; do
  ls "${package}"_*.deb >/dev/null 2>&1 || apt-get download "$package" >/dev/null 2>&1
done
for deb in *.deb; do dpkg-deb -x "$deb" new/; done
version() { dpkg-query -W -f='${Version}' "$1"; }
candidate() { dpkg-deb -f "$(find . -maxdepth 1 -name "$1_*.deb" | head -n 1)" Version; }

lib=/usr/lib/x86_64-linux-gnu
cp "$lib/libcrypto.so.3" old-libcrypto.so
cp "new$lib/libcrypto.so.3" new-libcrypto.so
cp "$lib/libpython3.11.so.1.0" old-libpython.so
cp "new$lib/libpython3.11.so.1.0" new-libpython.so
cp "$lib/libapt-pkg.so.6.0.0" old-libapt-pkg.so
cp "new$lib/libapt-pkg.so.6.0.0" new-libapt-pkg.so
cp /bin/bash old-bash
cp new/bin/bash new-bash
if [ "$ensemble" = 1 ]; then
  cp /lib/x86_64-linux-gnu/libc.so.6 old-libc.so
  cp new/lib/x86_64-linux-gnu/libc.so.6 new-libc.so
  for so in libcurl.so.4 libarchive.so.13; do
    real=$(basename "$(readlink -f "$lib/$so")")
    cp "$lib/$real" "old-${so%%.so*}.so"
    cp "new$lib/$real" "new-${so%%.so*}.so"
  done
  cp /usr/bin/dpkg old-dpkg
  cp new/usr/bin/dpkg new-dpkg
  cp /usr/bin/ssh old-ssh
  cp new/usr/bin/ssh new-ssh
fi
(cd new/usr/lib/python3.11 && find . -name '*.py' -type f | LC_ALL=C sort) > stdlib-files
: > old-stdlib.txt
while read -r f; do
  [ -f "/usr/lib/python3.11/$f" ] && cat "/usr/lib/python3.11/$f" >> old-stdlib.txt
done < stdlib-files
(cd new/usr/lib/python3.11 && xargs cat < "$work/stdlib-files") > new-stdlib.txt

pairs=(
  "libcrypto.so.3|old-libcrypto.so|new-libcrypto.so|libssl3 $(version libssl3) -> $(candidate libssl3)"
  "libpython3.11.so.1.0|old-libpython.so|new-libpython.so|libpython3.11 $(version libpython3.11) -> $(candidate libpython3.11)"
  "libapt-pkg.so.6.0.0|old-libapt-pkg.so|new-libapt-pkg.so|libapt-pkg6.0 $(version libapt-pkg6.0) -> $(candidate libapt-pkg6.0)"
  "bash (program)|old-bash|new-bash|bash $(version bash) -> $(candidate bash)"
  "python3.11 stdlib *.py (text)|old-stdlib.txt|new-stdlib.txt|libpython3.11-stdlib $(version libpython3.11-stdlib) -> $(candidate libpython3.11-stdlib)"
)

exe_pairs=()
if [ "$ensemble" = 1 ]; then
  exe_pairs=(
    "libc.so.6|old-libc.so|new-libc.so|libc6 $(version libc6) -> $(candidate libc6)"
    "libcurl.so.4|old-libcurl.so|new-libcurl.so|libcurl4 $(version libcurl4) -> $(candidate libcurl4)"
    "libarchive.so.13|old-libarchive.so|new-libarchive.so|libarchive13 $(version libarchive13) -> $(candidate libarchive13)"
    "dpkg (program)|old-dpkg|new-dpkg|dpkg $(version dpkg) -> $(candidate dpkg)"
    "ssh (program)|old-ssh|new-ssh|openssh-client $(version openssh-client) -> $(candidate openssh-client)"
  )
fi

# Wall time and peak resident memory of one run: "s, MiB".
time_and_peak() {
  /usr/bin/time -f "%e %M" -o "$work/time.tmp" "$@" >/dev/null 2>&1
  awk '{printf "%.2f, %.1f", $1, $2 / 1024}' "$work/time.tmp"
}

# Peak resident memory of one run, in MiB.
peak_mib() {
  /usr/bin/time -f "%M" -o "$work/time.tmp" "$@" >/dev/null
  awk '{printf "%.1f", $1 / 1024}' "$work/time.tmp"
}
# Mean wall time in seconds (with its standard deviation) of the named command in hyperfine's CSV.
mean_of() { awk -F, -v c="$2" '$1 == c {printf "%.3f ± %.3f", $2, $3}' "$1"; }

if [ "$ensemble" = 1 ]; then
  echo "| pair | old bytes | new bytes | ensemble patch (written) | without transformations | with transformations | bsdiff patch | written / bsdiff | mvpatch ensemble: s, MiB | bsdiff: s, MiB | patch written: s, MiB | patch transformed: s, MiB | bspatch: s, MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for entry in "${pairs[@]}" "${exe_pairs[@]}"; do
    IFS='|' read -r name old new versions <<<"$entry"
    generate=$(time_and_peak "$tool" ensemble "$old" "$new" ens.patch)
    "$tool" ensemble "$old" "$new" plain.patch --plain >/dev/null 2>&1
    "$tool" ensemble "$old" "$new" trans.patch --transformed >/dev/null 2>&1
    bsgenerate=$(time_and_peak bsdiff "$old" "$new" bs.patch)
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv times.csv \
      -n mv-patch "$tool patch $old ens.patch mv.out" \
      -n mv-trans "$tool patch $old trans.patch tr.out" \
      -n bs-apply "bspatch $old bs.out bs.patch" >/dev/null 2>hyperfine.log
    cmp -s mv.out "$new" || { echo "mvpatch output differs for $name" >&2; exit 1; }
    cmp -s tr.out "$new" || { echo "mvpatch output (transformed) differs for $name" >&2; exit 1; }
    cmp -s bs.out "$new" || { echo "bspatch output differs for $name" >&2; exit 1; }
    printf "| %s (%s) | %d | %d | %d | %d | %d | %d | %s | %s | %s | %s, %s | %s, %s | %s, %s |\n" "$name" "$versions" \
      "$(stat -c %s "$old")" "$(stat -c %s "$new")" "$(stat -c %s ens.patch)" "$(stat -c %s plain.patch)" \
      "$(stat -c %s trans.patch)" "$(stat -c %s bs.patch)" \
      "$(awk -v a="$(stat -c %s ens.patch)" -v b="$(stat -c %s bs.patch)" 'BEGIN {printf "%.2f", a / b}')" \
      "$generate" "$bsgenerate" \
      "$(mean_of times.csv mv-patch)" "$(peak_mib "$tool" patch "$old" ens.patch mv.out)" \
      "$(mean_of times.csv mv-trans)" "$(peak_mib "$tool" patch "$old" trans.patch tr.out)" \
      "$(mean_of times.csv bs-apply)" "$(peak_mib bspatch "$old" bs.out bs.patch)"
  done
  exit 0
fi

echo "| pair | old bytes | new bytes | mvpatch patch (method 2, header) | bsdiff patch | mvpatch diff: s, MiB | bsdiff: s, MiB | mvpatch apply s | bspatch s |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for entry in "${pairs[@]}"; do
  IFS='|' read -r name old new versions <<<"$entry"
  hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv times.csv \
    -n mv-diff "$tool diff $old $new mv.patch --method 2 --header" \
    -n bs-diff "bsdiff $old $new bs.patch" \
    -n mv-apply "$tool apply $old mv.patch mv.out --header" \
    -n bs-apply "bspatch $old bs.out bs.patch" >/dev/null 2>hyperfine.log
  cmp -s mv.out "$new" || { echo "mvpatch output differs for $name" >&2; exit 1; }
  cmp -s bs.out "$new" || { echo "bspatch output differs for $name" >&2; exit 1; }
  mv_mem=$(peak_mib "$tool" diff "$old" "$new" mv.patch --method 2 --header)
  bs_mem=$(peak_mib bsdiff "$old" "$new" bs.patch)
  mv_size=$(stat -c %s mv.patch)
  bs_size=$(stat -c %s bs.patch)
  printf "| %s (%s) | %d | %d | %d | %d | %s, %s | %s, %s | %s | %s |\n" "$name" "$versions" \
    "$(stat -c %s "$old")" "$(stat -c %s "$new")" "$mv_size" "$bs_size" \
    "$(mean_of times.csv mv-diff)" "$mv_mem" "$(mean_of times.csv bs-diff)" "$bs_mem" \
    "$(mean_of times.csv mv-apply)" "$(mean_of times.csv bs-apply)"
done

