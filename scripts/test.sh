#!/usr/bin/env bash
# Builds and runs every test (what CI runs after installing the dependencies).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
jobs="$(nproc)"
cd "$root/build" && ctest --output-on-failure --timeout 900 -j "$jobs"
