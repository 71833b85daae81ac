#!/bin/sh
# First inputs of the JSON record fuzzer, written into the folder $1.
set -eu
printf '%s' '{"port":8080,"ratio":0.5,"on":true,"note":null,"items":[{"name":"a","count":3},{"name":"b"}],"mode":"fast","bytes":[0,255],"sizes":[1,null]}' >"$1/record"
printf '%s' '[1,2.5e3,false,"n",[],"careful",[],null]' >"$1/array"
printf '%s' '{"port":1,"port":2}' >"$1/duplicate"
printf '%s' '{"items":[{"name":"\u00e9\ud83d\ude00"}],"mode":"slow"}' >"$1/escapes"
