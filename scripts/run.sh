#!/usr/bin/env bash
# Builds and starts the desktop application (the window). Arguments are passed
# on: `bash scripts/run.sh velmora://auth/callback?code=...` hands the address
# to the running instance. The headless command program is build/bin/velmora-invoke.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" >/dev/null
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY/WAYLAND_DISPLAY unset); start it from a desktop session," >&2
  echo "        or headless with: xvfb-run -a dbus-run-session -- $root/build/bin/velmora" >&2
  exit 1
fi
exec "$root/build/bin/velmora" "$@"
