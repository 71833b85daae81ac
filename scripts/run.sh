#!/usr/bin/env bash
# Builds and starts the application. Until the desktop window lands this is
# the headless command program: type one JSON request a line, for example
#   {"cmd":"get_app_manifest","args":{}}
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" >/dev/null
exec "$root/build/bin/velmora-invoke" "$@"
