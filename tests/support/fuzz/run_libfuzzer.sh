#!/bin/sh
# Runs a libFuzzer target: first every input that once failed (a regression
# fails the test at once), then fuzzing for a bounded time from a seed corpus
# that SEEDS (a script, given the corpus folder) writes.
# Usage: run_libfuzzer.sh FUZZER SECONDS MAX_LEN WORKDIR [SEEDS] [REGRESSIONS]
set -eu
fuzzer=$1
seconds=$2
max_len=$3
work=$4
seeds=${5:-}
regressions=${6:-}
rm -rf "$work"
mkdir -p "$work/corpus" "$work/found"
if [ -n "$regressions" ] && [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
  "$fuzzer" -runs=1 "$regressions"/*
fi
if [ -n "$seeds" ]; then
  sh "$seeds" "$work/corpus"
fi
cd "$work/found"  # crash-* and leak-* files land here
exec "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/corpus"
