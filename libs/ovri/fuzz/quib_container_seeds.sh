#!/bin/sh
# First inputs of the container fuzzer, written into the folder $1: a header
# to parse as it is (first byte even) and descriptions to seal (first byte odd).
set -eu
{ printf '\000QUIB\002\000\001\000'; head -c 24 /dev/zero; printf '\001\005\000'; head -c 29 /dev/zero; printf 'modelpayload'; } >"$1/header"
printf '\001\002\000\003\020model=Quib Tessel Core (by X), v1weights' >"$1/sealed"
printf '\001\001\000\001\000' >"$1/sealed-empty"
