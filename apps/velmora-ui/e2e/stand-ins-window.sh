#!/bin/sh
# The stand-ins road in the real window (see stand-ins-window.mjs): a
# temporary home, scripts/run-with-stand-ins.sh around the WebDriver script.
# Usage: xvfb-run -a -s '-screen 0 1440x900x24' dbus-run-session -- stand-ins-window.sh /path/to/velmora
# VELMORA_WINDOW_SHOT=file keeps the screenshot; exit status 77 means skipped.
set -eu
program="$1"
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
work="$(mktemp -d)"
# The window's web processes may still write their caches there for a moment
# after it closed: the folder goes once they have stopped (or after 10 s).
cleanup() {
  tries=0
  until rm -rf "$work" 2>/dev/null || [ "$tries" -ge 50 ]; do
    tries=$((tries + 1))
    sleep 0.2
  done
}
trap cleanup EXIT
mkdir -p "$work/home"
status=0
# The virtual display has no sound device: the player plays into the null output.
HOME="$work/home" VELMORA_AUDIO_OUTPUT=null VELMORA_STAND_INS_HOME="$work/stand-ins" VELMORA_BUILD_DIR="$(dirname "$(dirname "$program")")" \
  XDG_DATA_HOME= XDG_STATE_HOME= XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
  "$repo/scripts/run-with-stand-ins.sh" -- node "$here/stand-ins-window.mjs" "$program" "$work" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -f "$work/stand-ins/stand-ins.log" ]; then
  echo "stand-ins-window: the stand-ins' log:" >&2
  tail -n 40 "$work/stand-ins/stand-ins.log" >&2
fi
exit "$status"
