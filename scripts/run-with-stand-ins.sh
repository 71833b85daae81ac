#!/bin/sh
# Runs the desktop application against stand-ins of the maker's services, so
# that a person can sign in, separate a song and play its stems on this
# machine with no outside service. The stand-ins (the identity site, the web
# API and the model registry) listen on 127.0.0.1; the registry serves small
# models of both tiers (Tessel Lite and Tessel Core) with RANDOM weights,
# sealed as .quib files under a key this script makes: a separation runs end
# to end but gives noise, not stems. The window's title line and its log say
# so.
#
# Usage: scripts/run-with-stand-ins.sh [ADDRESS ...] | [-- COMMAND [ARGS...]]
#   Without a command it starts build/bin/velmora (VELMORA_PROGRAM names
#   another program) with the given velmora:// addresses. With one it runs
#   that command in the same environment instead (the window test drives the
#   program through WebDriver this way).
#
# Everything it makes (model key, models, the keychain file, the stand-ins'
# port and tokens, the application's database, model cache and log, the
# window's web cache, and the documents folder with the runs' masters and
# stems) stays in one folder, VELMORA_STAND_INS_HOME (default
# ~/.local/state/velmora-stand-ins, mode 0700); delete it to start over. A restart keeps the stand-ins' port and
# the tokens they issued, so the user stays signed in. Your own Velmora data
# is not touched. Another running Velmora window would take over the start
# (one window per session): close it first. A start while this folder's
# window runs (for example `-- COMMAND` to try a command) uses that window's
# stand-ins and leaves its launcher and sign-in as they are.
#
# Sign-in: "Continue with Tarnic ID" opens the stand-in sign-in page in your
# browser; its link hands a one-time code back to velmora://auth/callback
# (scripts/install-desktop-entry.sh registers the address), or run the
# command the page shows: VELMORA_STAND_INS_HOME/velmora, a launcher that
# starts the program with this window's display, session bus, folders and
# settings, from any terminal.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
state=${VELMORA_STAND_INS_HOME:-${HOME:?}/.local/state/velmora-stand-ins}
mkdir -p "$state"
state=$(cd "$state" && pwd)
# It holds the keychain file, the model key and the stand-ins' tokens: ours only.
chmod 0700 "$state"
program=${VELMORA_PROGRAM:-$build/bin/velmora}
launcher="$state/velmora"

# One start at a time runs the stand-ins for this folder, holding
# stand-ins.lock while it lives; a start beside it (a command run while the window is open) uses
# those stand-ins and leaves their port, state file and the window's launcher
# as they are, and makes no key or models. Children do not inherit the lock
# (9>&-).
settings="$state/stand-ins.env"
exec 9>>"$state/stand-ins.lock"
owner=0
tries=0
while :; do
  if flock -n 9; then
    owner=1
    rm -f "$settings"  # a start that was killed may have left its own
    break
  fi
  grep -qx READY "$settings" 2>/dev/null && break
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then
    echo "run-with-stand-ins: another start holds $state/stand-ins.lock, but its stand-ins did not become ready ($settings)" >&2
    exit 1
  fi
  sleep 0.1
done
key_file="$state/model.key"
models="$state/models"
if [ "$owner" = 1 ]; then
  # The key that seals the stand-in models, made once.
  if [ ! -s "$key_file" ]; then
    (umask 077 && od -An -vtx1 -N32 /dev/urandom | tr -d ' \n' >"$key_file")
  fi

  # Made once; again when a folder made before lacks one of the tiers.
  made=1
  for file in models.json tessel-lite.quib tessel-core.quib model-sizes.json; do
    [ -s "$models/$file" ] || made=0
  done
  if [ "$made" = 0 ]; then
    maker="$build/bin/velmora-stand-in-models"
    if [ ! -x "$maker" ]; then
      echo "run-with-stand-ins: $maker is missing: build it (cmake --build build --target velmora-stand-in-models)" >&2
      exit 1
    fi
    "$maker" --key-file "$key_file" --out "$models"
  fi
fi

# The stand-ins: they print the settings that point the application at them.
if [ "$owner" = 1 ]; then
  node "$repo/scripts/stand-ins/serve.mjs" --models "$models" --state "$state/stand-ins-state.json" \
    --program "$launcher" >"$settings" 2>>"$state/stand-ins.log" 9>&- &
  stand_ins=$!
  trap 'kill "$stand_ins" 2>/dev/null || true; rm -f "$settings"' EXIT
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
fi
while IFS='=' read -r name value; do
  case "$name" in
    VELMORA_*) export "$name=$value" ;;
  esac
done <"$settings"

export VELMORA_HTTP_ALLOW_LOOPBACK=1
export VELMORA_MODEL_KEY_FILE="$key_file"
# The small Tessel Core is one layer pair deep: the program is told so.
export VELMORA_MODEL_SIZES="$models/model-sizes.json"
export VELMORA_KEYCHAIN="file:$state/keychain"
export VELMORA_SERVICES_NOTE="local stand-in services, models with random weights"
# The application's database, model cache, log and the window's web cache,
# apart from a real installation's, and its documents folder: the default drive
# (Documents/Velmora, where runs put their masters and stems) and the split
# tools' outputs stay in this folder too. Desktop entries of the usual data
# folder stay visible, so that the browser still finds the velmora:// handler.
own_data=${XDG_DATA_HOME:-$HOME/.local/share}
export XDG_DATA_DIRS="$own_data:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
export XDG_DATA_HOME="$state/data" XDG_STATE_HOME="$state/state" XDG_CACHE_HOME="$state/cache"
export XDG_DOCUMENTS_DIR="$state/Documents"
mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_DOCUMENTS_DIR"

# Written by the start that runs the stand-ins, for its window.
if [ "$owner" = 1 ]; then
  # The launcher the sign-in page names: the program in this environment, so an
  # address given to it reaches this window (or, when none runs, starts one
  # with the same data) from any terminal, and its log stays in this folder.
  # The display comes with its cookie file (XAUTHORITY): an X server started
  # with one, as xvfb-run and display managers start it, refuses a client
  # without it.
  quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
  {
    echo '#!/bin/sh'
    echo '# Written by scripts/run-with-stand-ins.sh at each start; runs the program as that start did.'
    for name in DISPLAY XAUTHORITY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR XDG_DATA_HOME XDG_STATE_HOME \
      XDG_CACHE_HOME XDG_DOCUMENTS_DIR XDG_DATA_DIRS VELMORA_API_BASE_URL VELMORA_IDENTITY_URL VELMORA_MODEL_BASE_URL VELMORA_HTTP_ALLOW_LOOPBACK \
      VELMORA_MODEL_KEY_FILE VELMORA_MODEL_SIZES VELMORA_KEYCHAIN VELMORA_SERVICES_NOTE; do
      if eval "[ -n \"\${$name+set}\" ]"; then
        eval "value=\$$name"
        echo "export $name=$(quote "$value")"
      else
        echo "unset $name"
      fi
    done
    echo "exec $(quote "$program") \"\$@\""
  } >"$launcher.new"
  chmod 0700 "$launcher.new"
  mv -f "$launcher.new" "$launcher"
fi

echo "run-with-stand-ins: local stand-in services (models with random weights): web API and registry at $VELMORA_API_BASE_URL, sign-in page at $VELMORA_IDENTITY_URL/login; data and log in $state, separations (masters and stems) in $XDG_DOCUMENTS_DIR/Velmora" >&2

if [ "$owner" = 0 ]; then
  echo "run-with-stand-ins: using the stand-ins that another start runs for this folder (its window's launcher and sign-in stay as they are)" >&2
fi
if [ "$#" -gt 0 ] && [ "$1" = "--" ]; then
  shift
  "$@" 9>&-
else
  "$program" "$@" 9>&-
fi
