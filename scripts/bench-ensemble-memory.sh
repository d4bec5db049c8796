#!/usr/bin/env bash
# Measures the memory and CPU time of ensemble generation against bsdiff, and against an earlier build.
# Usage: scripts/bench-ensemble-memory.sh [--runs N] [--before MVPATCH] [--tool MVPATCH] [--callgrind] OLD NEW [OLD NEW]...
#
# For each pair: user and system CPU and peak resident memory (/usr/bin/time) of `mvpatch ensemble`
# (this build, and the --before build when given) and of `bsdiff`, each run N times (default 3,
# alternating, so that a change of load hits all sides alike); then whether the two builds' patches
# are byte-identical. --callgrind adds callgrind's instruction count of one run of each build, which
# the load does not distort. Work files go to $BENCH_ENSEMBLE_WORK (default /tmp/mv3-bench-ensgen).
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
runs=3 before='' tool='' callgrind=0
declare -a files=()
bench_args --runs= --before/ --tool/ --callgrind files.../ -- "$@"
if [ ${#files[@]} -lt 2 ] || [ $((${#files[@]} % 2)) -ne 0 ]; then bench_usage; fi
bench_mvpatch_tool
for needed in bsdiff /usr/bin/time; do
  command -v "$needed" >/dev/null || { echo "missing $needed" >&2; exit 1; }
done
[ "$callgrind" = 0 ] || command -v valgrind >/dev/null || { echo "missing valgrind" >&2; exit 1; }

work=${BENCH_ENSEMBLE_WORK:-/tmp/mv3-bench-ensgen}
mkdir -p "$work"
declare -A sides=([after]=$tool)
[ -z "$before" ] || sides[before]=$before

# measure LABEL OUT COMMAND...: one run, printed as "LABEL user system peak-KiB".
measure() {
  local label=$1 out=$2
  shift 2
  /usr/bin/time -f "$label %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }
  cat "$work/time"
  [ -s "$out" ] || { echo "$label wrote no patch" >&2; exit 1; }
}

printf '# load before: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
for ((pair = 0; pair < ${#files[@]}; pair += 2)); do
  old=${files[pair]} new=${files[pair + 1]}
  name=$(basename "$new")
  echo "## $name ($(stat -c %s "$old") -> $(stat -c %s "$new") bytes)"
  for ((run = 1; run <= runs; ++run)); do
    for side in "${!sides[@]}"; do
      measure "mvpatch-$side" "$work/$name.$side" "${sides[$side]}" ensemble "$old" "$new" "$work/$name.$side"
    done
    measure bsdiff "$work/$name.bsdiff" bsdiff "$old" "$new" "$work/$name.bsdiff"
  done | sort | awk '{ user[$1] += $2; sys[$1] += $3; if ($4 > peak[$1]) peak[$1] = $4; n[$1]++ }
    END { for (k in n) printf "%-16s user %.2f s  system %.2f s  peak %d KiB (mean of %d runs, peak of all)\n",
          k, user[k] / n[k], sys[k] / n[k], peak[k], n[k] }'
  if [ -n "$before" ]; then
    if cmp -s "$work/$name.before" "$work/$name.after"; then
      echo "patches byte-identical ($(stat -c %s "$work/$name.after") bytes)"
    else
      echo "patches DIFFER: before $(stat -c %s "$work/$name.before"), after $(stat -c %s "$work/$name.after") bytes"
    fi
  fi
  if [ "$callgrind" = 1 ]; then
    for side in "${!sides[@]}"; do
      valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$side" "${sides[$side]}" ensemble \
        "$old" "$new" "$work/$name.cg" >/dev/null 2>"$work/callgrind.log"
      echo "mvpatch-$side instructions: $(sed -n 's/.*Collected : //p' "$work/callgrind.log")"
    done
  fi
done
printf '# load after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
