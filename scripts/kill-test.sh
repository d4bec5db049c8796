#!/usr/bin/env bash
# Kills a real two-phase update with SIGKILL at numbered steps of both phases, checks after each
# kill that every file of the installation is wholly its old or wholly its new version, then runs
# the updater again until the installation is exactly the new release and no session folder is
# left in the temporary folder. Prints a result table.
#
# Usage: scripts/kill-test.sh [--build DIR] [--sample N | --all | --points P:N,P:N...] [--steps NAMES]
#                             [--table FILE]
#   --sample N  N kill points spread evenly over the steps of both phases (default 60)
#   --all       every step of both phases
#   --points    explicit points, phase 1 (the updater updates itself) or 2 (the client is updated)
#   --steps     also the first step of phase 2 with each of these names (comma-separated), such as
#               "files flushed": the installation's new files are on disk, none has its name yet
#   --table     also write the table (Markdown) to FILE
#   --jobs J    run J points at a time (default 3)
# The build must have test hooks (any build type but Release) and its own test key pair.
# Exit status: 0 all points passed, 1 a point failed, 77 the build cannot run this test.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/test-server.sh
. "$src/scripts/test-server.sh"
build=$src/build
sample=60
jobs=3
points=
named_steps=
table_file=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --sample) sample=$2; shift 2 ;;
    --all) sample=0; shift ;;
    --points) points=$2; shift 2 ;;
    --steps) named_steps=$2; shift 2 ;;
    --table) table_file=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "kill-test: unknown argument $1" >&2; exit 2 ;;
  esac
done

update_program=$build/src/update
server_program=$build/tests/support/testhttpserver
plugins=$build/tests/src/dialogpilot/plugins
for needed in "$update_program" "$build/tools/mv3-release/mv3-release" "$server_program" "$plugins"; do
  [ -e "$needed" ] || { echo "kill-test: $needed is missing; build update, mv3-release, testhttpserver, dialogpilot" >&2; exit 77; }
done
if ! grep -q '^MV3_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "kill-test: the build has no test hooks" >&2
  exit 77
fi
if [ ! -d "$build/src/keys/$(sed -n 's/^MV3_KEY_SCHEME:[A-Z]*=//p' "$build/CMakeCache.txt")" ]; then
  echo "kill-test: the build has no test key pair" >&2
  exit 77
fi

work=$(mktemp -d)
trap 'end_run "$work"' EXIT

# Two releases: release 2 changes the updater, a library and part of a data file, adds a file and
# a pre-install command, and deletes a file.
serve_sample_releases "$build" "$work"

# Digests of each release's files by relative path; the manifest is the publisher's only.
declare -A old_digest new_digest
digests() { # dir...
  local dir
  for dir in "$@"; do
    (cd "$dir" && find . -type f ! -name mv3-release.manifest -printf '%P\n' | sort | while read -r f; do
      printf '%s %s\n' "$(sha256sum "$f" | cut -c1-64)" "$f"
    done)
  done
}
while read -r sum path; do old_digest[$path]=$sum; done < <(digests "$work/rel1/client" "$work/rel1/updater")
while read -r sum path; do new_digest[$path]=$sum; done < <(digests "$work/rel2/client" "$work/rel2/updater")

# Each run has a folder of its own: the installation, its temporary and settings folders, the
# dialog pilot's output and the client's start record.
reset_installation() { # dir
  rm -rf "${1:?}"
  mkdir -p "$1/install" "$1/tmp" "$1/config" "$1/home"
  cp -a "$work/rel1/client/." "$work/rel1/updater/." "$1/install/"
  rm -f "$1/install/mv3-release.manifest"
  : >"$1/tmp/mv3_update_log"
}

box_count() { # dir
  if [ -f "$1/pilot.log" ]; then grep -c '^box' "$1/pilot.log" || true; else echo 0; fi
}

# Runs the updater from the installation (with a kill point when given) and waits until it and
# the second phase it may have started have ended. Prints "box" when an error box came up.
run_update() { # dir [kill-point]
  local dir=$1 boxes deadline
  boxes=$(box_count "$dir")
  (
    cd "$dir/install"
    use_dialog_pilot "$build"
    export TMPDIR=$dir/tmp MV3_CONFIG_DIR=$dir/config/ HOME=$dir/home QT_QPA_PLATFORM=offscreen LANG=C \
      MV3_SAMPLE_RECORD=$dir/client-started
    if [ -n "${2:-}" ]; then export MV3_TEST_KILL_AT=$2; fi
    exec ./update </dev/null >>"$dir/pilot.log" 2>&1
  ) || true
  deadline=$(($(date +%s) + 120))
  while [ -n "$(updaters_below "$dir")" ]; do
    if [ "$(box_count "$dir")" != "$boxes" ] || [ "$(date +%s)" -ge "$deadline" ]; then
      stop_updaters "$dir"
      echo box
      return
    fi
    sleep 0.1
  done
}

# Classifies the installation: "partial" names files that are neither version, "leftover" names
# that belong to no release (the session record update.ini excepted).
check_installation() { # dir
  local partial=() leftover=() path sum
  while read -r sum path; do
    if [ -n "${old_digest[$path]:-}" ] || [ -n "${new_digest[$path]:-}" ]; then
      [ "$sum" = "${old_digest[$path]:-}" ] || [ "$sum" = "${new_digest[$path]:-}" ] || partial+=("$path")
    elif [ "$path" != update.ini ]; then
      leftover+=("$path")
    fi
  done < <(digests "$1/install")
  echo "${partial[*]:-}|${leftover[*]:-}"
}

# Files that hold release 2's content where release 1 had another or none.
new_files() { # dir
  local changed=() path sum
  while read -r sum path; do
    if [ "$sum" = "${new_digest[$path]:-}" ] && [ "$sum" != "${old_digest[$path]:-}" ]; then changed+=("$path"); fi
  done < <(digests "$1/install")
  echo "${changed[*]:-}"
}

# Exactly release 2: every file, nothing more, the programs executable.
is_release_two() { # dir
  local path count=0 sum
  while read -r sum path; do
    [ "${new_digest[$path]:-}" = "$sum" ] || return 1
    count=$((count + 1))
  done < <(digests "$1/install")
  [ "$count" -eq "${#new_digest[@]}" ] || return 1
  for path in update mv3client_runscript.sh lib/libmorvane.so.1; do
    [ -x "$1/install/$path" ] || return 1
  done
  [ -z "$(find "$1/install" -type l -print -quit)" ]
}

# One kill point: kill, inspect, then update again until the installation is release 2. Prints
# the table row.
kill_point() { # point dir
  local point=$1 dir=$2 outcome killed partial leftover state result runs sessions moved
  reset_installation "$dir"
  outcome=$(run_update "$dir" "$point")
  if grep -q "Test kill at step" "$dir"/tmp/morvane_update_log/*.log 2>/dev/null; then
    killed=killed
  else
    killed="not reached"
  fi
  IFS='|' read -r partial leftover <<<"$(check_installation "$dir")"
  state=$killed
  [ "$outcome" != box ] || state="$state, error box"
  result=pass
  if [ -n "$partial" ]; then
    state="$state, partial: $partial"
    result=FAIL
  fi
  # Flushed but not yet moved: every file of the installation is still the old one.
  if [ "$killed" = killed ] && [ "${step_name[$point]:-}" = "files flushed" ]; then
    moved=$(new_files "$dir")
    if [ -n "$moved" ]; then
      state="$state, new before the move: $moved"
      result=FAIL
    fi
  fi
  runs=0
  while ! is_release_two "$dir" && [ "$runs" -lt 3 ]; do
    runs=$((runs + 1))
    run_update "$dir" >/dev/null
  done
  if ! is_release_two "$dir"; then
    result=FAIL
    runs="no ($runs)"
    {
      echo "== $point: the installation after $runs more runs"
      digests "$dir/install"
      ls -laR "$dir/install"
      grep -hv "Test step" "$dir"/tmp/morvane_update_log/*.log | grep -iE 'message|error|fail|leftover' | tail -n 40
    } >&2
  fi
  # A killed run's session folder is swept by the next run; when none was needed, one more sweeps it.
  sessions=$(find "$dir/tmp" -mindepth 1 -maxdepth 1 -name 'morvane_temp_*' -printf '%f\n' | xargs)
  if [ -n "$sessions" ] && [ "$runs" = 0 ]; then
    run_update "$dir" >/dev/null
    sessions=$(find "$dir/tmp" -mindepth 1 -maxdepth 1 -name 'morvane_temp_*' -printf '%f\n' | xargs)
  fi
  if [ -n "$sessions" ]; then
    state="$state, session folders left: $sessions"
    result=FAIL
  fi
  echo "| $point | ${step_name[$point]:-?} | $state | ${leftover:-none} | $runs | $result |"
}

# A traced run numbers the steps of both phases.
trace=$work/trace
reset_installation "$trace"
if [ -n "$(run_update "$trace" trace)" ] || ! is_release_two "$trace"; then
  echo "kill-test: the update without a kill did not install release 2" >&2
  cat "$trace/pilot.log" >&2
  grep -hv "Test step" "$trace"/tmp/morvane_update_log/*.log | tail -n 30 >&2
  exit 1
fi
declare -A step_name
steps1=0
steps2=0
while IFS=$'\t' read -r phase n what; do
  step_name[$phase:$n]=$what
  if [ "$phase" = 1 ] && [ "$n" -gt "$steps1" ]; then steps1=$n; fi
  if [ "$phase" = 2 ] && [ "$n" -gt "$steps2" ]; then steps2=$n; fi
done < <(cat "$trace"/tmp/morvane_update_log/*.log | sed -n 's/.*Test step \([12]\) \([0-9]*\) \(.*\)$/\1\t\2\t\3/p')
echo "steps: $steps1 in phase 1, $steps2 in phase 2"

all_points=()
for ((n = 1; n <= steps1; n++)); do all_points+=("1:$n"); done
for ((n = 1; n <= steps2; n++)); do all_points+=("2:$n"); done
chosen=()
if [ -n "$points" ]; then
  IFS=, read -r -a chosen <<<"$points"
elif [ "$sample" -eq 0 ] || [ "$sample" -ge "${#all_points[@]}" ]; then
  chosen=("${all_points[@]}")
else
  # Evenly spread, first and last step included.
  for ((i = 0; i < sample; i++)); do
    chosen+=("${all_points[$((i * (${#all_points[@]} - 1) / (sample - 1)))]}")
  done
fi

# Named steps: the first of each name in the second phase, where the installation changes.
if [ -n "$named_steps" ]; then
  IFS=, read -r -a names <<<"$named_steps"
  for name in "${names[@]}"; do
    found=
    for ((n = 1; n <= steps2; n++)); do
      if [ "${step_name[2:$n]:-}" = "$name" ]; then
        found=2:$n
        break
      fi
    done
    if [ -z "$found" ]; then
      echo "kill-test: phase 2 has no step named '$name'" >&2
      exit 1
    fi
    chosen+=("$found")
  done
fi

# The runs mostly wait (for the version answer, for the hand-over between the phases), so a
# few points run side by side, each in its own folder.
running=()
for ((i = 0; i < ${#chosen[@]}; i++)); do
  while [ "${#running[@]}" -ge "$jobs" ]; do
    still=()
    for pid in "${running[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then still+=("$pid"); else wait "$pid" || true; fi
    done
    running=("${still[@]}")
    [ "${#running[@]}" -lt "$jobs" ] || sleep 0.2
  done
  kill_point "${chosen[$i]}" "$work/point$i" >"$work/row$i" &
  running+=($!)
done
for pid in "${running[@]}"; do wait "$pid" || true; done

table="| point | step | after the kill | leftovers after the kill | runs to release 2 | result |
|---|---|---|---|---|---|"
failures=0
for ((i = 0; i < ${#chosen[@]}; i++)); do
  row=$(cat "$work/row$i")
  case $row in *"| pass |") ;; *) failures=$((failures + 1)) ;; esac
  table="$table
$row"
done
echo "$table"
if [ -n "$table_file" ]; then echo "$table" >"$table_file"; fi
echo "kill points: ${#chosen[@]}, failed: $failures"
[ "$failures" -eq 0 ]
