#!/bin/sh
# Runs a command with the system's resolver pointed at a stand-in name server
# (dns_standin.py) inside a private network and mount namespace: nothing
# outside sees the namespace's resolv.conf or nsswitch.conf, and no query
# leaves the machine.
#
#   dns_sandbox.sh COMMAND [ARG...]
#
# Inside, /etc/resolv.conf names only the stand-in on 127.0.0.53, with time-
# outs so long (30 s, three attempts) that only the caller's own deadline can
# end a lookup of the silent name early; /etc/nsswitch.conf asks DNS only.
# The command finds the stand-in's query log in TOLLIMAR_DNS_QUERY_LOG.
# Exits 77 (skipped) when namespaces cannot be made: not root, or no unshare.
set -eu

standin=$(cd "$(dirname "$0")" && pwd)/dns_standin.py

skip() {
  echo "skipped: $*"
  exit 77
}

if [ -z "${TOLLIMAR_IN_DNS_SANDBOX:-}" ]; then
  [ "$#" -gt 0 ] || { echo "usage: dns_sandbox.sh COMMAND [ARG...]" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || skip "needs root for its namespaces"
  for tool in unshare ip mount python3; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
  done
  for file in /etc/resolv.conf /etc/nsswitch.conf; do
    [ -e "$file" ] || skip "no $file to cover"
  done
  unshare --net --mount --propagation private true 2>/dev/null || skip "cannot create namespaces here"
  # The namespaces we start from, those of our caller: unshare runs this
  # script again in the same process, so the caller is still our parent.
  TOLLIMAR_IN_DNS_SANDBOX="$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/net)"
  export TOLLIMAR_IN_DNS_SANDBOX
  exec unshare --net --mount --propagation private -- "$0" "$@"
fi

# From here on inside the namespaces. Never cover the files of the real
# system: go on only when our parent is in the namespaces recorded above and
# we are in others (a hand-set TOLLIMAR_IN_DNS_SANDBOX fails this).
parent="$(readlink "/proc/$PPID/ns/mnt" || true) $(readlink "/proc/$PPID/ns/net" || true)"
own="$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/net)"
if [ "$parent" != "$TOLLIMAR_IN_DNS_SANDBOX" ] || [ "${own% *}" = "${parent% *}" ] || [ "${own#* }" = "${parent#* }" ]; then
  echo "not inside namespaces of its own; refusing to touch /etc" >&2
  exit 1
fi
ip link set lo up
work=$(mktemp -d)
server=""
# shellcheck disable=SC2317,SC2329  # called by the trap below
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

printf 'nameserver 127.0.0.53\noptions timeout:30 attempts:3\n' >"$work/resolv.conf"
printf 'hosts: dns\n' >"$work/nsswitch.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf

python3 "$standin" 127.0.0.53 "$work/queries.log" "$work/ready" &
server=$!
tries=0
while [ ! -e "$work/ready" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$server" 2>/dev/null; then
    echo "the stand-in name server did not start" >&2
    exit 1
  fi
  sleep 0.1
done

status=0
TOLLIMAR_DNS_QUERY_LOG="$work/queries.log" "$@" || status=$?
exit "$status"
