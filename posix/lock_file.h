#pragma once
// An exclusive lock on a lock file, held while the object lives; the kernel
// lets go of it when a program ends in any way. The file is removed on
// release, and a waiter that then holds the lock on a file no longer in the
// directory opens the new one and waits on that: whoever holds the lock
// holds the file that has the name. Nothing is held when the file cannot be
// opened as this user's (a link, someone else's file) or stays locked past
// the deadline.
#include <string>

#include "posix/clock.h"
#include "posix/unique_fd.h"

namespace tollimar {

class LockFile {
 public:
  // Waits for the lock on the file at path until deadline on now's clock,
  // trying again every few milliseconds.
  LockFile(std::string path, Clock::time_point deadline, const Now& now = Clock::now);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  bool held() const noexcept { return file_.valid(); }

 private:
  std::string path_;
  UniqueFd file_;
};

}  // namespace tollimar
