#!/bin/sh
# Runs the desktop application against stand-ins of the maker's services, so
# that a person can sign in, separate a song and play its stems on this
# machine with no outside service. The stand-ins (the identity site, the web
# API and the model registry) listen on 127.0.0.1; the registry serves small
# models with RANDOM weights, sealed as .quib files under a key this script
# makes: a separation runs end to end but gives noise, not stems.
#
# Usage: scripts/run-with-stand-ins.sh [-- COMMAND [ARGS...]]
#   Without a command it starts build/bin/velmora (VELMORA_PROGRAM names
#   another program). With one it runs that command in the same environment
#   instead (the window test drives the program through WebDriver this way).
#
# Everything it makes (model key, models, the keychain file, the
# application's database and model cache) stays in one folder,
# VELMORA_STAND_INS_HOME (default ~/.local/state/velmora-stand-ins); delete
# it to start over. Your own Velmora data is not touched. Another running
# Velmora window would take over the start (one window per session): close it
# first.
#
# Sign-in: "Continue with Tarnic ID" opens the stand-in sign-in page in your
# browser; its link hands a one-time code back to velmora://auth/callback
# (scripts/install-desktop-entry.sh registers the address), or run the
# command the page shows.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
state=${VELMORA_STAND_INS_HOME:-${HOME:?}/.local/state/velmora-stand-ins}
mkdir -p "$state"
state=$(cd "$state" && pwd)

# The key that seals the stand-in models, made once.
key_file="$state/model.key"
if [ ! -s "$key_file" ]; then
  (umask 077 && od -An -vtx1 -N32 /dev/urandom | tr -d ' \n' >"$key_file")
fi

models="$state/models"
if [ ! -s "$models/models.json" ]; then
  maker="$build/bin/velmora-stand-in-models"
  if [ ! -x "$maker" ]; then
    echo "run-with-stand-ins: $maker is missing: build it (cmake --build build --target velmora-stand-in-models)" >&2
    exit 1
  fi
  "$maker" --key-file "$key_file" --out "$models"
fi

# The stand-ins: they print the settings that point the application at them.
settings="$state/stand-ins.env"
rm -f "$settings"
node "$repo/scripts/stand-ins/serve.mjs" --models "$models" >"$settings" 2>"$state/stand-ins.log" &
stand_ins=$!
trap 'kill "$stand_ins" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
tries=0
until grep -qx READY "$settings" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$stand_ins" 2>/dev/null; then
    echo "run-with-stand-ins: the stand-ins did not start:" >&2
    cat "$state/stand-ins.log" >&2
    exit 1
  fi
  sleep 0.1
done
while IFS='=' read -r name value; do
  case "$name" in
    VELMORA_*) export "$name=$value" ;;
  esac
done <"$settings"

export VELMORA_HTTP_ALLOW_LOOPBACK=1
export VELMORA_MODEL_KEY_FILE="$key_file"
export VELMORA_KEYCHAIN="file:$state/keychain"
# The application's database, model cache and log, apart from a real
# installation's. Desktop entries of the usual data folder stay visible, so
# that the browser still finds the velmora:// handler.
own_data=${XDG_DATA_HOME:-$HOME/.local/share}
export XDG_DATA_DIRS="$own_data:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
export XDG_DATA_HOME="$state/data" XDG_STATE_HOME="$state/state"
mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME"
echo "run-with-stand-ins: web API and registry at $VELMORA_API_BASE_URL, sign-in page at $VELMORA_IDENTITY_URL/login" >&2

if [ "$#" -gt 0 ] && [ "$1" = "--" ]; then
  shift
  "$@"
else
  "${VELMORA_PROGRAM:-$build/bin/velmora}"
fi
