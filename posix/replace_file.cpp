#include "posix/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "posix/same_file.h"

namespace tollimar {
namespace {

// The random part of a temporary name, and how many names taken already are
// skipped before the write gives up (EEXIST).
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr int kNameAttempts = 100;

// What a temporary name holds between the target's name and the random part:
// ".<name>.tollimar-tmp-XXXXXX". No user names a file so, nor does an editor,
// rsync (".<name>.XXXXXX") or a backup tool, so the clean-up meets nothing
// of theirs; and it says whose file it is.
constexpr std::string_view kTemporaryInfix = ".tollimar-tmp-";

// Our mark on a new file, set before it has a name where the file system
// keeps extended attributes. The clean-up takes only files that carry it (or
// that are still empty: see RemoveStaleTemporaries).
constexpr const char* kTemporaryMark = "user.tollimar.temporary";
constexpr std::string_view kTemporaryMarkValue = "1";

[[noreturn]] void ThrowSystemError(int systemError) {
  throw std::system_error(systemError, std::generic_category());
}

// ".name.tollimar-tmp-XXXXXX", six random letters or digits as mkstemp makes
// them: the name of a new file before it takes the target's.
std::string TemporaryName(std::string_view name) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kTemporarySuffixLength];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // Random names only keep others from guessing them; names in use are
    // skipped anyway, so without the system's randomness any varied ones do.
    auto state =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
    for (unsigned char& byte : random) {
      state = state * 6364136223846793005u + 1442695040888963407u;  // Knuth's MMIX generator
      byte = static_cast<unsigned char>(state >> 56);
    }
  }
  std::string temporary = "." + std::string(name) + std::string(kTemporaryInfix);
  for (const unsigned char byte : random) temporary += kLetters[byte % kLetters.size()];
  return temporary;
}

bool IsTemporaryName(std::string_view entry, std::string_view name) {
  const std::size_t prefix = 1 + name.size() + kTemporaryInfix.size();
  if (entry.size() != prefix + kTemporarySuffixLength || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry.substr(1 + name.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
    return false;
  }
  // Letters and digits of ASCII only, whatever the locale says.
  const auto isLetterOrDigit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix), entry.end(),
                     isLetterOrDigit);
}

// A temporary name, removed when the writer leaves before the rename took it.
class TemporaryEntry {
 public:
  TemporaryEntry(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;
  ~TemporaryEntry() {
    if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  // The name is gone already or never came to be.
  void forget() { name_.clear(); }
  // Puts file in target's place; its temporary name is gone then, and so is
  // its mark, which the target is not to keep. (Killed in between, the Save
  // leaves the mark on the target: it does no harm there, and the next Save
  // replaces that file.)
  void renameTo(int file, const std::string& target) {
    if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) ThrowSystemError(errno);
    name_.clear();
    ::fremovexattr(file, kTemporaryMark);
  }

 private:
  int directory_;
  std::string name_;
};

// Every new file is held with a shared lock from before it has a name until
// after the rename: that is how another writer's clean-up tells a live writer's
// file from a killed one's, as a lock ends with its process. Readers lock
// shared too, so they are not kept out. Where the file system has no locks,
// the clean-up cannot take one either and leaves every file alone. (Both open
// their files for reading and writing: over NFS these locks become read and
// write locks, which need that.) Then the file gets its mode and our mark,
// before a byte of it is written.
void PrepareNewFile(int file) {
  while (::flock(file, LOCK_SH) != 0 && errno == EINTR) {
  }
  // Created with 0600, but the umask could still have taken bits away.
  if (::fchmod(file, S_IRUSR | S_IWUSR) != 0) ThrowSystemError(errno);
  // Best effort. A file system without extended attributes has no room for
  // the mark, and the clean-up knows there is none to find there; should the
  // mark fail anywhere else, a file a killed writer leaves stays, rather than
  // one of the user's going.
  ::fsetxattr(file, kTemporaryMark, kTemporaryMarkValue.data(), kTemporaryMarkValue.size(), 0);
}

void WriteAll(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Whether the open file carries our mark. A file system that keeps no
// extended attributes cannot carry it: there the name and the other checks
// must do. A file without the mark where it could carry one is ours only
// while it is still empty: a writer killed between naming its new file and
// marking it (WriteNamed) leaves an empty file, and nothing is lost with it.
bool CarriesOurMark(int file, const struct stat& status) {
  char value[8];
  const ssize_t length = ::fgetxattr(file, kTemporaryMark, value, sizeof value);
  if (length >= 0) return std::string_view(value, static_cast<std::size_t>(length)) == kTemporaryMarkValue;
  if (errno == ENOTSUP) return true;  // the file system keeps no extended attributes
  return errno == ENODATA && status.st_size == 0;
}

// What a temporary file of ours looks like from outside: this user's regular
// file, mode 0600, with no other name anywhere (a file with another link is
// someone's, whatever its name here says).
bool LooksLikeOurs(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600 &&
         status.st_nlink == 1;
}

// Removes what killed writers left beside the target. Only a file that bears
// every mark of ours goes: a temporary name of ours (TemporaryName), this
// user's regular file of mode 0600 and one link, our extended attribute
// (CarriesOurMark), and no live writer holding it (see PrepareNewFile). The
// lock, not the file's age, tells which are dead, so none waits for a later
// writer and no live writer loses its file. When in doubt a file stays: one
// that does not fit or cannot be checked, and everything in a directory we
// may not list. A name without our infix is never touched, however close to
// ours: a user's own file may well be called ".<name>.XXXXXX".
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
    struct stat found {};
    if (::fstatat(directory, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !LooksLikeOurs(found)) continue;
    const UniqueFd file(
        ::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !SameFile(opened, found) ||
        !LooksLikeOurs(opened) || !CarriesOurMark(file.get(), opened)) {
      continue;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    // The name must still be this file, and the file still ours alone: a live
    // writer may have renamed it into place and let go of it since the check
    // above, and a link made meanwhile makes it someone's.
    struct stat now {};
    if (::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, opened) ||
        ::fstat(file.get(), &opened) != 0 || !LooksLikeOurs(opened)) {
      continue;
    }
    // Removed while locked: a writer that has just made this name sees it gone
    // once it has its own lock (WriteNamed).
    ::unlinkat(directory, name.c_str(), 0);
  }
}

// Gives the unnamed file a name: directly where the kernel allows it (it may
// want a capability for that), else through its entry in /proc. Fails with
// ENOENT when neither works.
bool GiveName(int file, int directory, const std::string& name) {
  if (::linkat(file, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  return ::linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The usual way: the new file has no name at all until it is whole and on
// the disk (O_TMPFILE), so a writer killed while writing leaves nothing. Then it
// gets a temporary name and at once takes the target's in a rename, since no
// call gives a file a name that is in use. A writer killed between those two
// calls leaves the temporary name: that short window is all that is left,
// and the next writer removes what it leaves. False when the file system
// cannot do this, with nothing left behind.
bool WriteUnnamed(const FileDestination& destination, std::string_view bytes) {
  const int directory = destination.directory.get();
  const UniqueFd file(
      ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!file.valid()) {
    // EISDIR: a kernel older than O_TMPFILE sees only its O_DIRECTORY part.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    ThrowSystemError(errno);
  }
  PrepareNewFile(file.get());
  WriteAll(file.get(), bytes);
  if (::fsync(file.get()) != 0) ThrowSystemError(errno);

  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    TemporaryEntry temporary(directory, TemporaryName(destination.name));
    if (!GiveName(file.get(), directory, temporary.name())) {
      const int error = errno;
      temporary.forget();
      if (error == EEXIST) continue;
      if (error == ENOENT) return false;
      ThrowSystemError(error);
    }
    // Destroyed before file: the name goes while the lock still holds.
    temporary.renameTo(file.get(), destination.name);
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
    std::string name = TemporaryName(destination.name);
    const UniqueFd file(::openat(directory, name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 S_IRUSR | S_IWUSR));
    if (!file.valid()) {
      if (errno == EEXIST) continue;
      ThrowSystemError(errno);
    }
    TemporaryEntry temporary(directory, std::move(name));
    PrepareNewFile(file.get());
    // Another writer's clean-up may have taken the file before the lock did:
    // it has no name left then, so start again under another.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) ThrowSystemError(errno);
    if (status.st_nlink == 0) {
      temporary.forget();
      continue;
    }
    WriteAll(file.get(), bytes);
    if (::fsync(file.get()) != 0) ThrowSystemError(errno);
    temporary.renameTo(file.get(), destination.name);
    return;
  }
  ThrowSystemError(EEXIST);
}

// Makes the rename itself durable. Best effort: the new file is already in
// place and whole, and should the rename be lost in a crash the old file is
// still whole; so a failure here (some file systems cannot sync a directory,
// and one we may not read cannot be opened for it) is not a failed write.
void SyncDirectory(const FileDestination& destination) {
  const UniqueFd directory(
      ::openat(destination.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
}

}  // namespace

// Never destroys what was there: the new bytes go into a new file beside the
// old one, reach the disk, and only then take the old one's name in one
// rename.
void ReplaceFile(const FileDestination& destination, std::string_view bytes) {
  RemoveStaleTemporaries(destination);
  if (!WriteUnnamed(destination, bytes)) WriteNamed(destination, bytes);
  SyncDirectory(destination);
}

}  // namespace tollimar
