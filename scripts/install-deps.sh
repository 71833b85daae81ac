#!/usr/bin/env bash
# Installs every Debian package the build, the tests and CI need, and the
# interface's npm packages. Safe to run again: installed packages are skipped.
# Package lists live in scripts/deps/*.txt (one package a line, # comments).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

# npm ships with the machine's Node.js; Debian's own npm package only where it does not.
if [ -f "$root/apps/velmora-ui/package.json" ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all ${#wanted[@]} Debian packages present"
fi

# The interface's packages, from its lock file.
if [ -f "$root/apps/velmora-ui/package-lock.json" ]; then
  (cd "$root/apps/velmora-ui" && npm ci --no-audit --no-fund)
fi
