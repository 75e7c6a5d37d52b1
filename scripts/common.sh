# shellcheck shell=bash
# Shared by the scripts in this directory: the Debian packages, installing
# what is missing, configuring and building. Sourced, not run.
# The lists below are used by the scripts that source this file:
# shellcheck disable=SC2034
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The Debian packages, by lane. The same names serve Debian 12, 13 and 14
# (forky); where a name is bound to a release (the clang runtime, the KDE
# daemon that holds Plasma's tray watcher, Budgie's compositor) it is derived
# from what is installed or comes as a dependency, never written in.
#   run       building and running the program (scripts/run)
#   unit      the unit and window tests, the package check, the benchmarks
#   e2e       the end-to-end run: X and Wayland servers, a window manager,
#             a tray, the accessibility bus, a screen reader, fonts, private namespaces
#   desktops  the real panels and desktop shells (not with --fast)
#   fuzz      clang, then the runtime of the clang installed (scripts/fuzz)
BUILD_PACKAGES=(cmake g++ make pkgconf)
RUN_PACKAGES=(
  "${BUILD_PACKAGES[@]}"
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins qt6-wayland libfontconfig-dev
  # the Wayland activation token, sent over Qt's own connection
  libwayland-dev wayland-protocols libwayland-bin qt6-base-private-dev
  fonts-dejavu-core fonts-dejavu-extra
  # the stand-in service scripts/run starts for a first try
  python3
)
UNIT_PACKAGES=(
  libgtest-dev libgmock-dev googletest
  # libcurl and curl: the benchmarks' yardsticks for the exchange and for tollimar-update
  libbenchmark-dev libcurl4-openssl-dev curl
  # the window tests' private session bus
  dbus dbus-daemon
  shellcheck
  # the package check: package tools, man page lint, AppStream and systemd unit checks
  desktop-file-utils dpkg-dev file mandoc man-db appstream systemd
)
E2E_PACKAGES=(
  python3-pyatspi gir1.2-atspi-2.0 at-spi2-core dbus-x11 xvfb xauth xdotool openbox
  imagemagick x11-utils x11-xserver-utils
  weston fonts-liberation fonts-noto-core python3-gi gir1.2-glib-2.0
  iproute2 util-linux
  # a screen reader with speech that goes nowhere: Orca, speech-dispatcher,
  # espeak-ng (libao's null driver takes the sound)
  orca speech-dispatcher speech-dispatcher-espeak-ng espeak-ng
)
DESKTOP_PACKAGES=(
  # real panels for the tray checks, each with the window manager its
  # desktop runs it under for the login rows (xfwm4, marco); marco ends at
  # its start without the MATE mouse settings' schema (in
  # mate-settings-daemon-common), and mate-panel's layout is compiled into
  # the session's dconf database (dconf-cli)
  xfce4-panel xfconf xfwm4 lxqt-panel mate-panel marco mate-settings-daemon-common dconf-cli
  sway waybar grim
  # real desktop shells, X11 and Wayland: GNOME (with and without the
  # AppIndicator extension), KDE Plasma (plasma-workspace brings the kded of
  # its own release, which holds the tray watcher), Budgie and Cinnamon
  gnome-shell gnome-shell-extension-appindicator libglib2.0-bin
  kwin-x11 kwin-wayland plasma-workspace plasma-desktop
  budgie-core cinnamon xapp-sn-watcher
)

# Prints what Plasma's Wayland session needs beside the desktops' lane, once
# that is installed: Plasma 5 (the one whose plasma-workspace brought kded5)
# runs on Qt 5, and wants Qt 5's Wayland plugins; Plasma 6 has Qt 6's.
plasma_wayland_packages() {
  if dpkg-query -W -f='${Status}' kded5 2>/dev/null | grep -q 'install ok installed'; then
    printf '%s\n' qtwayland5 kwayland-integration
  fi
}

# Prints what Budgie needs beside the desktops' lane, once that is
# installed: Budgie 10.10 runs on labwc (its budgie-core ships
# startbudgielabwc and only recommends labwc); 10.7 and 10.9 bring their
# own window manager, budgie-wm.
budgie_packages() {
  if dpkg-query -L budgie-core 2>/dev/null | grep -q '/startbudgielabwc$'; then
    echo labwc
  fi
}

FUZZ_PACKAGES=(clang)

# Prints the sanitizer runtime of the clang installed (libclang-rt-NN-dev),
# which the fuzz lane needs beside FUZZ_PACKAGES.
clang_runtime_package() {
  local major
  major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\)\..*/\1/p' | head -n 1)
  [ -n "$major" ] || { echo "cannot tell the version of clang" >&2; return 1; }
  echo "libclang-rt-$major-dev"
}

# The options of each kind of build, passed on every configure so that a
# build directory always holds what the script asks for, whatever an earlier
# run left in its cache.
RUN_BUILD_OPTIONS=(-DTOLLIMAR_BUILD_APP=ON -DBUILD_TESTING=OFF
                   -DTOLLIMAR_BUILD_BENCH=OFF -DTOLLIMAR_BUILD_FUZZ=OFF)
TEST_BUILD_OPTIONS=(-DTOLLIMAR_BUILD_APP=ON -DBUILD_TESTING=ON
                    -DTOLLIMAR_BUILD_BENCH=ON -DTOLLIMAR_BUILD_FUZZ=OFF)

# Prints the packages among the arguments that are not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done | sort -u
}

# Installs the packages among the arguments that are missing: directly as
# root, else through sudo when it can ask (a terminal) or needs no password.
# Otherwise prints the command to run and ends the script.
install_missing() {
  local missing=()
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && { [ -t 0 ] || sudo -n true 2>/dev/null; }; then
      sudo=(sudo)
    else
      echo "These Debian packages are missing; install them as root, then run this again:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Installs the packages among the arguments that are missing and that this
# release has; those it has not (a desktop a release left out) are named,
# and the tests that need them report Skipped with the package's name.
install_available() {
  local missing=() have=() p policy
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
  fi
  for p in "${missing[@]}"; do
    # Read whole first: grep -q would end the pipe early (pipefail).
    policy=$(apt-cache policy "$p" 2>/dev/null || true)
    if grep -q 'Candidate: [^(]' <<<"$policy"; then
      have+=("$p")
    else
      echo "Not in this release (its tests report Skipped): $p"
    fi
  done
  install_missing "${have[@]}"
}

# configure DIR [CMAKE-OPTION...]: runs every time. It is cheap once a
# directory is configured, it repairs a directory whose first configure
# failed, and it applies options that differ from the cache.
configure() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# build DIR [CMAKE-OPTION...]: configures, then builds everything. Returns
# the failing step's status (also where the caller has turned set -e off).
build() {
  local dir=$1; shift
  configure "$dir" "$@" || return
  cmake --build "$dir" --parallel "$(nproc)"
}

# os_release_field FIELD [FILE]: a field of os-release (FILE, by default
# this machine's /etc/os-release), unquoted; nothing when it has none.
os_release_field() {
  sed -n "s/^$1=//p" "${2:-/etc/os-release}" | head -n 1 | sed -e 's/^"\(.*\)"$/\1/' -e "s/^'\(.*\)'$/\1/"
}
