#!/bin/sh
# The NetworkManager dispatcher script, run as NetworkManager runs it (the
# interface and the action as arguments, CONNECTIVITY_STATE in the
# environment for connectivity-change) with a stand-in systemctl first on
# PATH that records how it was called: which events start
# tollimar-update.service, without waiting for it, and which do nothing.
#
#   nm_dispatcher_test.sh <packaging/90-tollimar-update>
set -eu

script=${1:?usage: nm_dispatcher_test.sh <dispatcher script>}
work=$(mktemp -d "${TMPDIR:-/tmp}/tollimar-dispatcher.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The stand-in: is-enabled answers by TIMER_ENABLED; every call is logged.
mkdir "$work/bin"
cat >"$work/bin/systemctl" <<'STANDIN'
#!/bin/sh
printf '%s\n' "$*" >>"$CALLS"
case $1 in
  is-enabled) [ "${TIMER_ENABLED-}" = yes ] ;;
esac
STANDIN
chmod 755 "$work/bin/systemctl"

check_enabled="is-enabled --quiet tollimar-update.timer"
start="start --no-block tollimar-update.service"
failures=0
rows=0

# row <name> <timer enabled: yes/no> <connectivity state> <expected calls, one a line> -- <arguments...>
row() {
  name=$1 enabled=$2 state=$3 expected=$4
  shift 5
  rows=$((rows + 1))
  : >"$work/calls"
  if ! env -i PATH="$work/bin:/usr/bin:/bin" CALLS="$work/calls" TIMER_ENABLED="$enabled" \
    ${state:+CONNECTIVITY_STATE="$state"} "$script" "$@"; then
    echo "FAIL: $name: the script failed"
    failures=$((failures + 1))
    return
  fi
  got=$(cat "$work/calls")
  if [ "$got" != "$expected" ]; then
    printf 'FAIL: %s: systemctl was called with\n%s\nexpected\n%s\n' "$name" "${got:-(nothing)}" \
      "${expected:-(nothing)}"
    failures=$((failures + 1))
  fi
}

both="$check_enabled
$start"
row "a link comes up" yes "" "$both" -- eth0 up
row "a DHCP lease changes" yes "" "$both" -- wlp2s0 dhcp4-change
row "the connectivity comes back" yes FULL "$both" -- "" connectivity-change
row "the connectivity is limited" yes LIMITED "$both" -- "" connectivity-change
row "the connectivity goes" yes NONE "" -- "" connectivity-change
row "the timer is not enabled" no "" "$check_enabled" -- eth0 up
row "loopback comes up" yes "" "" -- lo up
for action in pre-up down pre-down vpn-down hostname dhcp6-change reapply dns-change; do
  row "the action $action" yes "" "" -- eth0 "$action"
done
row "no arguments" yes "" "" --

if [ "$failures" -ne 0 ]; then
  echo "$failures of $rows rows failed"
  exit 1
fi
echo "OK: $rows rows"
