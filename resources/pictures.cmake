# The program's pictures as Qt resources, rendered from resources/images/*.svg
# at build time by tollimar_svg_to_png (resources/CMakeLists.txt), at every
# size the program shows them: the program then decodes small PNGs and never
# loads Qt's SVG renderer or its plugins. The repository keeps only the SVGs.
#
#   tollimar_add_pictures(<target>)
#
# adds, under :/images/,
#   btn-<name>-<size>.png    the buttons' pictures, TOLLIMAR_BUTTON_SIZES
#   tray-<state>-<size>.png  the tray's, TOLLIMAR_TRAY_SIZES
#   tollimar-<size>.png      the window icon's, TOLLIMAR_WINDOW_ICON_SIZES
#
# app/widgets/pictures.cpp builds the icons from the same names and sizes.

# What StatusNotifierItem hosts are handed (from a 16-pixel panel to a large
# HiDPI one; app/CMakeLists.txt hands the list to the item's code) and what
# XEmbed trays commonly draw.
set(TOLLIMAR_TRAY_SIZES 16 22 24 32 48 64)
# What the X11 window icon property carries.
set(TOLLIMAR_WINDOW_ICON_SIZES 16 32 64 128)
# 16 pixels as drawn, 32 for a screen of device pixel ratio 2.
set(TOLLIMAR_BUTTON_SIZES 16 32)
set(TOLLIMAR_BUTTON_PICTURES connect connect-disabled save save-disabled hide hide-disabled quit quit-disabled)
set(TOLLIMAR_TRAY_PICTURES normal failure)

function(_tollimar_render_picture svg png size out_list)
  add_custom_command(
    OUTPUT ${png}
    COMMAND tollimar_svg_to_png ${svg} ${png} ${size}
    DEPENDS tollimar_svg_to_png ${svg}
    COMMENT "Rendering ${size}x${size} of ${svg}"
    VERBATIM)
  set(${out_list} ${${out_list}} ${png} PARENT_SCOPE)
endfunction()

function(tollimar_add_pictures target)
  set(_images ${PROJECT_SOURCE_DIR}/resources/images)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/pictures/images)
  file(MAKE_DIRECTORY ${_out})
  set(_pngs)
  foreach(_name IN LISTS TOLLIMAR_BUTTON_PICTURES)
    foreach(_size IN LISTS TOLLIMAR_BUTTON_SIZES)
      _tollimar_render_picture(${_images}/btn-${_name}.svg ${_out}/btn-${_name}-${_size}.png ${_size} _pngs)
    endforeach()
  endforeach()
  foreach(_state IN LISTS TOLLIMAR_TRAY_PICTURES)
    foreach(_size IN LISTS TOLLIMAR_TRAY_SIZES)
      _tollimar_render_picture(${_images}/tray-${_state}.svg ${_out}/tray-${_state}-${_size}.png ${_size} _pngs)
    endforeach()
  endforeach()
  foreach(_size IN LISTS TOLLIMAR_WINDOW_ICON_SIZES)
    _tollimar_render_picture(${_images}/tollimar.svg ${_out}/tollimar-${_size}.png ${_size} _pngs)
  endforeach()
  qt_add_resources(${target} ${target}_pictures
    PREFIX /
    BASE ${CMAKE_CURRENT_BINARY_DIR}/pictures
    FILES ${_pngs})
endfunction()
