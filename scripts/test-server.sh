#!/usr/bin/env bash
# Sourced by the scripts that run a real update against the test HTTP server.
# start_test_server SERVER_PROGRAM ROOT OUTPUT_FILE: starts the server on a free port, waits for it
# to print its base URL, and points the updater's test hooks at it. Sets server_pid and base_url.
start_test_server() {
  "$1" --port 0 --root "$2" >"$3" &
  server_pid=$!
  until [ -s "$3" ]; do
    kill -0 "$server_pid"
    sleep 0.1
  done
  base_url=$(head -n 1 "$3")
  export MV3_TEST_VERSION_QUERY_URL=$base_url/mv3-client-2
  export MV3_TEST_UPDATE_IMAGE_URL=$base_url/updater-images/client/
}
