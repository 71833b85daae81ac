#!/usr/bin/env bash
# Registers build/bin/velmora for the current user as the handler of
# velmora:// addresses (the sign-in return address velmora://auth/callback),
# with its icon in the hicolor theme (build/share/icons, written by the build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac  # a relative XDG value is ignored
apps="$data/applications"
icons="$data/icons/hicolor/32x32/apps"
mkdir -p "$apps" "$icons"
sed "s|^Exec=.*|Exec=\"$root/build/bin/velmora\" %u|" "$root/apps/velmora-app/assets/velmora.desktop" >"$apps/velmora.desktop"
if [ -f "$root/build/share/icons/hicolor/32x32/apps/velmora.png" ]; then
  cp "$root/build/share/icons/hicolor/32x32/apps/velmora.png" "$icons/velmora.png"
  touch "$data/icons/hicolor"
  command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" || true
else
  echo "build/share/icons/hicolor/32x32/apps/velmora.png is missing: build first (bash scripts/build.sh)" >&2
fi
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" || true
command -v xdg-mime >/dev/null && xdg-mime default velmora.desktop x-scheme-handler/velmora || true
echo "installed $apps/velmora.desktop and $icons/velmora.png"
