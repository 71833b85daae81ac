#!/bin/sh
# Smoke run of the real window: starts the desktop program (given as $1) on a
# virtual display with a temporary home, waits for the interface, photographs
# the screen and checks that the program is still running and the window shows
# a drawn page (not a blank surface).
# Usage: xvfb-run -a -s '-screen 0 1440x900x24' dbus-run-session -- window-smoke.sh /path/to/velmora
set -eu
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

HOME="$work/home" XDG_DATA_HOME= XDG_STATE_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= \
  "$program" >"$work/out.log" 2>&1 &
pid=$!
sleep "${SMOKE_WAIT_SECONDS:-12}"

ffmpeg -loglevel error -y -f x11grab -video_size 1440x900 -i "$DISPLAY" -frames:v 1 "$work/shot.png"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "window-smoke: the program ended early" >&2
  cat "$work/out.log" >&2
  exit 1
fi
kill "$pid"
wait "$pid" 2>/dev/null || true

/usr/bin/python3 - "$work/shot.png" "${SMOKE_SHOT:-}" <<'PY'
import shutil, subprocess, sys
import numpy as np
raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", sys.argv[1], "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                     check=True, capture_output=True).stdout
img = np.frombuffer(raw, dtype=np.uint8).reshape(900, 1440, 3)
centre = img[200:700, 400:1040].reshape(-1, 3)
colours = len(np.unique(centre, axis=0))
bright = int((centre.max(axis=1) > 200).sum())
print(f"window-smoke: {colours} colours, {bright} bright pixels in the centre")
if sys.argv[2]:
    shutil.copy(sys.argv[1], sys.argv[2])
if colours < 50 or bright < 500:
    sys.exit("window-smoke: the window shows no drawn page")
PY
