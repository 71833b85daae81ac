#!/usr/bin/env bash
# Runs the README's test command several times while stress-ng keeps every
# core busy, and prints for each run the passed, failed and skipped counts,
# the wall time and the names of the tests that did not pass. A suite that
# passes only on a quiet machine blocks good work in CI; this shows it.
#
# Usage: scripts/test-under-load.sh [--runs N] [--two-cores | --cores LIST]
#   --runs N      how many runs (default 3)
#   --two-cores   pin the tests and the load to cores 0 and 1 (taskset), as
#                 on a two-core CI machine
#   --cores LIST  pin them to the cores in LIST instead (taskset's list form,
#                 e.g. 2,3), so that another measurement can hold 0 and 1
# Each run's whole output is kept in $VELMORA_LOAD_LOGS (default
# /tmp/velmora-test-under-load).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
pin=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --two-cores) pin=(taskset -c 0,1); shift ;;
    --cores) pin=(taskset -c "$2"); shift 2 ;;
    *) echo "usage: $0 [--runs N] [--two-cores | --cores LIST]" >&2; exit 2 ;;
  esac
done
if ! command -v stress-ng >/dev/null 2>&1; then
  echo "test-under-load: stress-ng is missing: run scripts/install-deps.sh" >&2
  exit 2
fi
logs="${VELMORA_LOAD_LOGS:-/tmp/velmora-test-under-load}"
mkdir -p "$logs"
cores="$("${pin[@]}" nproc)"

# One CPU hog a core the tests may use, for as long as the runs last.
"${pin[@]}" stress-ng --cpu "$cores" --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT

echo "test-under-load: $runs run(s) on $cores core(s) with stress-ng --cpu $cores; logs in $logs"
printf '%-4s %-7s %7s %7s %8s %9s %-22s %s\n' run status passed failed skipped wall_s load_average not_passed
failures=0
for i in $(seq 1 "$runs"); do
  log="$logs/run-$i.log"
  start="$(date +%s)"
  status=0
  (cd "$root" && "${pin[@]}" bash -c 'bash scripts/install-deps.sh && bash scripts/test.sh') >"$log" 2>&1 || status=$?
  wall=$(($(date +%s) - start))
  summary="$(python3 "$root/scripts/test-verdict.py" --summary "$root/build/Testing/results.xml" 2>&1 || true)"
  value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$summary"; }
  printf '%-4s %-7s %7s %7s %8s %9s %-22s %s\n' "$i" "$([ "$status" -eq 0 ] && echo green || echo red)" \
    "$(value passed)" "$(value failed)" "$(value skipped)" "$wall" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(value not_passed)"
  [ "$status" -eq 0 ] || failures=$((failures + 1))
done
echo "test-under-load: $((runs - failures)) of $runs run(s) green"
[ "$failures" -eq 0 ]
