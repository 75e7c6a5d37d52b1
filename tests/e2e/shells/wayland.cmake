# The program on the Wayland sessions of whole desktop shells, one test per
# case: GNOME Shell 43 headless with the AppIndicator extension
# (gnome-wayland-ext) and without it (gnome-wayland, where Hide minimises),
# and KDE Plasma 5.27 on kwin_wayland's virtual backend (plasma-wayland).
# Each case runs in a private session (runtime directory, session and
# system bus, HOME and XDG directories), as nobody when started as root.
# Needs the Debian packages gnome-shell gnome-shell-extension-appindicator
# kwin-wayland plasma-workspace plasma-desktop qtwayland5
# kwayland-integration kde-spectacle qt6-wayland python3-gi dbus-daemon
# (--no-install-recommends is enough) beside what the other end-to-end
# scenarios need; a case whose packages are missing reports Skipped.
# Screenshots go to <build>/tests/e2e/screens/shells-<case>-*.png.
#   ctest -L shells
#   /usr/bin/python3 tests/e2e/shells/wayland.py build/app/tollimar --shell plasma-wayland
if(NOT TOLLIMAR_BUILD_APP)
  return()
endif()

foreach(_shell IN ITEMS gnome-wayland-ext gnome-wayland plasma-wayland)
  add_test(NAME e2e.shells.${_shell}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/wayland.py $<TARGET_FILE:tollimar>
            --shell ${_shell}
            --screens ${CMAKE_BINARY_DIR}/tests/e2e/screens)
  set_tests_properties(e2e.shells.${_shell} PROPERTIES
    LABELS "e2e;shells"
    # A whole desktop clicked with double-click timing: one at a time.
    RUN_SERIAL TRUE
    TIMEOUT 240
    SKIP_RETURN_CODE 77)
endforeach()
