#!/bin/sh
# First inputs of the deep-link fuzzer, written into the folder $1.
set -eu
printf '%s' 'velmora://auth/callback?code=x' >"$1/callback"
printf '%s' 'VELMORA://auth/callback?error=denied&error_description=no' >"$1/upper"
printf '%s' 'velmora:' >"$1/bare"
printf '%s' 'velmora' >"$1/no-colon"
printf '%s' 'https://example.org/velmora://x' >"$1/other-scheme"
printf '%s' '/home/user/velmora:song.wav' >"$1/file"
printf 'velmora\nVelmora://x' >"$1/own-scheme"
printf 'x-velmora\nx-velmora:\001\377' >"$1/control"
