#!/usr/bin/env bash
# Regenerates the engine's golden files in tests/mvpatch/golden with the generator the build makes.
# Usage: scripts/make-golden-files.sh [BUILD_DIR]   (default: build)
# Rerun only when a format changes, then check the diff: each file must keep its folder's outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ninja -C "$build" mvpatch_make_golden >/dev/null
golden=tests/mvpatch/golden
rm -rf "$golden"
"$build/tests/mvpatch_make_golden" "$golden"
find "$golden" -type f -exec cat {} + | wc -c
