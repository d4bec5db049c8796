#!/usr/bin/env bash
# Takes docs/update-in-progress.png: a real two-phase update of the sample releases under Xvfb,
# photographed while the second phase waits in its pre-install command, the details log open.
# Usage: scripts/update-screenshot.sh [build-dir]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/test-server.sh
. "$src/scripts/test-server.sh"
build=$(cd "${1:-$src/build}" && pwd)
work=$(mktemp -d)
# Removing the folder also releases a pre-install command still held.
trap 'end_run "$work"' EXIT

serve_sample_releases "$build" "$work"

mkdir -p "$work/install" "$work/config" "$work/home" "$work/tmp"
cp -a "$work/rel1/client/." "$work/rel1/updater/." "$work/install/"
: >"$work/tmp/mv3_update_log"
: >"$work/hold"
export MV3_SAMPLE_HOLD=$work/hold MV3_SAMPLE_RECORD=$work/client-started
use_dialog_pilot "$build"
export MV3_CONFIG_DIR="$work/config/" HOME="$work/home" TMPDIR="$work/tmp" LANG=C
# Both phases read the dialog pilot's commands from one FIFO; the second phase, paused by the
# held pre-install command, opens its details log and is photographed.
mkfifo "$work/commands"
cat >"$work/run.sh" <<RUN
cd "$work/install"
./update <"$work/commands" >"$work/pilot.log" 2>&1 &
exec 3>"$work/commands"
until grep -qs 'Starting tools/migrate.sh' "$work"/tmp/morvane_update_log/*.log; do sleep 0.2; done
echo "click detailsButton" >&3
sleep 2
import -window root "$work/screen.png"
rm -f "$work/hold"
until [ -s "$work/client-started" ]; do sleep 0.2; done
RUN
timeout 300 xvfb-run -a -s "-screen 0 800x500x24" sh "$work/run.sh"
convert "$work/screen.png" -trim +repage "$src/docs/update-in-progress.png"
echo "wrote $src/docs/update-in-progress.png"
