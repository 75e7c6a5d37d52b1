#pragma once
// Reading the desktop's font configuration (fontconfig's files and its font
// caches) is the largest single step of a start, and nothing else needs it
// before the first control is made. FontPreload reads it on a thread of its
// own while the main thread connects to the display; Qt's own first use
// then finds it ready.
#include <thread>

class FontPreload {
 public:
  FontPreload();
  // Waits for the reading to end; at the latest on destruction.
  void wait();
  ~FontPreload();

  FontPreload(const FontPreload&) = delete;
  FontPreload& operator=(const FontPreload&) = delete;

 private:
  std::thread thread_;
};
