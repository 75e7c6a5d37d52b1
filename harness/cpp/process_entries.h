#pragma once
// What this process holds, counted from /proc: the entries of a directory
// (with /proc/self/task, its threads), its open descriptors, and a memory
// figure of /proc/self/status. Header-only; the tests and the soak bench use
// it.
#include <dirent.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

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

// A memory field of /proc/self/status ("VmRSS", "VmHWM"), which the kernel
// gives in KiB; nullopt when it cannot be read.
inline std::optional<std::size_t> StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

}  // namespace tollimar::test
