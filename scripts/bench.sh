#!/usr/bin/env bash
# Builds and runs every benchmark in bench/ against the loopback test
# services (the start-up benchmark needs their X display), then prints two
# tables: every figure (ours, the floor: the best road of the program it
# compares with, the ratio, the goal), and the shapes run on the page's road
# (ours: peak MiB of all our processes, CPU, wall; the floor; the ratios;
# the goal). Where the two sides ran in the same rounds the ratio is the
# median of the rounds' own ratios, with the lowest and highest in brackets;
# the machine may be shared, so the ratios are the figures to read. Each
# benchmark's own report and errors are kept in build/bench-logs/. Not part
# of the test command: benchmarks take minutes and measure, they do not
# pass or fail.
#
#   scripts/bench.sh [name-filter...]   e.g. scripts/bench.sh parquet shell
# runs the benchmarks whose names hold a filter, in the filters' order.
# NINJA_TARGETS is passed to the build (-j4 unless set); VELTRANE_BENCH_RUNS,
# when set, is the rounds of the benchmarks that take a count of rounds.
#   scripts/bench.sh --tables LOG...   prints the tables of benchmarks' logs
# kept from earlier runs, running nothing.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELTRANE_BUILD_DIR:-$root/build}"
logs="$build/bench-logs"
filters=("$@")
[ ${#filters[@]} -gt 0 ] || filters=("")

# The figure and shape lines in "${figures[@]}" and "${shapes[@]}" as tables.
print_tables() {
  echo
  echo "== benchmarks"
  printf '%s\n' "${figures[@]}" | awk -F'\t' '
    BEGIN { printf "| %s | %s | %s | %s | %s |\n|---|---|---|---|---|\n", "figure", "ours", "floor", "ratio", "goal" }
    NF >= 9 {
      ratio = sprintf("%.2f", $6)
      if (sprintf("%.2f", $7) != sprintf("%.2f", $8)) ratio = ratio sprintf(" (%.2f-%.2f)", $7, $8)
      if ($4 <= 0) ratio = "-"
      printf "| %s | %s | %s | %s | %s |\n", $2, sprintf("%.3f %s", $3, $5), sprintf("%.3f %s", $4, $5), ratio, $9
    }'
  echo
  echo "== the page's road"
  printf '%s\n' "${shapes[@]}" | awk -F'\t' '
    BEGIN { printf "%-56s %-26s %-58s %-14s %s\n", "shape", "ours (peak MiB / CPU / wall)", "floor (CPU / wall)", "CPU / wall", "goal" }
    NF >= 11 {
      peak = ($3 > 0) ? $3 : "-"
      ratio = sprintf("%s / %s", ($10 > 0) ? sprintf("%.2f", $10) : "-", ($11 > 0) ? sprintf("%.2f", $11) : "-")
      printf "%-56s %-26s %-58s %-14s %s\n", $2, sprintf("%s / %.3f s / %.3f s", peak, $4, $5),
        sprintf("%s %.3f s / %.3f s", $8, $6, $7), ratio, $9
    }'
}

figures=()
shapes=()
# Gathers the figure and shape lines of the log $1.
gather() {
  while IFS= read -r line; do figures+=("$line"); done < <(grep $'^figure\t' "$1")
  while IFS= read -r line; do shapes+=("$line"); done < <(grep $'^shape\t' "$1")
}

if [ "${1:-}" = --tables ]; then
  shift
  for log in "$@"; do gather "$log"; done
  print_tables
  exit 0
fi

"$root/scripts/setup.sh" || exit 1
echo "== building"
mkdir -p "$logs"
NINJA_TARGETS="${NINJA_TARGETS:--j4}" "$root/scripts/build.sh" >"$logs/build.log" 2>&1 || { tail -n 60 "$logs/build.log"; exit 1; }

services="$(mktemp -d /tmp/vt-bench-XXXXXX)"
trap '"$root/scripts/test-services.sh" stop "$services"' EXIT
echo "== starting test services"
"$root/scripts/test-services.sh" start "$services" || exit 1
# shellcheck disable=SC1091
source "$services/env"

failed=()
for filter in "${filters[@]}"; do
  for program in "$build"/bench/*_bench; do
    [ -x "$program" ] || continue
    name="$(basename "$program")"
    case "$name" in *"$filter"*) ;; *) continue ;; esac
    echo "== $name"
    if "$program" >"$logs/$name.log" 2>&1; then :; else failed+=("$name (see $logs/$name.log)"); fi
    grep -v -e $'^figure\t' -e $'^shape\t' "$logs/$name.log"
    gather "$logs/$name.log"
  done
done

print_tables
if [ ${#failed[@]} -gt 0 ]; then
  echo
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
