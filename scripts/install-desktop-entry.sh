#!/usr/bin/env bash
# Registers a program (default build/bin/velmora) for the current user as the
# handler of velmora:// addresses (the sign-in return address
# velmora://auth/callback), with its icon in the hicolor theme
# (build/share/icons, written by the build).
#
# The entry starts ~/.local/bin/velmora, a link to the program, and names it
# in its Exec line as a bare path: openers read that line differently (GLib
# unquotes it, xdg-open outside a known desktop takes its first word as it
# stands), and a path with no quotes, spaces or other reserved characters
# reads the same in all of them, wherever the program itself lives. The link
# replaces one that scripts/install-user.sh made; a file of another kind there
# is left alone and the install stops.
#
# Usage: scripts/install-desktop-entry.sh [PROGRAM]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$root/build/bin/velmora}"
case "$program" in /*) ;; *) program="$PWD/$program" ;; esac
if [ ! -x "$program" ]; then
  echo "install-desktop-entry: $program is missing: build first (bash scripts/build.sh)" >&2
  exit 1
fi
data="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac  # a relative XDG value is ignored
apps="$data/applications"
icons="$data/icons/hicolor/32x32/apps"
bin="$HOME/.local/bin"
mkdir -p "$apps" "$icons" "$bin"

launcher="$bin/velmora"
if [ -e "$launcher" ] && [ ! -L "$launcher" ]; then
  echo "install-desktop-entry: $launcher exists and is not a link; move it away first" >&2
  exit 1
fi
ln -sfn "$program" "$launcher"

# Reserved in an Exec line by the desktop entry rules for the Exec key:
# space, tab, newline and " ' \ > < ~ | & ; $ * ? # ( ) `; "%" is a field code.
if [[ "$launcher" =~ ^[A-Za-z0-9/._+,:@=-]+$ ]]; then
  exec_word="$launcher"
else
  # The home folder's own name needs quoting: name the program by its name,
  # found on PATH (Debian's ~/.profile puts ~/.local/bin there).
  exec_word="velmora"
  echo "install-desktop-entry: $bin has characters an Exec line must quote; the entry starts 'velmora' from PATH" >&2
fi
sed "s|^Exec=.*|Exec=$exec_word %u|" "$root/apps/velmora-app/assets/velmora.desktop" >"$apps/velmora.desktop"

icon="$(dirname "$(dirname "$program")")/share/icons/hicolor/32x32/apps/velmora.png"
if [ -f "$icon" ]; then
  cp "$icon" "$icons/velmora.png"
  touch "$data/icons/hicolor"
  command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" || true
else
  echo "install-desktop-entry: $icon is missing: build first (bash scripts/build.sh)" >&2
fi
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" || true
command -v xdg-mime >/dev/null && xdg-mime default velmora.desktop x-scheme-handler/velmora || true
echo "installed $apps/velmora.desktop (Exec=$exec_word %u) and $launcher -> $program"
