#!/usr/bin/env bash
# Builds the interface (when its packages are installed and its build is
# missing or older than its sources), then configures and builds into build/
# (Release with debug info): everything, or only VELMORA_BUILD_TARGETS (names
# separated by spaces) when set. The interface comes first because the
# desktop program packs its output into its asset table. Arguments go to the
# CMake configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ui="$root/apps/velmora-ui"
if [ -d "$ui/node_modules" ]; then
  index="$ui/dist/velmora-ui/browser/index.html"
  if [ ! -f "$index" ] ||
    [ -n "$(find "$ui/src" "$ui/public" "$ui/angular.json" "$ui/package.json" "$ui/package-lock.json" \
      "$ui"/tsconfig*.json -newer "$index" -print -quit)" ]; then
    (cd "$ui" && NG_CLI_ANALYTICS=false npm run build --silent)
  fi
fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
targets=()
for target in ${VELMORA_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$root/build" "${targets[@]}"
