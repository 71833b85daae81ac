# Sourced by the separation benchmarks: starts the stand-ins of the maker's
# services (scripts/stand-ins/serve.mjs) on the models in $1 and points the
# application at them, with its key, keychain and data folders under $2.
# Sets `stand_ins` to the server's process id (the caller ends it).
start_stand_ins() {  # models_dir work_dir
  local models=$1 work=$2 tries=0 name value
  node "$root/scripts/stand-ins/serve.mjs" --models "$models" >"$work/stand-ins.env" 2>"$work/stand-ins.log" &
  stand_ins=$!
  until grep -qx READY "$work/stand-ins.env" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$stand_ins" 2>/dev/null; then
      echo "the stand-ins did not start:" >&2
      cat "$work/stand-ins.log" >&2
      return 1
    fi
    sleep 0.1
  done
  while IFS='=' read -r name value; do
    case "$name" in VELMORA_*) export "$name=$value" ;; esac
  done <"$work/stand-ins.env"
  export VELMORA_HTTP_ALLOW_LOOPBACK=1 VELMORA_MODEL_KEY_FILE="$work/model.key" VELMORA_KEYCHAIN="file:$work/keychain"
  # The small models' sizes (the full-size ones have none).
  if [ -f "$models/model-sizes.json" ]; then export VELMORA_MODEL_SIZES="$models/model-sizes.json"; fi
  export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME"
}

# A test song of $1 seconds (stereo, 44100 Hz, 16 bits) at $2.
make_song() {
  sox -R -n -r 44100 -c 2 -b 16 "$2" synth "$1" pinknoise synth "$1" sine mix 220-880 tremolo 2 vol 0.5
}
