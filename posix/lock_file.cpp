#include "posix/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "posix/same_file.h"
#include "posix/socket_io.h"

namespace tollimar {
// The longest pause between two tries.
constexpr std::chrono::milliseconds kRetryPause{10};

LockFile::LockFile(std::string path, Clock::time_point deadline, const Now& now) : path_(std::move(path)) {
  for (;;) {
    UniqueFd file(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) return;
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || now() >= deadline) return;
      PauseBefore(deadline, kRetryPause, now);
    }
    // A holder that let go removed the file: the lock on it is worth
    // nothing, the one on the file now under the name is waited for.
    struct stat held {};
    struct stat named {};
    if (::fstat(file.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && SameFile(named, held)) {
      file_ = std::move(file);
      return;
    }
    if (now() >= deadline) return;
  }
}

LockFile::~LockFile() {
  if (file_.valid()) ::unlink(path_.c_str());
}

}  // namespace tollimar
