# Script mode: cmake -DINPUT=... -DOUTPUT=... -P ScrambleManifest.cmake
# Writes the input's bytes XORed with the manifest keystream, as hexadecimal
# text, so the manifest does not sit in the program as plain text. The
# program's unscramble_manifest undoes it; both sides must use the same
# generator (31-bit LCG, multiplier 1103515245, increment 12345, seed 0x5EED1234,
# key byte = bits 16..23 of the state after each step).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
set(state 1592594996)  # 0x5EED1234
set(out "")
set(digits 0 1 2 3 4 5 6 7 8 9 a b c d e f)
set(i 0)
while(i LESS hex_length)
  string(SUBSTRING "${hex}" ${i} 2 pair)
  math(EXPR state "(${state} * 1103515245 + 12345) % 2147483648")
  math(EXPR byte "0x${pair} ^ ((${state} >> 16) & 255)")
  math(EXPR hi "${byte} >> 4")
  math(EXPR lo "${byte} & 15")
  list(GET digits ${hi} h)
  list(GET digits ${lo} l)
  string(APPEND out "${h}${l}")
  math(EXPR i "${i} + 2")
endwhile()
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
