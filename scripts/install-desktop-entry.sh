#!/usr/bin/env bash
# Registers build/bin/velmora for the current user as the handler of
# velmora:// addresses (the sign-in return address velmora://auth/callback).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
sed "s|^Exec=.*|Exec=\"$root/build/bin/velmora\" %u|" "$root/apps/velmora-app/assets/velmora.desktop" >"$apps/velmora.desktop"
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" || true
command -v xdg-mime >/dev/null && xdg-mime default velmora.desktop x-scheme-handler/velmora || true
echo "installed $apps/velmora.desktop"
