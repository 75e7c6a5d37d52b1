#!/usr/bin/env bash
# The configure refuses a TOLLIMAR_SERVICE_HOST that is neither a host name
# nor a dotted IPv4 address, with CMake's own error, and takes one that is.
# Configures only, in one temporary directory, with the program, the command
# and the tests off, so each row takes a fraction of a second.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tollimar-host-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
configure() {
  cmake -S "$root" -B "$work/build" -DTOLLIMAR_BUILD_APP=OFF -DTOLLIMAR_BUILD_CLI=OFF \
    -DBUILD_TESTING=OFF -DTOLLIMAR_BUILD_BENCH=OFF "-DTOLLIMAR_SERVICE_HOST=$1" >"$work/log" 2>&1
}
accepted() {
  if ! configure "$1"; then
    echo "FAIL: \"$1\" was refused:"; cat "$work/log"; failures=$((failures + 1))
  fi
}
refused() {
  if configure "$1"; then
    echo "FAIL: \"$1\" was accepted"; failures=$((failures + 1))
  elif ! tr -s '\n ' '  ' <"$work/log" | grep -q "CMake Error at cmake/service_host.cmake.* is not a host name or a dotted IPv4 address: "; then
    echo "FAIL: \"$1\" was refused, but not by the host's check:"; cat "$work/log"; failures=$((failures + 1))
  fi
}

accepted localhost
accepted ddns.example.net
accepted a-b.c0.example
accepted x1
accepted 192.0.2.10
accepted 0.0.0.0
accepted 255.255.255.255
accepted "$(printf 'a%.0s' {1..63}).example"

refused ""
refused "ddns.example.net/activate.php"
refused 'ddns"example'
refused 'a\b'
refused "a b"
refused "a;b"
refused "host:8080"
refused "a..b"
refused ".example"
refused "example."
refused "-a.example"
refused "a-.example"
refused "$(printf 'a%.0s' {1..64}).example"
accepted "$(printf 'abcdefghi.%.0s' {1..25})com"
refused "$(printf 'abcdefghi.%.0s' {1..25})comm"
refused "ddns.ex_ample.net"
refused "ddns.приклад"
refused 256.0.0.1
refused 192.0.2.010
refused 1.2.3.99999999999999999999
refused 1.2.3
refused 127.1
refused 1.2.3.4.5
refused 0x7f000001
refused 12345

if [ "$failures" -gt 0 ]; then
  echo "FAIL: $failures rows"
  exit 1
fi
echo "PASS: the configure refuses what is not a host name or a dotted IPv4 address"
