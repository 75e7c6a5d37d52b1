#pragma once
// How many entries a directory has: with /proc/self/task and /proc/self/fd,
// the threads and the open descriptors of the test process. Header-only.
#include <cstddef>
#include <filesystem>
#include <iterator>

namespace tollimar::test {

inline std::size_t EntryCount(const char* directory) {
  const std::filesystem::directory_iterator entries(directory);
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

}  // namespace tollimar::test
