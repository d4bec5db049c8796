#!/usr/bin/env bash
# Plan compilation against `sha512sum` over the same installation, interleaved in one run:
# 10,000 files, 2 GB in all, every one up to date (page cache warm), client mode.
# Usage: scripts/bench-plan.sh [build directory (default build-bench-app)] [work directory]
# Prints medians of ROUNDS runs (default 5), the ratio and the peak memory of both.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
build=$bench_root/build-bench-app work=/tmp/mv3-bench-plan
bench_args build/ work/ -- "$@"
rounds=${ROUNDS:-5}

bench_build_app "$build" bench/benchplan
driver=$build/bench/benchplan

install=$work/install
temp=$work/temp
mkdir -p "$install" "$temp"
if [ ! -f "$work/files.ready" ]; then
  for d in $(seq 0 99); do
    mkdir -p "$install/dir$d"
    for f in $(seq 0 99); do
      head -c 204800 /dev/urandom > "$install/dir$d/file$f.bin"
    done
  done
  touch "$work/files.ready"
fi
(cd "$install" && find . -type f -printf '%P\0' | sort -z > "$work/list")
if [ ! -f "$temp/mv3_client_linux_amd64.ini" ]; then
  {
    echo "[data]"
    (cd "$install" && xargs -0 sha512sum < "$work/list") |
      while read -r digest name; do echo "$name=$digest::204800"; done
  } > "$temp/mv3_client_linux_amd64.ini"
fi

now() { date +%s.%N; }
elapsed() { local t0; t0=$(now); "$@" >/dev/null 2>&1; echo "$(now) - $t0" | bc; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
hashall() { (cd "$install" && xargs -0 sha512sum < "$work/list"); }
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

# Warm the page cache so that both sides read from memory.
hashall >/dev/null
"$driver" "$temp" "$install" 1
sums=(); ours=()
for r in $(seq "$rounds"); do
  for side in $( ((r % 2)) && echo "sum ours" || echo "ours sum"); do
    if [ "$side" = sum ]; then
      sums+=("$(elapsed hashall)")
    else
      ours+=("$(elapsed "$driver" "$temp" "$install" 1)")
    fi
  done
done
s=$(median "${sums[@]}")
o=$(median "${ours[@]}")
echo "sha512sum over 10,000 files (2 GB): ${s} s (runs: ${sums[*]})"
echo "plan compilation, all up to date:   ${o} s (runs: ${ours[*]})"
echo "ratio plan / sha512sum: $(echo "scale=2; $o / $s" | bc)"
echo "peak RSS sha512sum: $(peak bash -c "cd '$install' && xargs -0 sha512sum < '$work/list'") KiB," \
  "plan compilation: $(peak "$driver" "$temp" "$install" 1) KiB"
