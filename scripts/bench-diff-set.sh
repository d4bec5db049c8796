#!/usr/bin/env bash
# Measures `mvpatch diff` against bsdiff, xdelta3 and zstd on the difference benchmark set.
# Usage: scripts/bench-diff-set.sh [--update-ledger] [--runs N] [--work DIR] [MVPATCH_BINARY]
#
# The set (shared libraries, a large program, minified JavaScript, text) is fetched by
# scripts/fetch-diff-bench-set.sh into the work folder (default /tmp/mv3-bench-set), never
# committed. For each pair: the patch sizes of `mvpatch diff` (method 2, with header), bsdiff,
# `xdelta3 -9 -e -s` and `zstd --patch-from -19 --long=27`; one run each of `mvpatch diff` and
# bsdiff under /usr/bin/time (wall time, peak resident memory); and the apply time of `mvpatch
# apply` and bspatch (hyperfine mean over N runs, default 3, after one warm-up). Both tools'
# outputs are compared with the new file. Prints a Markdown table; --update-ledger rewrites
# bench/patch-sizes.csv; the sizes are drawn as docs/diff-patch-sizes.png (Debian's matplotlib).
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
update_ledger=0 runs=3 work=/tmp/mv3-bench-set tool=
bench_args --update-ledger --runs= --work/ tool/ -- "$@"
root=$PWD
bench_mvpatch_tool
# The peers and the chart's library are Debian packages used only here.
if ! command -v xdelta3 >/dev/null || ! command -v zstd >/dev/null || ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  apt-get install -y -q --no-install-recommends xdelta3 zstd python3-matplotlib >/dev/null
fi
for needed in bsdiff bspatch xdelta3 zstd hyperfine /usr/bin/time; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done

scripts/fetch-diff-bench-set.sh "$work" >/dev/null
cd "$work"

# One run under /usr/bin/time: "wall seconds, peak MiB".
timed() {
  /usr/bin/time -f "%e %M" -o time.tmp "$@" >/dev/null
  awk '{printf "%.2f, %.1f", $1, $2 / 1024}' time.tmp
}
mean_of() { awk -F, -v c="$2" '$1 == c {printf "%.3f", $2}' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

echo "| pair | old bytes | new bytes | mvpatch | bsdiff | ratio | xdelta3 -9 | zstd -19 --long | mvpatch diff: s, MiB | bsdiff: s, MiB | mvpatch apply s | bspatch s |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
csv=$work/sizes.csv
echo "pair,versions,old_bytes,new_bytes,mvpatch_method2_header_bytes,bsdiff_bytes,xdelta3_bytes,zstd_bytes" > "$csv"
while IFS=$'\t' read -r name old new versions; do
  mv_gen=$(timed "$tool" diff "$old" "$new" mv.patch --method 2 --header)
  bs_gen=$(timed bsdiff "$old" "$new" bs.patch)
  xdelta3 -9 -e -f -s "$old" "$new" xd.patch
  zstd -q -f -19 --long=27 --patch-from="$old" "$new" -o zs.patch
  hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv times.csv \
    -n mv-apply "$tool apply $old mv.patch mv.out --header" \
    -n bs-apply "bspatch $old bs.out bs.patch" >/dev/null 2>hyperfine.log
  cmp -s mv.out "$new" || { echo "mvpatch output differs for $name" >&2; exit 1; }
  cmp -s bs.out "$new" || { echo "bspatch output differs for $name" >&2; exit 1; }
  sizes=("$(stat -c %s mv.patch)" "$(stat -c %s bs.patch)" "$(stat -c %s xd.patch)" "$(stat -c %s zs.patch)")
  printf "| %s (%s) | %d | %d | %d | %d | %s | %d | %d | %s | %s | %s | %s |\n" "$name" "$versions" \
    "$(stat -c %s "$old")" "$(stat -c %s "$new")" "${sizes[0]}" "${sizes[1]}" \
    "$(ratio "${sizes[0]}" "${sizes[1]}")" "${sizes[2]}" "${sizes[3]}" "$mv_gen" "$bs_gen" \
    "$(mean_of times.csv mv-apply)" "$(mean_of times.csv bs-apply)"
  echo "$name,$versions,$(stat -c %s "$old"),$(stat -c %s "$new"),${sizes[0]},${sizes[1]},${sizes[2]},${sizes[3]}" >> "$csv"
done < pairs.tsv

if [ "$update_ledger" = 1 ]; then
  cp "$csv" "$root/bench/patch-sizes.csv"
  echo "ledger written to bench/patch-sizes.csv"
fi

/usr/bin/python3 - "$csv" "$root/docs/diff-patch-sizes.png" <<'EOF'
import csv, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

rows = list(csv.DictReader(open(sys.argv[1])))
tools = [("mvpatch_method2_header_bytes", "mvpatch diff"), ("xdelta3_bytes", "xdelta3 -9"),
         ("zstd_bytes", "zstd -19 --long")]
fig, ax = plt.subplots(figsize=(11, 5))
width = 0.8 / len(tools)
for k, (key, label) in enumerate(tools):
    ratios = [int(r[key]) / int(r["bsdiff_bytes"]) for r in rows]
    xs = [i + (k - (len(tools) - 1) / 2) * width for i in range(len(rows))]
    bars = ax.bar(xs, ratios, width, label=label)
    ax.bar_label(bars, labels=[f"{v:.2f}" for v in ratios], fontsize=7, rotation=90, padding=2)
ax.axhline(1.0, color="black", linewidth=1, label="bsdiff")
ax.axhline(0.9, color="grey", linewidth=1, linestyle="--", label="0.9 x bsdiff")
ax.set_yscale("log")
ax.set_ylabel("patch size relative to bsdiff (log scale)")
ax.set_xticks(range(len(rows)))
ax.set_xticklabels([r["pair"] for r in rows], rotation=25, ha="right", fontsize=8)
ax.set_title("Difference patch sizes against bsdiff (smaller is better)")
ax.legend(fontsize=8)
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
EOF
echo "chart written to docs/diff-patch-sizes.png"
