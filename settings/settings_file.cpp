#include "settings/settings_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "posix/replace_file.h"
#include "posix/unique_fd.h"

namespace tollimar::settings {
namespace {

namespace fs = std::filesystem;

// Linux gives up on a chain of symbolic links after 40 (MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;

[[noreturn]] void ThrowIoError(int systemError) {
  throw SettingsError(IoErrorMessage(systemError));
}

// The protection of sticky world-writable directories such as /tmp, the rule
// of the kernel's fs.protected_symlinks: a link there that another user
// planted must not lead Save onto a file of ours. A link is followed when it
// is the effective user's, when its directory is not both sticky and
// world-writable, or when the directory's owner owns the link too. Applied
// whatever the system's setting, as Save reads the links itself.
bool MayFollow(const struct stat& link, const struct stat& directory) {
  if (link.st_uid == ::geteuid()) return true;
  constexpr mode_t kStickyAndOpen = S_ISVTX | S_IWOTH;
  if ((directory.st_mode & kStickyAndOpen) != kStickyAndOpen) return true;
  return directory.st_uid == link.st_uid;
}

// The text of the link open in link (O_PATH | O_NOFOLLOW).
std::string ReadLink(int link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
  if (length < 0) ThrowIoError(errno);
  if (static_cast<std::size_t>(length) == target.size()) ThrowIoError(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Follows path while it is a symbolic link, so that Save replaces the file
// the link leads to and keeps the link; a link to nowhere gives the name the
// new file is to have. Each link is checked and read through one descriptor
// of its own, so the owner checked is the owner of the text read, and each
// step starts from the directory the link was found in. Links inside the
// directory part are the kernel's to follow: it does not apply the rule to
// them either ("dir/." keeps the last one from being the path's end).
FileDestination FollowLinks(const fs::path& path) {
  std::string rest = path.string();
  UniqueFd from;  // the directory of the last link; none: the current one
  for (int hops = 0;; ++hops) {
    const std::size_t slash = rest.rfind('/');
    const std::string directoryPart =
        slash == std::string::npos ? "." : rest.substr(0, slash + 1) + ".";
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") ThrowIoError(EISDIR);

    UniqueFd directory(::openat(from.valid() ? from.get() : AT_FDCWD,
                                directoryPart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) ThrowIoError(errno);
    const UniqueFd entry(
        ::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
      if (errno == ENOENT) return {std::move(directory), std::move(name)};
      ThrowIoError(errno);
    }
    struct stat link {};
    if (::fstat(entry.get(), &link) != 0) ThrowIoError(errno);
    if (!S_ISLNK(link.st_mode)) return {std::move(directory), std::move(name)};

    if (hops == kMaxLinkHops) ThrowIoError(ELOOP);
    struct stat holder {};
    if (::fstat(directory.get(), &holder) != 0) ThrowIoError(errno);
    if (!MayFollow(link, holder)) ThrowIoError(EACCES);
    rest = ReadLink(entry.get());
    from = std::move(directory);
  }
}

}  // namespace

// The messages are the classic ones for the error numbers in brackets: those
// numbers' meanings are matched with errno values here. Any other errno is
// shown as "I/O error " and its own value (never one of those numbers, whose
// messages would then be wrong: EIO is 5, but not "File access denied").
// "Read beyond end of file" (100) and "Invalid numeric input" (106) cannot
// happen: the whole file is read, and a bad number has its own message.
std::string IoErrorMessage(int systemError) {
  switch (systemError) {
    case ENOENT:  // (2) file not found
      return "File not found";
    case ENOTDIR:  // (3) path not found: a part of the path is not a directory
    case ENAMETOOLONG:
      return "Invalid filename";
    case EMFILE:  // (4) too many open files, in the process or the system
    case ENFILE:
      return "Too many open files";
    case EACCES:  // (5) access denied
    case EPERM:
    case EROFS:
    case EISDIR:  // a directory where the file should be; the same answer as
                  // creating a file over a directory gets on Windows
      return "File access denied";
    case ENOSPC:  // (101) disk write error: the disk or the user's quota is full
    case EDQUOT:
      return "Disk full";
    default:
      return "I/O error " + std::to_string(systemError);
  }
}

ReadResult ReadSettingsFile(const fs::path& path) {
  ReadResult result;
  // Only a regular file counts (a link to one does); a directory, a device or
  // nothing at all under that name means there are no settings.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    result.missingReason = errno;
    return result;
  }
  if (!S_ISREG(status.st_mode)) {
    result.missingReason = ENOENT;
    return result;
  }
  result.exists = true;

  // O_NONBLOCK: should the name turn into a FIFO after the check, opening it
  // must not wait for a writer. It changes nothing for a regular file.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    result.error = IoErrorMessage(errno);
    return result;
  }
  // Read whole, but never more than one byte beyond the largest file: a
  // larger one is refused as it is found to be.
  std::string bytes;
  while (bytes.size() <= kLargestFile) {
    char buffer[64 * 1024];
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      result.error = IoErrorMessage(errno);
      return result;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return ParseSettings(bytes);
}

// Never destroys what was there: the new settings go into a new file beside
// the old one, reach the disk, and only then take the old one's name in one
// rename, so a reader sees the whole old file or the whole new one and a
// failure leaves the old file as it was.
void WriteSettingsFile(const fs::path& path, const SavedSettings& values) {
  const std::string bytes = FormatSettings(values);
  // A file that could not be read back is not written.
  if (bytes.size() > kLargestFile) throw SettingsError(kSavedFileTooLarge);
  const FileDestination destination = FollowLinks(path);
  try {
    ReplaceFile(destination, bytes);
  } catch (const std::system_error& error) {
    ThrowIoError(error.code().value());
  }
}

}  // namespace tollimar::settings
