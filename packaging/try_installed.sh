#!/bin/sh
# By hand, as root, on a Debian 12 machine with Xvfb: installs the package with
# apt, starts the program the way the menu does (the Exec line of the
# installed desktop entry) on a virtual screen, checks that it is still
# running after two seconds, takes a screenshot, and removes the package
# again if this script installed it. Not for CI: it changes the system.
#
#   try_installed.sh <tollimar_*.deb> [screenshot.png]
set -eu

deb=${1:?usage: try_installed.sh <tollimar_*.deb> [screenshot.png]}
shot=${2:-tollimar-installed.png}
case $deb in /*) ;; *) deb=$PWD/$deb ;; esac
case $shot in /*) ;; *) shot=$PWD/$shot ;; esac

for tool in apt-get xvfb-run import; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool not found"; exit 1; }
done

installed_here=no
if ! dpkg-query -W -f='${Status}' tollimar 2>/dev/null | grep -q 'install ok installed'; then
  installed_here=yes
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tollimar-try.XXXXXX")
cleanup() {
  cd /
  rm -rf "$work"
  if [ "$installed_here" = yes ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq tollimar >/dev/null || true
  fi
}
trap cleanup EXIT INT TERM

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb"

entry=/usr/share/applications/tollimar.desktop
# The Exec line without its field codes (%f, %U, ...), which a launcher
# replaces by file names; ours has none, but take it as a launcher would.
exec_line=$(sed -n 's/^Exec=//p' "$entry" | head -n 1 | sed 's/ *%[fFuUdDnNickvm]//g')
echo "Exec: $exec_line"

# Start in an empty directory: no tollimar.cfg there, so the window opens
# with its design values.
cd "$work"
# shellcheck disable=SC2016  # expanded by the inner shell, inside Xvfb
xvfb-run -a -s "-screen 0 800x600x24" sh -c '
  $1 &
  pid=$!
  sleep 2
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: the program ended within two seconds"
    exit 1
  fi
  import -window root "$2"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
' try "$exec_line" "$shot"
echo "OK: started from $entry and kept running; screenshot in $shot"
