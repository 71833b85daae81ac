#!/bin/sh
# First inputs of the range reply fuzzer, written into the folder $1: status,
# the part's size, the known total, the expected size, the Content-Length,
# the validator asked for, the reply's validator, the Content-Range.
set -eu
printf '206\n1000\n1500\n1500\n500\n"v1"\n"v1"\nbytes 1000-1499/1500' >"$1/fitting"
printf '206\n1000\n1500\n1500\n500\n"v1"\n"v2"\nbytes 1000-1499/1500' >"$1/changed"
printf '206\n1000\n\n\n\nWed, 21 Oct 2015 07:28:00 GMT\nWed, 21 Oct 2015 07:28:00 GMT\nbytes 1000-1499/*' >"$1/unknown-total"
printf '206\n1000\n1500\n\n1500\n"v1"\n"v1"\nbytes 0-1499/1500' >"$1/from-the-start"
printf '206\n0\n\n\n\n\n"v1"\nbytes 5-1499/1500' >"$1/plain-request"
printf '416\n1500\n1500\n1500\n\n"v1"\n\nbytes */1500' >"$1/complete"
printf '416\n1500\n\n2000\n\n"v1"\n\nbytes */1500' >"$1/complete-of-another-size"
printf '416\n2000\n1500\n\n\n"v1"\n\nbytes */1500' >"$1/oversized"
printf '200\n1000\n\n\n1500\n"v1"\n"v2"\n' >"$1/whole"
printf '204\n0\n\n1500\n\n\n\n' >"$1/no-content"
printf '206\n18446744073709551615\n\n\n18446744073709551615\n"v"\n"v"\nbytes 9999999999999999999-9999999999999999999/*' >"$1/large"
