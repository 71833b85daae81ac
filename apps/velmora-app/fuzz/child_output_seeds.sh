#!/bin/sh
# First inputs of the child output fuzzer, written into the folder $1: a
# byte that says how many piece sizes follow, the sizes, then the stream.
set -eu
printf '\000{"stage":"separating","percent":20}\n{"stage":"x","percent":-3,"extra":[1]}\nRESULT:{"stems":[]}\n' >"$1/script"
printf '\003\001\005\002  0%%|          | 0/50\r 42%%|####      | 21/50\r100%%|##########| 50/50\n' >"$1/demucs"
printf '\001\007PROGRESS:40:Converting\r\nPROGRESS:+7:Step: 1\nPROGRESS:4294967296:x\nPROGRESS:1\n' >"$1/transfer"
printf '\002\010\003UserWarning: slow\nTraceback (most recent call last):\n  File "x.py", line 3\nValueError: bad\n' >"$1/stderr"
printf '\000{"stage":"deep","percent":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]}\n\377\376 1e39%%|\n-1%%|x\nnan%%|\n' >"$1/odd"
