#!/usr/bin/env bash
# Sets everything up, builds, and performs a real two-phase update: two releases of a small sample
# client are made with mv3-release, served over HTTP, and the first one installed is updated to the
# second by the updater, which must leave the installation byte for byte equal to the second release.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
# shellcheck source=scripts/test-server.sh
. scripts/test-server.sh
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(nproc)" update mv3-release dialogpilot >/dev/null

# The address the build compiled in: the version server's query URL and the update image base.
query_url=$(sed -n 's/^MV3_VERSION_QUERY_URL:STRING=//p' build/CMakeCache.txt)
image_url=$(sed -n 's/^MV3_UPDATE_IMAGE_URL:STRING=//p' build/CMakeCache.txt)
hostport=$(echo "$query_url" | sed -E 's#^http://([^/]+)/.*#\1#')
host=${hostport%:*}
port=${hostport##*:}
query_path=/${query_url#http://*/}
image_path=/${image_url#http://*/}
if [ "${query_url#http://"$hostport"/}" = "$query_url" ] || [ "${image_url#http://"$hostport"/}" = "$image_url" ]; then
  echo "demo: the build's version server and update images must share one plain-HTTP host" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=
phase_one_pid=
# Updaters this demo started: the first by its id, the second (started detached by the first) by
# its program, which lies in this demo's own folder.
cleanup() {
  if [ -n "$phase_one_pid" ]; then kill "$phase_one_pid" 2>/dev/null || true; fi
  end_run "$work"
}
trap cleanup EXIT
started=$(date +%s)

echo "== two releases of a sample client"
# The client program: release 2 changes its code; it reports each start to MV3_DEMO_REPORT.
make_client() { # version extra-code output
  cat >"$work/client.c" <<EOF
#include <stdio.h>
#include <stdlib.h>
$2
int main(void)
{
    const char *report = getenv("MV3_DEMO_REPORT");
    FILE *out = report ? fopen(report, "a") : stdout;
    if (!out)
        return 1;
    fprintf(out, "Morvane client $1 started\n");
    return fclose(out) == 0 ? 0 : 1;
}
EOF
  cc -O2 -o "$3" "$work/client.c"
}
make_library() { # version output
  printf 'const char *morvane_version(void) { return "%s"; }\n' "$1" >"$work/lib.c"
  cc -O2 -shared -fPIC -o "$2" "$work/lib.c"
}
# The updater of each release is this build's (without its debug information), marked with the
# release it belongs to.
make_updater() { # release output
  printf 'Morvane updater of release %s\n' "$1" >"$work/note"
  objcopy --strip-debug --add-section .mv3release="$work/note" build/src/update "$2"
  chmod 755 "$2"
  if [ -d build/src/translations ]; then
    mkdir -p "$(dirname "$2")/translations"
    cp build/src/translations/update_*.qm "$(dirname "$2")/translations/" 2>/dev/null || true
  fi
}
for release in 1 2; do
  client=$work/rel$release/client
  mkdir -p "$client/data" "$client/lib" "$work/rel$release/updater"
  # shellcheck disable=SC2016 # expanded by the run script, not here
  printf '#!/bin/sh\ncd "$(dirname "$0")" && exec ./mv3client_linux_amd64 "$@"\n' >"$client/mv3client_runscript.sh"
  chmod 755 "$client/mv3client_runscript.sh"
  head -c 300000 /dev/urandom | base64 >"$client/data/levels.txt"
  make_updater "$release" "$work/rel$release/updater/update"
done
make_client 3.0.1 "" "$work/rel1/client/mv3client_linux_amd64"
make_client 3.0.2 "int unused_helper(int x) { return x * 3 + 1; }" "$work/rel2/client/mv3client_linux_amd64"
make_library 3.0.1 "$work/rel1/client/lib/libmorvane.so.1"
make_library 3.0.2 "$work/rel2/client/lib/libmorvane.so.1"
# Release 2 changes most of a data file, adds one and drops one.
cp "$work/rel1/client/data/levels.txt" "$work/rel2/client/data/levels.txt"
printf 'level 99: new\n' >>"$work/rel2/client/data/levels.txt"
echo "only in release 1" >"$work/rel1/client/data/retired.txt"
echo "new in release 2" >"$work/rel2/client/data/added.txt"

tool=build/tools/mv3-release/mv3-release
# The build's test key pair, generated for the key scheme the build was configured with.
key_dir=build/src/keys/$(sed -n 's/^MV3_KEY_SCHEME:[A-Z]*=//p' build/CMakeCache.txt)
if [ ! -f "$key_dir/publisher.key" ]; then
  echo "demo: no test key pair in $key_dir (the build compiles in a publisher key; sign with its private half)" >&2
  exit 1
fi
keys=(--key "$key_dir/publisher.key" --pub "$key_dir/publisher.pub")
www=$work/www
mkdir -p "$www$image_path"
"$tool" build --version 1 --client "$work/rel1/client" --updater "$work/rel1/updater" "${keys[@]}" \
  --out "$www$image_path" >/dev/null
"$tool" build --version 2 --client "$work/rel2/client" --updater "$work/rel2/updater" \
  --previous "$work/rel1/client:$work/rel1/updater" "${keys[@]}" --out "$www$image_path"
mkdir -p "$www$(dirname "$query_path")"
"$tool" channels --stable 2:3.0.2 --out "$www$(dirname "$query_path")" >/dev/null

echo "releases made in $(($(date +%s) - started)) s"
echo "== serving $www on $hostport"
python3 -m http.server "$port" --bind "$host" --directory "$www" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://$hostport$query_path" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "demo: the HTTP server did not start (is $hostport in use?)" >&2; exit 1; }
  sleep 0.1
done

echo "== release 1 installed, updating to release 2"
install=$work/install
mkdir -p "$install" "$work/tmp" "$work/config" "$work/home"
cp -a "$work/rel1/client/." "$work/rel1/updater/." "$install/"
# The updater writes its log when this marker is in its temporary path.
: >"$work/tmp/mv3_update_log"
report=$work/client-started
(
  cd "$install"
  use_dialog_pilot "$repo/build"
  export TMPDIR=$work/tmp MV3_CONFIG_DIR=$work/config/ HOME=$work/home QT_QPA_PLATFORM=offscreen LANG=C \
    MV3_DEMO_REPORT=$report
  exec ./update </dev/null >"$work/pilot.log" 2>&1
) &
phase_one_pid=$!
update_started=$(date +%s)

# Both phases run on their own; the client's first start says the update is over. A message box
# means something failed: the dialog pilot prints it.
deadline=$(($(date +%s) + 120))
while [ ! -s "$report" ]; do
  if grep -q '^box' "$work/pilot.log" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
    echo "demo: the update did not finish:" >&2
    grep '^box' "$work/pilot.log" >&2 || echo "(no answer within 120 s)" >&2
    cat "$work"/tmp/morvane_update_log/*.log 2>/dev/null | grep -E 'message|Error|failed|Failed' | tail -n 20 >&2 || true
    exit 1
  fi
  sleep 0.2
done
phase_one_pid=
echo "both phases done in $(($(date +%s) - update_started)) s"
cat "$report"

echo "== the installation against release 2"
expected=$work/expected
mkdir -p "$expected"
cp -a "$work/rel2/client/." "$work/rel2/updater/." "$expected/"
# The second phase ends by starting the client; the installation is final once it has exited.
for _ in $(seq 50); do
  [ -z "$(find "$work/tmp" -maxdepth 1 -name 'morvane_temp_*' -print -quit)" ] && break
  sleep 0.1
done
diff -r "$expected" "$install"
for path in mv3client_linux_amd64 mv3client_runscript.sh update lib/libmorvane.so.1; do
  [ -x "$install/$path" ] || { echo "demo: $path is not executable" >&2; exit 1; }
done
cmp -s "$work/rel1/updater/update" "$install/update" && { echo "demo: the updater was not replaced" >&2; exit 1; }
logs=$(find "$work/tmp/morvane_update_log" -name '*.log' | wc -l)
echo "identical: $(find "$install" -type f | wc -l) files, the updater included ($logs phases logged)"
echo "retired.txt deleted, added.txt added, levels.txt patched, program, library and updater replaced"
echo "releases, serving and update took $(($(date +%s) - started)) s after the build"
