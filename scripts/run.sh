#!/usr/bin/env bash
# Builds what is missing or stale, then starts the desktop application.
#
#   bash scripts/run.sh [ADDRESS ...]
#     against local stand-ins of the maker's services
#     (scripts/run-with-stand-ins.sh): sign-in, the model registry and a
#     separation work on this machine with no outside service and no setting.
#     The stand-ins' models have random weights: a separation runs end to end
#     but its stems are noise. The window's title line and the log say so.
#   bash scripts/run.sh --real-services [ADDRESS ...]
#     against the services that the settings VELMORA_API_BASE_URL,
#     VELMORA_IDENTITY_URL, VELMORA_MODEL_BASE_URL and VELMORA_MODEL_KEY (or
#     VELMORA_MODEL_KEY_FILE) name; stops when one is missing.
#
# velmora:// addresses are handed to the running window.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# This command as given, quoted for a shell: the hint below repeats it.
printf -v given '%q' "$root/scripts/run.sh"
for arg in "$@"; do printf -v given '%s %q' "$given" "$arg"; done
real=0
if [ "${1:-}" = "--real-services" ]; then
  real=1
  shift
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY/WAYLAND_DISPLAY unset); start it from a desktop session," >&2
  echo "        or on a virtual display: xvfb-run -a dbus-run-session -- bash $given" >&2
  exit 1
fi
if [ "$real" = 1 ]; then
  missing=()
  for name in VELMORA_API_BASE_URL VELMORA_IDENTITY_URL VELMORA_MODEL_BASE_URL; do
    [ -n "${!name:-}" ] || missing+=("$name")
  done
  [ -n "${VELMORA_MODEL_KEY:-}${VELMORA_MODEL_KEY_FILE:-}" ] || missing+=("VELMORA_MODEL_KEY or VELMORA_MODEL_KEY_FILE")
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "run.sh: --real-services needs these settings: ${missing[*]}" >&2
    echo "        (without --real-services it runs against local stand-ins)" >&2
    exit 1
  fi
fi

# Only what the start needs; ninja skips what is up to date.
echo "run.sh: building what is missing or stale in build/ (the first build takes a while)" >&2
targets="velmora velmora_icon"
[ "$real" = 1 ] || targets="$targets velmora-stand-in-models"
VELMORA_BUILD_TARGETS="$targets" "$root/scripts/build.sh"

if [ "$real" = 1 ]; then
  exec "$root/build/bin/velmora" "$@"
fi
exec "$root/scripts/run-with-stand-ins.sh" "$@"
