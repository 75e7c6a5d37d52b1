#pragma once
// What the test process holds, counted from /proc: the entries of a
// directory (with /proc/self/task, its threads) and its open descriptors.
// Header-only; the soak bench uses it too.
#include <dirent.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>

namespace tollimar::test {

inline std::size_t EntryCount(const char* directory) {
  const std::filesystem::directory_iterator entries(directory);
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// The descriptors the process holds open, by number; the one the listing
// itself uses is left out. Empty when /proc cannot be read.
inline std::set<int> OpenDescriptors() {
  std::set<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return open;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) open.insert(fd);
  }
  ::closedir(listing);
  return open;
}

}  // namespace tollimar::test
