#!/usr/bin/env bash
# Resume figures for one 1 GB file, downloaded by DownloadTaskSpecification (benchdownload):
#   drops   - the test server drops every connection after 50 MB: time, and the body bytes the
#             server sent against the file's size
#   kill    - the download is killed (SIGKILL) once 60% of the file is on disk and started again
#             with the partial file kept: the bytes the second run fetched
#   healthy - no faults, python's sendfile server: ours against `curl -o`, and against an older
#             benchdownload when BASELINE names one (the code before resuming)
# Usage: scripts/bench-resume.sh [build directory (default build)] [work directory]
# ROUNDS (default 3) rounds of the healthy comparison, the sides rotating through the places of a round.
set -euo pipefail
# shellcheck source=scripts/bench-args.sh
. "$(dirname "$0")/bench-args.sh"
build=$bench_root/build work=/tmp/mv3-bench-resume
baseline=${BASELINE:-}
[ -z "$baseline" ] || baseline=$(bench_absolute "$baseline")
bench_args build/ work/ -- "$@"
rounds=${ROUNDS:-3}

ninja -C "$build" -j2 benchdownload testhttpserver >/dev/null
driver=$build/tests/support/benchdownload
server=$build/tests/support/testhttpserver
size=1000000000
version=1
files=$work/root/updater-images/client/$version
mkdir -p "$files" "$work/out"
[ "$(stat -c %s "$files/big.bin" 2>/dev/null || echo 0)" = "$size" ] ||
  head -c "$size" /dev/urandom >"$files/big.bin"
cat "$files/big.bin" >/dev/null

server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
trap stop_server EXIT
# start_server [testhttpserver options]: the test server with a byte count after each connection.
start_server() {
  rm -f "$work/server.out"
  "$server" --port 0 --root "$work/root" --report-sent "$@" >"$work/server.out" &
  server_pid=$!
  until head -n 1 "$work/server.out" 2>/dev/null | grep -q '^http://'; do
    kill -0 "$server_pid"
    sleep 0.1
  done
  base=$(head -n 1 "$work/server.out")/updater-images/client
}
# The server's count once every connection it accepted has ended.
sent() {
  until [ "$(grep -c '^request' "$work/server.out")" = "$(grep -c '^sent ' "$work/server.out")" ]; do sleep 0.05; done
  awk '/^sent / { n = $2 } END { print n + 0 }' "$work/server.out"
}
now() { date +%s.%N; }
ratio() { echo "scale=3; $1 / $2" | bc; }
fresh() { rm -rf "$work/out"; mkdir -p "$work/out"; sync; }

# Drops: every connection ends after 50 MB; each attempt continues where the last one ended.
fresh
start_server --close-after 50000000
t0=$(now)
"$driver" "$base" "$version" "$work/out" big.bin >/dev/null 2>&1
drop_time=$(echo "$(now) - $t0" | bc)
cmp "$work/out/big.bin" "$files/big.bin"
drop_sent=$(sent)
stop_server
echo "drops: completed in $drop_time s; server sent $drop_sent bytes, $(ratio "$drop_sent" "$size")x the file"
if [ -n "$baseline" ]; then
  fresh
  start_server --close-after 50000000
  if "$baseline" "$base" "$version" "$work/out" big.bin >/dev/null 2>&1; then outcome=completed; else outcome=failed; fi
  echo "drops, baseline: $outcome; server sent $(sent) bytes"
  stop_server
fi

# Kill at 60%: the partial file lives in OUT_DIR/.partial as in a session folder.
fresh
start_server
partial=$work/out/.partial/$(printf %s big.bin | sha1sum | cut -d' ' -f1).part
MV3_BENCH_KEEP_PARTIAL=1 "$driver" "$base" "$version" "$work/out" big.bin >"$work/killed.log" 2>&1 &
victim=$!
until [ "$(stat -c %s "$partial" 2>/dev/null || echo 0)" -ge $((size * 6 / 10)) ]; do
  kill -0 "$victim" 2>/dev/null || { cat "$work/killed.log" >&2; exit 1; }
  sleep 0.02
done
kill -KILL "$victim"
wait "$victim" 2>/dev/null || true
kept=$(stat -c %s "$partial")
first_sent=$(sent)
MV3_BENCH_KEEP_PARTIAL=1 "$driver" "$base" "$version" "$work/out" big.bin >/dev/null 2>&1
cmp "$work/out/big.bin" "$files/big.bin"
second_sent=$(($(sent) - first_sent))
stop_server
echo "kill at 60%: $kept bytes kept; the second run fetched $second_sent bytes," \
  "$(ratio "$second_sent" "$size")x the file"

# Healthy link: the same server and clients as scripts/bench-download.sh.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 bench/sendfile_server.py "$port" "$work/root" >/dev/null 2>&1 &
server_pid=$!
base=http://127.0.0.1:$port/updater-images/client
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "$base/$version/big.bin" && break; sleep 0.1; done
sides="curl ours"
[ -z "$baseline" ] || sides="$sides baseline"
# Wall time, and CPU time (user + system), which a machine shared with other work disturbs less.
declare -A times cpus
for r in $(seq "$rounds"); do
  # Each side takes each place in turn: the place in a round shifts the times by more than 5%.
  read -ra list <<<"$sides"
  shift_by=$(((r - 1) % ${#list[@]}))
  order="${list[*]:shift_by} ${list[*]:0:shift_by}"
  line="round $r:"
  for side in $order; do
    fresh
    case $side in
      curl) command=(curl -sf -o "$work/out/big.bin" "$base/$version/big.bin") ;;
      ours) command=("$driver" "$base" "$version" "$work/out" big.bin) ;;
      baseline) command=("$baseline" "$base" "$version" "$work/out" big.bin) ;;
    esac
    /usr/bin/time -o "$work/time" -f '%e %U %S' "${command[@]}" >/dev/null 2>&1
    cmp "$work/out/big.bin" "$files/big.bin"
    read -r t user system <"$work/time"
    cpu=$(echo "$user + $system" | bc)
    times[$side]="${times[$side]:-} $t"
    cpus[$side]="${cpus[$side]:-} $cpu"
    line="$line $side $t s (CPU $cpu s)"
  done
  echo "$line" >&2
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# shellcheck disable=SC2086 # the lists are space-separated numbers
c=$(median ${times[curl]}) o=$(median ${times[ours]}) oc=$(median ${cpus[ours]})
echo "healthy: curl -o $c s, ours $o s (CPU $oc s); ours at $(ratio "$c" "$o")x curl's throughput"
if [ -n "$baseline" ]; then
  # shellcheck disable=SC2086
  b=$(median ${times[baseline]}) bcpu=$(median ${cpus[baseline]})
  echo "healthy: baseline $b s (CPU $bcpu s), at $(ratio "$c" "$b")x curl's;" \
    "ours at $(ratio "$b" "$o")x the baseline's throughput, $(ratio "$oc" "$bcpu")x its CPU time"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
