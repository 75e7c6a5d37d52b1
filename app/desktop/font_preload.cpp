#include "app/desktop/font_preload.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

// fontconfig sets up its current configuration once per process, safely
// from any thread; Qt's font database takes the same one.
// https://www.freedesktop.org/software/fontconfig/fontconfig-devel/fcinit.html
FontPreload::FontPreload() {
  try {
    thread_ = std::thread([] { FcInit(); });
  } catch (const std::system_error&) {
    // No thread to be had: Qt reads the configuration itself, as always.
  }
}

void FontPreload::wait() {
  if (thread_.joinable()) thread_.join();
}

FontPreload::~FontPreload() { wait(); }
