#!/usr/bin/env bash
# Measures ensemble patches against bsdiff on two consecutive releases of one program built as ARM
# ELF, PE32, PE32+ and Mach-O x86-64, and of two Debian armhf libraries (with relocation tables),
# and (with --containers) the new release's container sizes.
# The written ensemble patch is the smaller of its two forms; the one without transformations
# (--plain) is shown beside it.
# Usage: scripts/bench-foreign-ensemble.sh [--containers] [MVPATCH_BINARY]
#
# The programs come from scripts/fetch-foreign-binaries.sh (into $MV3_FOREIGN_BINARIES, default
# build/foreign-binaries). Each patch is generated and applied once under /usr/bin/time (wall
# seconds, peak resident memory); both patches must restore the new release exactly.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
containers=0 tool=
bench_args --containers tool/ -- "$@"
bench_mvpatch_tool
for needed in bsdiff bspatch /usr/bin/time; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done

binaries=$(realpath "${MV3_FOREIGN_BINARIES:-build/foreign-binaries}")
new_version=$(sed -n 's/^esbuild_version=//p' scripts/fetch-foreign-binaries.sh)
old_version=$(sed -n 's/^esbuild_previous=//p' scripts/fetch-foreign-binaries.sh)
work=${BENCH_FOREIGN_WORK:-/tmp/mv3-bench-foreign}
mkdir -p "$work"
cd "$work"

openssl_old=$(cat "$binaries/arm-libssl3-old.version")
openssl_new=$(cat "$binaries/arm-libssl3-new.version")
# kind|old release's file|new release's file
pairs=(
  "ELF_32_ARM|arm-esbuild-$old_version|arm-esbuild-$new_version"
  "WIN_32_X86|pe32-esbuild-$old_version.exe|pe32-esbuild-$new_version.exe"
  "WIN_32_X64|pe32plus-esbuild-$old_version.exe|pe32plus-esbuild-$new_version.exe"
  "MACHO_X64|macho-x64-esbuild-$old_version|macho-x64-esbuild-$new_version"
  "ELF_32_ARM, libcrypto.so.3 (libssl3 $openssl_old -> $openssl_new)|arm-libcrypto.so.3-old|arm-libcrypto.so.3-new"
  "ELF_32_ARM, libssl.so.3|arm-libssl.so.3-old|arm-libssl.so.3-new"
)

# The path of a fetched file.
release() {
  local path=$binaries/$1
  if [ ! -f "$path" ]; then
    echo "missing $path; run scripts/fetch-foreign-binaries.sh" >&2
    return 1
  fi
  echo "$path"
}

# Runs a command once; prints "seconds, MiB" of its wall time and peak resident memory.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.tmp" "$@" >"$work/command.out"
  awk '{printf "%.1f s, %.0f MiB", $1, $2 / 1024}' "$work/time.tmp"
}

echo "esbuild $old_version -> $new_version; libssl3 (armhf) $openssl_old -> $openssl_new"
echo
echo "| kind | old bytes | new bytes | ensemble patch (written) | transformations | without transformations | bsdiff patch | ensemble / bsdiff | \`mvpatch ensemble\` | \`bsdiff\` | \`mvpatch patch\` | \`bspatch\` |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for entry in "${pairs[@]}"; do
  IFS='|' read -r kind old_name new_name <<<"$entry"
  old=$(release "$old_name")
  new=$(release "$new_name")
  mv_make=$(measure "$tool" ensemble "$old" "$new" ens.patch)
  transformations=$(sed -n 's/^transformations: //p' command.out)
  "$tool" ensemble "$old" "$new" plain.patch --plain >/dev/null 2>&1
  bs_make=$(measure bsdiff "$old" "$new" bs.patch)
  mv_apply=$(measure "$tool" patch "$old" ens.patch mv.out)
  bs_apply=$(measure bspatch "$old" bs.out bs.patch)
  cmp -s mv.out "$new" || { echo "mvpatch output differs for $kind" >&2; exit 1; }
  cmp -s bs.out "$new" || { echo "bspatch output differs for $kind" >&2; exit 1; }
  mv_size=$(stat -c %s ens.patch)
  bs_size=$(stat -c %s bs.patch)
  printf "| %s | %d | %d | %d | %s | %d | %d | %s | %s | %s | %s | %s |\n" "$kind" "$(stat -c %s "$old")" \
    "$(stat -c %s "$new")" "$mv_size" "$transformations" "$(stat -c %s plain.patch)" "$bs_size" \
    "$(awk -v a="$mv_size" -v b="$bs_size" 'BEGIN {printf "%.3f", a / b}')" \
    "$mv_make" "$bs_make" "$mv_apply" "$bs_apply"
done

[ "$containers" = 1 ] || exit 0
echo
echo "| kind | new bytes | \`pack\` (directive 1) | \`pack --preprocess\` (directive 2) | d2 vs d1 |"
echo "|---|---:|---:|---:|---:|"
for entry in "${pairs[@]}"; do
  IFS='|' read -r kind _ new_name <<<"$entry"
  new=$(release "$new_name")
  "$tool" pack "$new" d1.pk >/dev/null
  "$tool" pack "$new" d2.pk --preprocess >/dev/null
  "$tool" unpack d2.pk restored >/dev/null
  cmp -s restored "$new" || { echo "directive-2 container differs for $kind" >&2; exit 1; }
  d1=$(stat -c %s d1.pk)
  d2=$(stat -c %s d2.pk)
  printf "| %s | %d | %d | %d | %s |\n" "$kind" "$(stat -c %s "$new")" "$d1" "$d2" \
    "$(awk -v a="$d2" -v b="$d1" 'BEGIN {printf "%+.1f%%", (a / b - 1) * 100}')"
done
