#!/bin/sh
# Smoke run of the real window: starts the desktop program (given as $1) on a
# virtual display with a temporary home, photographs the screen until the
# window shows a drawn page (not a blank surface) or the deadline passes, and
# checks that the program is still running.
# Usage: xvfb-run -a -s '-screen 0 1440x900x24' dbus-run-session -- window-smoke.sh /path/to/velmora
# SMOKE_DEADLINE_SECONDS (default 90) bounds the wait; SMOKE_SHOT keeps the last photograph.
set -eu
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

HOME="$work/home" XDG_DATA_HOME= XDG_STATE_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= \
  "$program" >"$work/out.log" 2>&1 &
pid=$!

status=0
/usr/bin/python3 - "$pid" "$DISPLAY" "$work/shot.png" "${SMOKE_DEADLINE_SECONDS:-90}" "${SMOKE_SHOT:-}" <<'PY' || status=$?
import os, shutil, subprocess, sys, time
import numpy as np

pid, display, shot, deadline_s, keep = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]

def alive():
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child that ended but was not reaped yet is a zombie: gone all the same.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"

def drawn():
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1440x900", "-i", display,
                    "-frames:v", "1", shot], check=True)
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", shot, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    img = np.frombuffer(raw, dtype=np.uint8).reshape(900, 1440, 3)
    centre = img[200:700, 400:1040].reshape(-1, 3)
    colours = len(np.unique(centre, axis=0))
    bright = int((centre.max(axis=1) > 200).sum())
    return colours, bright

end = time.monotonic() + deadline_s
colours = bright = 0
while True:
    if not alive():
        sys.exit("window-smoke: the program ended early")
    colours, bright = drawn()
    if colours >= 50 and bright >= 500:
        break
    if time.monotonic() > end:
        break
    time.sleep(0.25)  # between two photographs; the deadline bounds the wait
if keep:
    shutil.copy(shot, keep)
print(f"window-smoke: {colours} colours, {bright} bright pixels in the centre")
if colours < 50 or bright < 500:
    sys.exit(f"window-smoke: the window shows no drawn page after {deadline_s:.0f} s")
if not alive():
    sys.exit("window-smoke: the program ended early")
PY

if [ "$status" -ne 0 ]; then
  cat "$work/out.log" >&2
fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
exit "$status"
