#!/usr/bin/env bash
# Builds the interface (when its packages are installed), then configures and
# builds everything into build/ (Release with debug info). The interface comes
# first because the desktop program packs its output into its asset table.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -d "$root/apps/velmora-ui/node_modules" ]; then
  (cd "$root/apps/velmora-ui" && NG_CLI_ANALYTICS=false npm run build --silent)
fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$root/build"
