#!/usr/bin/env bash
# Builds and runs every test (what CI runs after installing the dependencies),
# then prints the verdict: counts, failures, and why any test did not run.
# With VELMORA_REQUIRE_EVERY_TEST=1 (CI sets it) a part left out of the build
# stops the configure, and a test that did not run fails the run; without it
# a skip stays a skip and says what is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
strict="${VELMORA_REQUIRE_EVERY_TEST:-0}"
if [ "$strict" = 1 ]; then
  "$root/scripts/build.sh" -DVELMORA_REQUIRE_EVERY_TEST=ON
else
  "$root/scripts/build.sh" -DVELMORA_REQUIRE_EVERY_TEST=OFF
fi
jobs="$(nproc)"
results="$root/build/Testing/results.xml"
rm -f "$results"
status=0
(cd "$root/build" && ctest --output-on-failure --timeout 900 -j "$jobs" --output-junit "$results") || status=$?
verdict=(python3 "$root/scripts/test-verdict.py")
[ "$strict" = 1 ] && verdict+=(--strict)
"${verdict[@]}" "$results" || status=1
exit "$status"
