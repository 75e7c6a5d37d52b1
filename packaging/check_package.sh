#!/bin/sh
# Builds the Debian packages from a built tree into a temporary directory and
# checks what is inside each of them. Needs no network and installs nothing.
#
#   check_package.sh <build-dir> [cpack [component...]]
#
# The components are the ones the build has: app (the package "tollimar": the
# window program, its menu entry with its start-at-login actions, icons and
# AppStream metainfo) and cli (the package "tollimar-update": the command,
# its manual page, its systemd units and its NetworkManager dispatcher
# script); both when none is named. Each
# package also carries its copyright file and the project's maintainer field.
#
# Exit status 77 (skipped) where Debian packages cannot be built at all.
set -eu

build=${1:?usage: check_package.sh <build-dir> [cpack [component...]]}
cpack=${2:-cpack}
shift $(($# < 2 ? $# : 2))
components=${*:-app cli}

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "SKIP: dpkg-deb not found; not a Debian system"
  exit 77
fi
# CPack's DEB generator asks dpkg-shlibdeps for the dependencies and tells
# binaries from other files with file(1). The rest look at what was built.
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "FAIL: $1 not found (Debian package $2)"
  exit 1
}
need dpkg-shlibdeps dpkg-dev
need file file
for component in $components; do
  case $component in
    app) need appstreamcli appstream ;;
    cli)
      need mandoc mandoc
      need lexgrog man-db
      need systemd-analyze systemd
      need readelf binutils
      ;;
    *) echo "FAIL: unknown component '$component'"; exit 1 ;;
  esac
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
  echo "FAIL: cpack could not build the packages"
  exit 1
fi

# --- What every package has -------------------------------------------------

# Sets deb, root and contents for package $1 and checks its control fields
# and its copyright file.
open_package() {
  package=$1
  set -- "$work"/out/"${package}"_*.deb
  if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    ls -l "$work/out"
    echo "FAIL: expected exactly one ${package}_*.deb from cpack"
    exit 1
  fi
  deb=$1
  contents="$work/$package.contents"
  dpkg-deb -c "$deb" >"$contents"
  root="$work/$package.root"
  dpkg-deb -x "$deb" "$root"
  echo "--- $(basename "$deb")"

  [ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)', not $package"
  [ "$(field Section)" = net ] || fail "$package: Section is '$(field Section)', not net"
  expected_name="${package}_$(field Version)_$(field Architecture).deb"
  [ "$(basename "$deb")" = "$expected_name" ] ||
    fail "file is named $(basename "$deb"), not $expected_name"

  # A maintainer is a name and an address that reaches someone, not a
  # placeholder domain.
  maintainer=$(field Maintainer)
  echo "Maintainer: $maintainer"
  case $maintainer in
    *" <"*@*.*">") ;;
    *) fail "$package: Maintainer '$maintainer' is not 'Name <address>'" ;;
  esac
  case $maintainer in
    *example* | *.invalid* | *noreply* | *localhost*) fail "$package: Maintainer '$maintainer' is a placeholder" ;;
  esac

  depends=$(field Depends)
  echo "Depends: $depends"
  [ -n "$depends" ] || fail "$package: no Depends line"

  # Debian policy: every package carries its copyright file, in the
  # machine-readable format.
  copyright="$root/usr/share/doc/$package/copyright"
  if [ -f "$copyright" ]; then
    head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "$package: copyright file is not in the machine-readable format"
    grep -q '^License: Expat$' "$copyright" || fail "$package: copyright file names no Expat (MIT) licence"
  else
    fail "$package lacks /usr/share/doc/$package/copyright"
  fi

  # Nothing is switched on at installation: no maintainer scripts, nothing
  # under /etc.
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t 2>/dev/null)
  for script in preinst postinst prerm postrm; do
    if printf '%s\n' "$control" | grep -q "^\./$script\$"; then
      fail "$package has a $script script"
    fi
  done
  if grep -q ' \./etc/' "$contents"; then
    fail "$package installs files under /etc"
  fi
}

field() { dpkg-deb -f "$deb" "$1"; }

depends_on() {
  case ", $depends," in
    *", $1 "* | *", $1,"*) return 0 ;;
  esac
  return 1
}

has_file() {
  # dpkg -c lists "mode owner size date time ./path"; match the path column.
  awk -v want="./$1" '$6 == want { found = 1 } END { exit !found }' "$contents" ||
    fail "$package lacks /$1"
}

is_executable() {
  awk -v want="./$1" '$6 == want && $1 !~ /^-rwxr-xr-x/ { exit 1 }' "$contents" ||
    fail "/$1 is not mode 755"
}

key() { sed -n "s/^$2=//p" "$1" | head -n 1; }

# --- tollimar: the window program -------------------------------------------

check_app() {
  open_package tollimar

  # libqt6widgets6 and libc6 come only from dpkg-shlibdeps reading the binary;
  # the two plugin packages are named by hand.
  for dependency in libc6 libqt6widgets6 qt6-qpa-plugins libqt6svg6; do
    depends_on "$dependency" || fail "tollimar: Depends does not name $dependency"
  done

  has_file usr/bin/tollimar
  has_file usr/share/applications/tollimar.desktop
  has_file usr/share/icons/hicolor/scalable/apps/tollimar.svg
  # The sizes the build renders the icon at, as packaging/CMakeLists.txt
  # wrote them down.
  icon_sizes=$(cat "$build/packaging/icon_sizes" 2>/dev/null || true)
  [ -n "$icon_sizes" ] || fail "no $build/packaging/icon_sizes: the icon's sizes are not known"
  for size in $icon_sizes; do
    has_file "usr/share/icons/hicolor/${size}x${size}/apps/tollimar.png"
  done
  has_file usr/share/metainfo/org.tollimar.Tollimar.metainfo.xml
  is_executable usr/bin/tollimar

  # Icons: a PNG's width and height are the big-endian 32-bit numbers at
  # bytes 16 and 20.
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

  # The menu entry: valid, and every Exec line (its actions' too) starts the
  # packaged program.
  menu="$root/usr/share/applications/tollimar.desktop"
  if [ -f "$menu" ]; then
    if command -v desktop-file-validate >/dev/null 2>&1; then
      desktop-file-validate "$menu" || fail "tollimar.desktop is not a valid desktop entry"
    else
      echo "NOTE: desktop-file-validate not found (Debian package desktop-file-utils); the entry is not validated"
    fi
    sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$menu" >"$work/menu-programs"
    while read -r program; do
      [ -x "$root/usr/bin/$program" ] || fail "tollimar.desktop: an Exec line starts '$program', not the packaged program"
    done <"$work/menu-programs"
    [ "$(key "$menu" Icon)" = tollimar ] || fail "tollimar.desktop: Icon is not tollimar"
    key "$menu" Categories | grep -q '\(^\|;\)Network;' || fail "tollimar.desktop: Categories lack Network"
    # Its actions switch starting at login on and off; nothing goes into the
    # system-wide autostart directory (checked with everything else under
    # /etc above).
    for action in --start-at-login --no-start-at-login; do
      grep -qx "Exec=tollimar $action" "$menu" || fail "tollimar.desktop has no action that runs tollimar $action"
    done
  fi

  # AppStream metainfo: valid without the network, launching the packaged
  # menu entry, with the package's version among its releases.
  metainfo="$root/usr/share/metainfo/org.tollimar.Tollimar.metainfo.xml"
  if [ -f "$metainfo" ]; then
    appstreamcli validate --no-net "$metainfo" || fail "the metainfo does not validate"
    launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
    [ -f "$root/usr/share/applications/$launchable" ] ||
      fail "the metainfo launches '$launchable', which the package does not hold"
    grep -q "<release version=\"$(field Version)\"" "$metainfo" ||
      fail "the metainfo has no release $(field Version)"
    for element in summary description screenshot; do
      grep -q "<$element" "$metainfo" || fail "the metainfo has no <$element>"
    done
  fi
}

# --- tollimar-update: the command and its units -------------------------------

check_cli() {
  open_package tollimar-update

  depends_on libc6 || fail "tollimar-update: Depends does not name libc6"
  if printf '%s\n' "$depends" | grep -qi 'qt'; then
    fail "tollimar-update depends on Qt: $depends"
  fi

  units=usr/lib/systemd/system
  has_file usr/bin/tollimar-update
  has_file usr/share/man/man1/tollimar-update.1.gz
  has_file "$units/tollimar-update.service"
  has_file "$units/tollimar-update.timer"
  is_executable usr/bin/tollimar-update
  # NetworkManager runs a dispatcher script only when root owns it and
  # nobody else may write it.
  dispatcher=usr/lib/NetworkManager/dispatcher.d/90-tollimar-update
  has_file "$dispatcher"
  is_executable "$dispatcher"
  awk -v want="./$dispatcher" '$6 == want && $2 != "root/root" { exit 1 }' "$contents" ||
    fail "/$dispatcher is not owned by root"

  program="$root/usr/bin/tollimar-update"
  if [ -f "$program" ]; then
    if readelf -d "$program" | grep '(NEEDED)' | grep -qi 'libqt'; then
      fail "tollimar-update links Qt: $(readelf -d "$program" | grep '(NEEDED)')"
    fi
    if ldd "$program" | grep -qi 'libqt'; then
      fail "tollimar-update loads Qt: $(ldd "$program" | grep -i libqt)"
    fi
    "$program" --version | head -n 1 | grep -q "^tollimar-update (Tollimar) $(field Version)\$" ||
      fail "tollimar-update --version does not say $(field Version)"
  fi

  man_page="$root/usr/share/man/man1/tollimar-update.1.gz"
  if [ -f "$man_page" ]; then
    # Warnings and worse; style notes (such as a page referenced in SEE ALSO
    # that this machine lacks) depend on the machine.
    mandoc -T lint -W warning "$man_page" || fail "the manual page has mandoc warnings"
    lexgrog "$man_page" >/dev/null || fail "lexgrog finds no NAME section in the manual page"
  fi

  service="$root/$units/tollimar-update.service"
  timer="$root/$units/tollimar-update.timer"
  if [ -f "$service" ] && [ -f "$timer" ]; then
    exec_line=$(key "$service" ExecStart)
    [ "${exec_line%% *}" = /usr/bin/tollimar-update ] ||
      fail "the service runs '$exec_line', not /usr/bin/tollimar-update"
    key "$service" LoadCredential | grep -qx 'tollimar.cfg:/etc/tollimar/tollimar.cfg' ||
      fail "the service does not load /etc/tollimar/tollimar.cfg as its credential"

    # systemd-analyze verify looks for the units' dependencies (sysinit.target
    # and the rest) under --root, so the scratch root gets this machine's
    # units beside the package's; it also runs man(1) for Documentation=.
    cp -Rn /usr/lib/systemd/system/. "$root/$units/" 2>/dev/null || true
    if ! MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
      "/$units/tollimar-update.service" "/$units/tollimar-update.timer"; then
      fail "systemd-analyze verify finds fault with the units"
    fi
    security=$(systemd-analyze security --offline=true --root="$root" "/$units/tollimar-update.service" |
      sed -n 's/.*Overall exposure level for tollimar-update.service: //p')
    echo "systemd-analyze security: $security"
    case $security in
      *" PERFECT"* | *" SAFE"* | *" OK"*) ;;
      *) fail "the service's exposure is '$security', not OK or better" ;;
    esac
  fi
}

for component in $components; do
  "check_$component"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "OK: $(cd "$work/out" && echo ./*.deb | sed 's|\./||g')"
