#!/usr/bin/env bash
# Makes two releases of a small sample client with mv3-release and serves nothing: release 2
# changes the updater, a library and part of a data file, adds a file and a required pre-install
# command, and deletes a file. The run script appends "release N" to the file $MV3_SAMPLE_RECORD
# names; the pre-install command waits while the file $MV3_SAMPLE_HOLD names exists.
# Usage: scripts/sample-releases.sh BUILD_DIR WORK_DIR
#   makes WORK_DIR/rel1, WORK_DIR/rel2 (client/ and updater/ each) and WORK_DIR/www (the server's
#   root: updater-images/client/N and the version answer mv3-client-2).
set -euo pipefail
build=$1
work=$2
update_program=$build/src/update
tool=$build/tools/mv3-release/mv3-release
key_dir=$build/src/keys/$(sed -n 's/^MV3_KEY_SCHEME:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ ! -f "$key_dir/publisher.key" ]; then
  echo "sample-releases: no test key pair in $key_dir" >&2
  exit 77
fi

for release in 1 2; do
  client=$work/rel$release/client
  mkdir -p "$client/data" "$client/lib" "$work/rel$release/updater"
  # shellcheck disable=SC2016 # expanded by the run script
  printf '#!/bin/sh\necho release %s >> "$MV3_SAMPLE_RECORD"\n' "$release" >"$client/mv3client_runscript.sh"
  chmod 755 "$client/mv3client_runscript.sh"
  head -c 60000 /dev/urandom >"$client/lib/libmorvane.so.1"
  chmod 755 "$client/lib/libmorvane.so.1"
  # The updater of each release is this build's, without debug information, marked with its release.
  printf 'Morvane updater of release %s\n' "$release" >"$work/note"
  objcopy --strip-debug --add-section .mv3release="$work/note" "$update_program" "$work/rel$release/updater/update"
  chmod 755 "$work/rel$release/updater/update"
done
head -c 400000 /dev/urandom | base64 >"$work/rel1/client/data/levels.txt"
{
  head -c 200000 "$work/rel1/client/data/levels.txt"
  echo "level 99: new"
  tail -c +200001 "$work/rel1/client/data/levels.txt"
} >"$work/rel2/client/data/levels.txt"
echo "only in release 1" >"$work/rel1/client/data/retired.txt"
echo "new in release 2" >"$work/rel2/client/data/added.txt"
mkdir -p "$work/rel2/client/tools"
# shellcheck disable=SC2016 # expanded by the command
printf '#!/bin/sh\nwhile [ -n "$MV3_SAMPLE_HOLD" ] && [ -e "$MV3_SAMPLE_HOLD" ]; do sleep 0.1; done\n' \
  >"$work/rel2/client/tools/migrate.sh"
chmod 755 "$work/rel2/client/tools/migrate.sh"
echo "preinstall tools/migrate.sh required dir=__MV3_DIR__" >"$work/rel2/client/mv3-release.manifest"

www=$work/www
keys=(--key "$key_dir/publisher.key" --pub "$key_dir/publisher.pub")
mkdir -p "$www/updater-images/client"
"$tool" build --version 1 --client "$work/rel1/client" --updater "$work/rel1/updater" "${keys[@]}" \
  --out "$www/updater-images/client" >/dev/null
"$tool" build --version 2 --client "$work/rel2/client" --updater "$work/rel2/updater" \
  --previous "$work/rel1/client:$work/rel1/updater" "${keys[@]}" --out "$www/updater-images/client" >/dev/null
"$tool" channels --stable 2:3.0.2 --key "$key_dir/publisher.key" --out "$www" >/dev/null
