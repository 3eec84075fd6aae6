#!/usr/bin/env bash
# Sets the machine up, builds everything, starts the loopback test services
# and runs every test: the native tests (CTest), the native unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets
# briefly, and the web tests; then scans the logs and events those tests
# kept for the test secrets.
# Every runner runs even when an earlier one failed; their summary lines and
# each phase's time end the output and the exit status is non-zero when any
# failed. The unit tests are built and run once, in the sanitizer build; the
# main build holds the application, the other tests and their helpers.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=node-path.sh
source "$root/scripts/node-path.sh"
logs="$root/build/test-logs"
status=0
summary=()
times=()
phase_start=$SECONDS
phase_done() { # name: the time since the last phase ended
  local took=$((SECONDS - phase_start))
  times+=("$(printf '%-48s %3dm%02ds' "$1" $((took / 60)) $((took % 60)))")
  phase_start=$SECONDS
}

"$root/scripts/setup.sh" || exit 1
phase_done "set-up"
mkdir -p "$logs"
echo "== building"
VELTRANE_BENCHMARKS=OFF VELTRANE_UNIT_TESTS_IN_ALL=OFF \
  "$root/scripts/build.sh" >"$logs/build.log" 2>&1 || { tail -n 60 "$logs/build.log"; exit 1; }
phase_done "build"
# The front-end build names an absent import catalogue; the tests that need
# it are skipped then (outside CI, where the build fails instead).
catalogue="$(grep -m1 'import-source catalogue data are missing' "$root/build.web.log" 2>/dev/null | sed 's/^warning: //')"

echo "== sanitizer build (unit tests)"
asan="$root/build-asan"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
# Line tables only (-g1): enough for the sanitizers' reports to name file and
# line, and less to compile, write and link than full debug information.
# Batched sources (cmake/unity.cmake) parse the shared headers once a batch.
if cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
     -DVELTRANE_SANITIZE=ON -DVELTRANE_UNIT_ONLY=ON -DVELTRANE_UNITY=ON >"$logs/asan-build.log" 2>&1 \
   && ninja -C "$asan" unit_tests >>"$logs/asan-build.log" 2>&1; then :; else
  tail -n 60 "$logs/asan-build.log"; status=1; summary+=("sanitizer build: FAILED (see $logs/asan-build.log)")
fi
phase_done "sanitizer build (unit tests)"

services="$(mktemp -d /tmp/vt-XXXXXX)"
trap '"$root/scripts/test-services.sh" stop "$services"' EXIT
echo "== starting test services"
"$root/scripts/test-services.sh" start "$services" || exit 1
# shellcheck disable=SC1091
source "$services/env"
phase_done "test services"
# The tests of the real components keep their events and log files here for
# the secret scan at the end.
record="$logs/record"
rm -rf "$record"
mkdir -p "$record"
export VELTRANE_TEST_RECORD_DIR="$record"

run_step() { # name, log, command...
  local name="$1" log="$2"; shift 2
  echo "== $name"
  if "$@" 2>&1 | tee "$log"; then :; else status=1; fi
  local line
  line="$(grep -E '(tests passed|tests failed out of|^ *Tests +[0-9]+|^ *Test Files +[0-9]+|passed|failed)' "$log" | sed 's/\x1b\[[0-9;]*m//g' | tail -n 2 | tr -s ' \n' ' ')"
  summary+=("$name: ${line:-no summary (see $log)}")
  # The failing tests' names, so that a record holding only the output's end
  # still says which failed: vitest's FAIL lines, ctest's list.
  local failed
  failed="$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^ *FAIL +|^ *[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception)' | sort -u | head -n 12)"
  [ -z "$failed" ] || summary+=("$(sed 's/^ */  failed: /' <<<"$failed")")
  phase_done "$name"
}

jobs="$(nproc)"
run_step "native tests (ctest)" "$logs/ctest.log" \
  ctest --test-dir "$root/build" -LE unit --output-on-failure -j "$jobs"
if [ -d "$asan/tests" ]; then
  run_step "native unit tests under ASan/UBSan (ctest)" "$logs/ctest-asan.log" \
    env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$asan" -L unit --output-on-failure -j "$jobs"
fi
# Each target for 20 s from its seed corpus, one per core; nothing else runs
# meanwhile, so the fuzzers slow no timed test.
run_step "fuzz targets" "$logs/fuzz.log" "$root/scripts/fuzz.sh" 20
if [ -f "$root/web/packages/shared/package.json" ]; then
  run_step "shared package tests (vitest)" "$logs/shared.log" \
    env VELTRANE_BUNDLE_DIR="$root/build/bundle" npm --prefix "$root/web/packages/shared" test --silent
fi
if [ -f "$root/web/package.json" ]; then
  run_step "web unit tests (vitest)" "$logs/web-unit.log" \
    env VELTRANE_BUNDLE_DIR="$root/build/bundle" npm --prefix "$root/web" test --silent
  if grep -q '"test:e2e"' "$root/web/package.json"; then
    # test:e2e without its own front-end build: build.sh made web/build above.
    run_step "web browser tests" "$logs/web-e2e.log" \
      env -C "$root/web" npx --no-install vitest run --config vitest.e2e.config.ts
  fi
  if grep -q '"test:app"' "$root/web/package.json"; then
    run_step "real application test" "$logs/web-app.log" \
      env VELTRANE_BUNDLE_DIR="$root/build/bundle" npm --prefix "$root/web" run --silent test:app
  fi
fi
run_step "secret scan of the session's logs and events" "$logs/secret-scan.log" \
  "$root/scripts/scan-secrets.sh" "$services/env" "$record"

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
if [ -n "$catalogue" ]; then
  echo "import catalogue: the tests that need it were skipped, the folder is absent: $catalogue"
fi
echo
echo "== time per phase"
printf '%s\n' "${times[@]}"
printf '%-48s %3dm%02ds\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
exit $status
