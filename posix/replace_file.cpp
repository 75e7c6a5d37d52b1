#include "posix/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "posix/same_file.h"

namespace tollimar {
namespace {

// ".<name>.tollimar-tmp-" and six letters or digits: no user, editor, rsync
// (".<name>.XXXXXX") or backup tool names a file so, so the clean-up meets
// nothing of theirs.
constexpr std::string_view kTemporaryInfix = ".tollimar-tmp-";
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;
constexpr int kNameAttempts = 100;  // names found taken before the write gives up (EEXIST)

[[noreturn]] void ThrowSystemError(int systemError) {
  throw std::system_error(systemError, std::generic_category());
}

std::string TemporaryName(std::string_view name) {
  std::random_device random;
  std::string temporary = "." + std::string(name) + std::string(kTemporaryInfix);
  for (std::size_t i = 0; i < kSuffixLength; ++i) temporary += kLetters[random() % kLetters.size()];
  return temporary;
}

bool IsTemporaryName(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + std::string(kTemporaryInfix);
  return entry.size() == prefix.size() + kSuffixLength && entry.starts_with(prefix) &&
         entry.find_first_not_of(kLetters, prefix.size()) == std::string_view::npos;
}

// A temporary file of ours from outside: this user's regular file, mode
// 0600, with no other name anywhere (a file with another link is someone's,
// whatever its name here says).
bool LooksLikeOurs(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600 &&
         status.st_nlink == 1;
}

// Every new file is held with a shared lock from before it has a name until
// after the rename: a lock ends with its process, so that is how another
// writer's clean-up tells a live writer's file from a killed one's. Where the
// file system has no locks, the clean-up cannot take one either and leaves
// every file alone. Then the file gets its mode, before a byte is written.
void PrepareNewFile(int file) {
  while (::flock(file, LOCK_SH) != 0 && errno == EINTR) {
  }
  // Created with 0600, but the umask could still have taken bits away.
  if (::fchmod(file, S_IRUSR | S_IWUSR) != 0) ThrowSystemError(errno);
}

void WriteAndSync(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) ThrowSystemError(errno);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(file) != 0) ThrowSystemError(errno);
}

// Removes what killed writers left beside the target: a temporary name of
// ours, on a file that looks like ours (LooksLikeOurs) and that no live
// writer holds. When in doubt a file stays: one that does not fit or cannot
// be checked, and everything in a directory we may not list.
void RemoveStaleTemporaries(const FileDestination& destination) {
  const int directory = destination.directory.get();
  std::vector<std::string> candidates;
  {
    UniqueFd listingFd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listingFd.valid()) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listingFd.get()), ::closedir);
    if (!listing) return;
    listingFd.release();  // closedir closes it now
    while (const dirent* entry = ::readdir(listing.get())) {
      if (IsTemporaryName(entry->d_name, destination.name)) candidates.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : candidates) {
    const UniqueFd file(::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !LooksLikeOurs(opened) ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // Locked, the name must still be this file and the file still ours
    // alone: a live writer may have renamed it into place and let go of it
    // meanwhile, and a link made since makes it someone's.
    struct stat now {};
    if (::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, opened) &&
        ::fstat(file.get(), &opened) == 0 && LooksLikeOurs(opened)) {
      ::unlinkat(directory, name.c_str(), 0);
    }
  }
}

// Puts the file named temporary in the target's place.
void RenameIntoPlace(const FileDestination& destination, const std::string& temporary) {
  const int directory = destination.directory.get();
  if (::renameat(directory, temporary.c_str(), directory, destination.name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    ThrowSystemError(error);
  }
}

// The usual way: the new file has no name until it is whole and on the disk
// (O_TMPFILE), so a writer killed while writing leaves nothing. No call gives
// a file a name that is in use, so it takes a temporary name and at once the
// target's in a rename: a writer killed between those two calls leaves the
// temporary name, which the next writer removes. False when the file system
// cannot do this, with nothing left behind.
bool WriteUnnamed(const FileDestination& destination, std::string_view bytes) {
  const int directory = destination.directory.get();
  const UniqueFd file(::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!file.valid()) {
    // EISDIR: a kernel older than O_TMPFILE sees only its O_DIRECTORY part.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    ThrowSystemError(errno);
  }
  PrepareNewFile(file.get());
  WriteAndSync(file.get(), bytes);
  // The way open(2) gives an unnamed file a name without a capability.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temporary = TemporaryName(destination.name);
    if (::linkat(AT_FDCWD, self.c_str(), directory, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return false;
      ThrowSystemError(errno);
    }
    RenameIntoPlace(destination, temporary);  // while the lock still holds
    return true;
  }
  ThrowSystemError(EEXIST);
}

// Where the file system has no unnamed files: the new file has its temporary
// name from the start, so a writer killed before the rename leaves it, and the
// next writer removes it.
void WriteNamed(const FileDestination& destination, std::string_view bytes) {
  const int directory = destination.directory.get();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temporary = TemporaryName(destination.name);
    const UniqueFd file(::openat(directory, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 S_IRUSR | S_IWUSR));
    if (!file.valid() && errno == EEXIST) continue;
    if (!file.valid()) ThrowSystemError(errno);
    try {
      PrepareNewFile(file.get());
      // Another writer's clean-up may have taken the file before the lock
      // did: it has no name left then, so start again under another.
      struct stat status {};
      if (::fstat(file.get(), &status) != 0) ThrowSystemError(errno);
      if (status.st_nlink == 0) continue;
      WriteAndSync(file.get(), bytes);
    } catch (...) {
      ::unlinkat(directory, temporary.c_str(), 0);
      throw;
    }
    RenameIntoPlace(destination, temporary);
    return;
  }
  ThrowSystemError(EEXIST);
}

}  // namespace

// Never destroys what was there: the new bytes go into a new file beside the
// old one, reach the disk, and only then take the old one's name in one
// rename, made durable where the directory can be synced (best effort: the
// new file is whole in place already, and a lost rename leaves the old one).
void ReplaceFile(const FileDestination& destination, std::string_view bytes) {
  RemoveStaleTemporaries(destination);
  if (!WriteUnnamed(destination, bytes)) WriteNamed(destination, bytes);
  const UniqueFd directory(::openat(destination.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
}

}  // namespace tollimar
