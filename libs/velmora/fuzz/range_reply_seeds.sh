#!/bin/sh
# First inputs of the download reply fuzzer, written into the folder $1: the
# head's lines up to an empty line, then the part's size, the known total,
# the expected size and the validator asked for, then a flags byte (bit 0:
# the transfer ended without an error) and one byte per body piece (its size
# is the byte's value times 97).
set -eu
seed() { printf '%b' "$2" >"$1/$3"; }
# 1500 bytes are 15 pieces of 97 and one of 45 ("-" is 45): pieces of "a" (97 * 97).
seed "$1" 'HTTP/2 206 \r\netag: "v1"\r\ncontent-range: bytes 1000-1499/1500\r\ncontent-length: 500\r\n\r\n1000\n1500\n1500\n"v1"\n\001\005\001' fitting
seed "$1" 'HTTP/1.1 206 Partial Content\r\nETag: "v2"\r\nContent-Range: bytes 1000-1499/1500\r\nContent-Length: 500\r\n\r\n1000\n1500\n1500\n"v1"\n\001\005' changed
seed "$1" 'HTTP/1.1 206 Partial Content\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\nContent-Range: bytes 1000-1499/*\r\n\r\n1000\n\n\nWed, 21 Oct 2015 07:28:00 GMT\n\001\005' unknown-total
seed "$1" 'HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1500\r\nContent-Length: 0\r\n\r\n1500\n1500\n1500\n"v1"\n\001' complete
seed "$1" 'HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1500\r\n\r\n2000\n1500\n\n"v1"\n\001' oversized
seed "$1" 'HTTP/1.1 200 OK\r\nContent-Length: 1500\r\n\r\n0\n\n1500\n\n\001\017\017\017\017\017\017\017\017\017\017\017\017\017\017\017\055' whole
seed "$1" 'HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0\n\n1500\n\n\001\012' length-of-another-size
seed "$1" 'HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n0\n\n\n\n\001\001' length-2-to-the-64
seed "$1" 'HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n0\n\n\n\n\001\001' length-2-to-the-63
seed "$1" 'HTTP/1.1 200 OK\r\nContent-Length: 12, 12\r\n\r\n0\n\n\n\n\001' length-list
seed "$1" 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\n\n1500\n\n\001\017\017\017\017\017\017\017\017\017\017\017\017\017\017\017\055\001' chunked-too-long
seed "$1" 'HTTP/1.1 200 OK\r\nContent-Length: 1500\r\nTransfer-Encoding: chunked\r\n\r\n0\n\n\n\n\001\007' length-beside-chunked
seed "$1" 'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0\n\n\n\n\001\007' close-delimited-unknown-size
seed "$1" 'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0\n\n700\n\n\001\007' close-delimited-short
seed "$1" 'HTTP/1.1 302 Found\r\nLocation: https://files.example/m.quib\r\nContent-Length: 145\r\n\r\n0\n\n1500\n\n\001\001' redirect-with-body
seed "$1" 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0\n\n\n\n\001\000' interim
