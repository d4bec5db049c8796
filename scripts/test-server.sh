#!/usr/bin/env bash
# Sourced by the scripts that run a real update: the test HTTP server, the dialog pilot and the
# updaters a run left behind.

# start_test_server SERVER_PROGRAM ROOT OUTPUT_FILE [OPTION...]: starts the server on a free port
# (with the further options given), waits for it to print its base URL, and points the updater's
# test hooks at it. Sets server_pid and base_url.
start_test_server() {
  "$1" --port 0 --root "$2" "${@:4}" >"$3" &
  server_pid=$!
  until [ -s "$3" ]; do
    kill -0 "$server_pid"
    sleep 0.1
  done
  base_url=$(head -n 1 "$3")
  export MV3_TEST_VERSION_QUERY_URL=$base_url/mv3-client-2
  export MV3_TEST_UPDATE_IMAGE_URL=$base_url/updater-images/client/
}

# serve_sample_releases BUILD WORK: makes the sample releases in WORK (scripts/sample-releases.sh)
# and serves them with the build's test server.
serve_sample_releases() {
  "$(dirname "${BASH_SOURCE[0]}")/sample-releases.sh" "$1" "$2"
  start_test_server "$1/tests/support/testhttpserver" "$2/www" "$2/server.out"
}

stop_server() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; fi
}

# end_run WORK: what an exit leaves to clean up: the updaters of the run, the server and the folder.
end_run() {
  stop_updaters "$1"
  stop_server
  rm -rf "$1"
}

# use_dialog_pilot BUILD: updaters started from here on load the build's dialog pilot, which answers
# their boxes and prints what they show.
use_dialog_pilot() {
  export QT_QPA_GENERIC_PLUGINS=dialogpilot QT_PLUGIN_PATH=$1/tests/src/dialogpilot/plugins
}

# updaters_below DIR: the process ids of every program that lies below DIR; a run's updaters are
# there, the detached second phase included.
updaters_below() {
  local exe target
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    case $target in "$1"/*)
      exe=${exe#/proc/}
      echo "${exe%/exe}" ;;
    esac
  done
}

stop_updaters() { # dir
  local pid
  for pid in $(updaters_below "$1"); do kill -KILL "$pid" 2>/dev/null || true; done
}
