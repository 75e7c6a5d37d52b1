#!/bin/sh
# Builds the Debian package from a built tree into a temporary directory and
# checks what is inside: the program, the menu entry, the icons, the autostart
# template, and dependencies computed from the binary. Needs no network and
# installs nothing.
#
#   check_package.sh <build-dir> [cpack]
#
# Exit status 77 (skipped) where Debian packages cannot be built at all.
set -eu

build=${1:?usage: check_package.sh <build-dir> [cpack]}
cpack=${2:-cpack}

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "SKIP: dpkg-deb not found; not a Debian system"
  exit 77
fi
# CPack's DEB generator asks dpkg-shlibdeps for the dependencies and tells
# binaries from other files with file(1).
for tool in dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: $tool not found (Debian packages dpkg-dev and file)"
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tollimar-package.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi

set -- "$work"/out/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  ls -l "$work/out"
  echo "FAIL: expected exactly one .deb from cpack"
  exit 1
fi
deb=$1
field() { dpkg-deb -f "$deb" "$1"; }

# --- Control fields ---------------------------------------------------------
[ "$(field Package)" = tollimar ] || fail "Package is '$(field Package)', not tollimar"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)', not net"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
expected_name="tollimar_$(field Version)_$(field Architecture).deb"
[ "$(basename "$deb")" = "$expected_name" ] ||
  fail "file is named $(basename "$deb"), not $expected_name"

depends=$(field Depends)
echo "Depends: $depends"
[ -n "$depends" ] || fail "no Depends line"
# libqt6widgets6 and libc6 come only from dpkg-shlibdeps reading the binary;
# the two plugin packages are named by hand.
for package in libc6 libqt6widgets6 qt6-qpa-plugins libqt6svg6; do
  case ", $depends," in
    *", $package "* | *", $package,"*) ;;
    *) fail "Depends does not name $package" ;;
  esac
done

# --- Content ----------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
has_file() {
  # dpkg -c lists "mode owner size date time ./path"; match the path column.
  awk -v want="./$1" '$6 == want { found = 1 } END { exit !found }' "$work/contents" ||
    fail "package lacks /$1"
}
has_file usr/bin/tollimar
has_file usr/share/applications/tollimar.desktop
has_file usr/share/tollimar/tollimar-autostart.desktop
has_file usr/share/icons/hicolor/scalable/apps/tollimar.svg
icon_sizes="16 32 48 64 128"
for size in $icon_sizes; do
  has_file "usr/share/icons/hicolor/${size}x${size}/apps/tollimar.png"
done
# Starting at login is the user's choice: nothing goes into the system-wide
# autostart directory.
if grep -q '\./etc/xdg/autostart/' "$work/contents"; then
  fail "package installs a system-wide autostart entry"
fi
awk '$6 == "./usr/bin/tollimar" && $1 !~ /^-rwxr-xr-x/ { exit 1 }' "$work/contents" ||
  fail "/usr/bin/tollimar is not mode 755"

root="$work/root"
dpkg-deb -x "$deb" "$root"

# --- Icons ------------------------------------------------------------------
# A PNG's width and height are the big-endian 32-bit numbers at bytes 16 and 20.
png_side() {
  od -An -tu1 -j16 -N8 "$1" |
    awk '{ printf "%d %d\n", $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }'
}
for size in $icon_sizes; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/tollimar.png"
  [ -f "$png" ] || continue
  if [ "$(od -An -c -j1 -N3 "$png" | tr -d ' ')" != PNG ]; then
    fail "${size}x${size} icon is not a PNG"
  elif [ "$(png_side "$png")" != "$size $size" ]; then
    fail "${size}x${size} icon is $(png_side "$png")"
  fi
done

# --- Desktop entries ----------------------------------------------------------
menu="$root/usr/share/applications/tollimar.desktop"
autostart="$root/usr/share/tollimar/tollimar-autostart.desktop"
if command -v desktop-file-validate >/dev/null 2>&1; then
  for entry in "$menu" "$autostart"; do
    [ -f "$entry" ] || continue
    desktop-file-validate "$entry" || fail "$(basename "$entry") is not a valid desktop entry"
  done
else
  echo "NOTE: desktop-file-validate not found (Debian package desktop-file-utils); entries not validated"
fi
key() { sed -n "s/^$2=//p" "$1" | head -n 1; }
for entry in "$menu" "$autostart"; do
  [ -f "$entry" ] || continue
  name=$(basename "$entry")
  exec_line=$(key "$entry" Exec)
  [ -x "$root/usr/bin/${exec_line%% *}" ] || fail "$name: Exec '$exec_line' is not the packaged program"
  [ "$(key "$entry" Icon)" = tollimar ] || fail "$name: Icon is not tollimar"
done
if [ -f "$menu" ]; then
  key "$menu" Categories | grep -q '\(^\|;\)Network;' || fail "tollimar.desktop: Categories lack Network"
fi
# The program reads tollimar.cfg from the directory it starts in; the
# autostart entry names that directory, absolutely.
if [ -f "$autostart" ]; then
  case $(key "$autostart" Path) in
    /*) ;;
    *) fail "tollimar-autostart.desktop: Path is not an absolute directory" ;;
  esac
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $(basename "$deb")"
  exit 1
fi
echo "OK: $(basename "$deb")"
