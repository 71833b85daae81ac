#!/usr/bin/env bash
# Installs a build for the current user in the layout that the updater keeps:
#   $XDG_DATA_HOME/velmora-app/versions/<version>/bin/velmora (and velmora-invoke)
#   $XDG_DATA_HOME/velmora-app/current -> versions/<version>  (replaced in one step)
#   ~/.local/bin/velmora -> $XDG_DATA_HOME/velmora-app/current/bin/velmora
#   a desktop entry, the handler of velmora:// addresses, starting current/bin/velmora
# Earlier versions stay in versions/.
# Usage: scripts/install-user.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
if [ -z "$version" ]; then echo "no project version in $build/CMakeCache.txt" >&2; exit 1; fi
if [ ! -x "$build/bin/velmora" ]; then echo "$build/bin/velmora is missing: build it first" >&2; exit 1; fi

data="${XDG_DATA_HOME:-$HOME/.local/share}"
app="$data/velmora-app"
mkdir -p "$app/versions"
stage="$app/versions/$version.partial"
rm -rf "$stage"
mkdir -p "$stage/bin"
install -m 0755 "$build/bin/velmora" "$stage/bin/velmora"
if [ -x "$build/bin/velmora-invoke" ]; then install -m 0755 "$build/bin/velmora-invoke" "$stage/bin/velmora-invoke"; fi

old=""
if [ -e "$app/versions/$version" ]; then
  old="$app/versions/.replaced-$version-$$"
  mv -T "$app/versions/$version" "$old"
fi
mv -T "$stage" "$app/versions/$version"
ln -s "versions/$version" "$app/.current-$$"
mv -T "$app/.current-$$" "$app/current"
if [ -n "$old" ]; then rm -rf "$old"; fi

mkdir -p "$HOME/.local/bin"
ln -sfn "$app/current/bin/velmora" "$HOME/.local/bin/velmora"

apps="$data/applications"
mkdir -p "$apps"
sed "s|^Exec=.*|Exec=\"$app/current/bin/velmora\" %u|" "$root/apps/velmora-app/assets/velmora.desktop" >"$apps/velmora.desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" || true; fi
if command -v xdg-mime >/dev/null; then xdg-mime default velmora.desktop x-scheme-handler/velmora || true; fi
echo "installed velmora $version in $app/versions/$version ($HOME/.local/bin/velmora)"
