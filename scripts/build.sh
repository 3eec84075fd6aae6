#!/usr/bin/env bash
# Builds the front end and the native bundle into build/ (build/bundle holds
# the runnable application). Used by run.sh and test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=node-path.sh
source "$root/scripts/node-path.sh"
build="${VELTRANE_BUILD_DIR:-$root/build}"
# Every clean clone lives in a new folder: compile with paths relative to it so
# ccache hits across clones (debug info then names relative paths).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
if [ -f "$root/web/package.json" ]; then
  (cd "$root/web" && npm run --silent build >"$build.web.log" 2>&1) || {
    echo "error: front-end build failed:" >&2; tail -n 40 "$build.web.log" >&2; exit 1; }
fi
# Everything by default; the test command leaves out the benchmarks and the
# unit tests (it runs those in its sanitizer build).
# Batched sources (cmake/unity.cmake): the shared headers are parsed once a
# batch, about a third less compile time for a whole build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_UNITY=ON \
  -DVELTRANE_BENCHMARKS="${VELTRANE_BENCHMARKS:-ON}" -DVELTRANE_UNIT_TESTS_IN_ALL="${VELTRANE_UNIT_TESTS_IN_ALL:-ON}" >/dev/null
ninja -C "$build" ${NINJA_TARGETS:-}
