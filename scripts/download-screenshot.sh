#!/usr/bin/env bash
# Takes docs/download-progress.png: the real update program under Xvfb while the first phase
# downloads the sample release's updater, slowed by a rate cap so that the bytes, the speed and
# the time left are on the progress bar. Usage: scripts/download-screenshot.sh [build-dir]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/test-server.sh
. "$src/scripts/test-server.sh"
build=$(cd "${1:-$src/build}" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$src/scripts/sample-releases.sh" "$build" "$work"
start_test_server "$build/tests/support/testhttpserver" "$work/www" "$work/server.out"

mkdir -p "$work/install" "$work/config" "$work/home" "$work/tmp"
cp -a "$work/rel1/client/." "$work/rel1/updater/." "$work/install/"
printf '[update]\nmaxrate=%s\n' "${MAXRATE:-4}" >"$work/install/update.ini"
: >"$work/tmp/mv3_update_log"
use_dialog_pilot "$build"
export MV3_CONFIG_DIR="$work/config/" HOME="$work/home" TMPDIR="$work/tmp" LANG=C
mkfifo "$work/commands"
# Eight seconds into the downloads the estimate has its first samples behind it.
cat >"$work/run.sh" <<RUN
cd "$work/install"
./update <"$work/commands" >"$work/pilot.log" 2>&1 &
exec 3>"$work/commands"
until grep -qs 'Downloading files' "$work"/tmp/morvane_update_log/*.log; do sleep 0.2; done
sleep 8
import -window root "$work/screen.png"
kill \$! || true
RUN
timeout 300 xvfb-run -a -s "-screen 0 800x500x24" sh "$work/run.sh"
convert "$work/screen.png" -trim +repage "$src/docs/download-progress.png"
echo "wrote $src/docs/download-progress.png"
