#!/usr/bin/env bash
# Installs a build for the current user in the layout that the updater keeps:
#   $XDG_DATA_HOME/velmora-app/versions/<version>/bin/velmora (and velmora-invoke);
#     a reinstall of a version that has a folder goes to versions/<version>~<n>
#   $XDG_DATA_HOME/velmora-app/current -> versions/<folder>  (replaced in one step)
#   ~/.local/bin/velmora -> $XDG_DATA_HOME/velmora-app/current/bin/velmora
#   a desktop entry, the handler of velmora:// addresses, starting ~/.local/bin/velmora
#     (named by a bare path, which every opener reads alike; see install-desktop-entry.sh)
# The folder `current` points to is never moved or changed: the build is copied
# into a hidden folder, renamed to a free name, and a new link is renamed over
# `current`; a kill at any point leaves current/bin/velmora whole. What an
# interrupted install left, and the copy of the same version that this one
# supersedes, are removed. Earlier versions stay in versions/.
# Usage: scripts/install-user.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
if [ -z "$version" ]; then echo "no project version in $build/CMakeCache.txt" >&2; exit 1; fi
if [ ! -x "$build/bin/velmora" ]; then echo "$build/bin/velmora is missing: build it first" >&2; exit 1; fi

data="${XDG_DATA_HOME:-$HOME/.local/share}"
app="$data/velmora-app"
versions="$app/versions"
mkdir -p "$versions"

# One install at a time: the updater takes the same lock on this folder.
exec 9<"$app"
if ! flock -w 60 9; then echo "another install is running in $app" >&2; exit 1; fi

# What interrupted installs leave (the updater removes the same): links made
# beside `current`, folders being filled, folders of earlier installers, and
# copies of the current version that a later install of it superseded.
clean_leftovers() {
  local entry name current="" current_version
  for entry in "$app"/.current-*; do
    if [ -L "$entry" ]; then rm -f "$entry"; fi
  done
  for entry in "$versions"/.unpacking-* "$versions"/.replaced-* "$versions"/*.partial; do
    if [ -e "$entry" ] || [ -L "$entry" ]; then rm -rf "$entry"; fi
  done
  current="$(readlink "$app/current" || true)"
  case "$current" in versions/?*) current="${current#versions/}" ;; *) return 0 ;; esac
  case "$current" in */*) return 0 ;; esac
  if [ ! -x "$versions/$current/bin/velmora" ]; then return 0; fi
  current_version="${current%%~*}"
  for entry in "$versions/$current_version" "$versions/$current_version"~*; do
    name="${entry##*/}"
    if [ "$name" = "$current" ] || { [ ! -e "$entry" ] && [ ! -L "$entry" ]; }; then continue; fi
    if [[ "${name#"$current_version"}" =~ ^(~[0-9]+)?$ ]]; then rm -rf "$entry"; fi
  done
}
clean_leftovers

stage="$versions/.unpacking-$version-$$"
mkdir -p "$stage/bin"
install -m 0755 "$build/bin/velmora" "$stage/bin/velmora"
if [ -x "$build/bin/velmora-invoke" ]; then install -m 0755 "$build/bin/velmora-invoke" "$stage/bin/velmora-invoke"; fi
sync -f "$stage/bin/velmora"

folder="$version"
n=1
while [ -e "$versions/$folder" ] || [ -L "$versions/$folder" ]; do
  n=$((n + 1))
  folder="$version~$n"
done
mv -T "$stage" "$versions/$folder"
ln -s "versions/$folder" "$app/.current-$$"
mv -T "$app/.current-$$" "$app/current"
sync -f "$app"
clean_leftovers
exec 9<&-

mkdir -p "$HOME/.local/bin"
ln -sfn "$app/current/bin/velmora" "$HOME/.local/bin/velmora"

apps="$data/applications"
mkdir -p "$apps"
# A quoted path in an Exec line breaks xdg-open outside a known desktop: name
# the link by its bare path, or by its name on PATH when the path needs quotes.
exec_word="$HOME/.local/bin/velmora"
[[ "$exec_word" =~ ^[A-Za-z0-9/._+,:@=-]+$ ]] || exec_word="velmora"
sed "s|^Exec=.*|Exec=$exec_word %u|" "$root/apps/velmora-app/assets/velmora.desktop" >"$apps/velmora.desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" || true; fi
if command -v xdg-mime >/dev/null; then xdg-mime default velmora.desktop x-scheme-handler/velmora || true; fi
echo "installed velmora $version in $versions/$folder ($HOME/.local/bin/velmora)"
