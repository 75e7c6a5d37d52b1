#!/bin/sh
# tollimar-update links no Qt: neither its own NEEDED entries nor anything
# the dynamic loader would bring in name a Qt library.
#
#   check_no_qt.sh <tollimar-update>
set -eu

program=${1:?usage: check_no_qt.sh <tollimar-update>}
for tool in readelf ldd; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found"
    exit 77
  fi
done

needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo "$needed" | tr '\n' ' ')"
[ -n "$needed" ] || { echo "FAIL: no NEEDED entries read from $program"; exit 1; }
loaded=$(ldd "$program")
echo "$loaded"

if echo "$needed$loaded" | grep -qi 'libqt'; then
  echo "FAIL: $program links Qt"
  exit 1
fi
echo "OK: $program links no Qt library"
