#pragma once
// Whether two stat results describe the same file: the same device and inode.
// A name is checked this way against a file held open, so that a file put in
// its place meanwhile is told apart from it.
#include <sys/stat.h>

namespace tollimar {

inline bool SameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace tollimar
