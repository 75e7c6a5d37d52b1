#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "text/cp1251.h"

namespace tollimar::settings {
namespace {

namespace fs = std::filesystem;

constexpr char kCtrlZ = '\x1A';  // ends the readable data, as in DOS text files

// Linux gives up on a chain of symbolic links after 40 (MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;

// A file descriptor closed on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false (with errno set) when the system reports an error.
  bool Close() {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

[[noreturn]] void ThrowIoError(int systemError) {
  throw SettingsError(IoErrorMessage(systemError));
}

bool Contains(std::string_view line, std::string_view word) {
  return line.find(word) != std::string_view::npos;
}

// Handles one line of the file; false when reading has to stop there.
bool HandleLine(std::string_view line, ReadResult& result) {
  const std::size_t equals = line.find('=');
  const std::string_view value =
      equals == std::string_view::npos ? line : line.substr(equals + 1);

  // Only the first of the words, in this order, decides what the line is:
  // "domain=timeless" is a domain code, not a bad interval.
  if (Contains(line, "domain")) {
    result.effects.emplace_back(DomainCode{std::string(value)});
  } else if (Contains(line, "time")) {
    const std::optional<std::int32_t> minutes = ParseWholeNumber(value);
    if (!minutes) {
      result.error = "'" + text::Cp1251ToUtf8(value) + "' is not a valid integer value";
      return false;
    }
    result.effects.emplace_back(Interval{*minutes});
  } else if (Contains(line, "option")) {
    // A character beyond the end of the line counts as not "1".
    const auto box = [value](std::size_t i) { return i < value.size() && value[i] == '1'; };
    result.effects.emplace_back(Options{box(0), box(1), box(2)});
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of the domain line: without leading and trailing bytes 0..32.
std::string_view TrimControlsAndBlanks(std::string_view code) {
  const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!code.empty() && isBlank(code.front())) code.remove_prefix(1);
  while (!code.empty() && isBlank(code.back())) code.remove_suffix(1);
  return code;
}

// Follows path while it is a symbolic link, so that Save replaces the file
// the link leads to and keeps the link. A link to nowhere gives the name the
// new file is to have.
fs::path FollowLinks(fs::path path) {
  for (int hops = 0;; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    if (hops == kMaxLinkHops) ThrowIoError(ELOOP);
    std::error_code error;
    const fs::path next = fs::read_symlink(path, error);
    if (error) ThrowIoError(error.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

// The new file while Save writes it: removed again unless it was renamed
// into place.
class TempFile {
 public:
  // Creates a new file with a unique name beside target, mode 0600.
  explicit TempFile(const fs::path& target)
      : name_((DirectoryOf(target) / ("." + target.filename().string() + ".XXXXXX")).string()),
        fd_(::mkostemp(name_.data(), O_CLOEXEC)) {
    if (!fd_.valid()) ThrowIoError(errno);
    // mkostemp asks for 0600 but the umask could still take bits away.
    if (::fchmod(fd_.get(), S_IRUSR | S_IWUSR) != 0) {
      const int error = errno;
      fd_.Close();  // no destructor runs for a constructor that throws
      ::unlink(name_.c_str());
      ThrowIoError(error);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!renamed_) {
      fd_.Close();
      ::unlink(name_.c_str());
    }
  }

  void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        Fail();
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // Flushes the bytes to the disk, closes the file and renames it over target.
  void Commit(const fs::path& target) {
    if (::fsync(fd_.get()) != 0) Fail();
    if (!fd_.Close()) Fail();
    if (::rename(name_.c_str(), target.c_str()) != 0) Fail();
    renamed_ = true;
  }

  static fs::path DirectoryOf(const fs::path& target) {
    const fs::path directory = target.parent_path();
    return directory.empty() ? fs::path(".") : directory;
  }

 private:
  // errno is taken before the destructor's clean-up can change it.
  [[noreturn]] static void Fail() { ThrowIoError(errno); }

  std::string name_;
  FileDescriptor fd_;
  bool renamed_ = false;
};

// Makes the rename itself durable. Best effort: the new file is already in
// place and whole, and should the rename be lost in a crash the old file is
// still whole; so a failure here (some file systems cannot sync a directory)
// is not a failed Save.
void SyncDirectory(const fs::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;  // spaces only, not tabs
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view rest = text.substr(i);

  std::size_t prefix = 0;
  if (rest.starts_with("$") || rest.starts_with("x") || rest.starts_with("X")) {
    prefix = 1;
  } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
    prefix = 2;
  }

  if (prefix > 0) {
    const std::string_view digits = rest.substr(prefix);
    if (digits.empty()) return std::nullopt;
    // At most 32 bits of pattern: eight significant digits (leading zeros
    // do not count, as they do not for decimal either).
    std::uint32_t pattern = 0;
    for (const char c : digits) {
      const int digit = HexDigit(c);
      if (digit < 0 || pattern > 0x0FFFFFFFu) return std::nullopt;
      pattern = (pattern << 4) | static_cast<std::uint32_t>(digit);
    }
    // The sign negates the pattern, modulo 2^32: "-$1" is -1, "-$FFFFFFFF" is 1.
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
  }

  if (rest.empty()) return std::nullopt;
  // The magnitude may reach 2^31 for a negative number only.
  const std::uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  std::uint32_t magnitude = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint32_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}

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

ReadResult ParseSettings(std::string_view bytes) {
  ReadResult result;
  result.exists = true;
  bytes = bytes.substr(0, bytes.find(kCtrlZ));

  // A line ends at LF; the CR of a CR LF belongs to the break, and a CR not
  // followed by LF is dropped from the text, so every CR goes. The break after
  // the last line is optional and makes no further line.
  std::string line;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    line.clear();
    for (std::size_t i = start; i < end; ++i) {
      if (bytes[i] != '\r') line += bytes[i];
    }
    if (!HandleLine(line, result)) break;
    start = end + 1;
  }
  return result;
}

ReadResult ReadSettingsFile(const fs::path& path) {
  ReadResult result;
  // Only a regular file counts (a link to one does); a directory, a device or
  // nothing at all under that name means there are no settings.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return result;
  result.exists = true;

  // O_NONBLOCK: should the name turn into a FIFO after the check, opening it
  // must not wait for a writer. It changes nothing for a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    result.error = IoErrorMessage(errno);
    return result;
  }
  if (::fstat(fd.get(), &status) != 0) {
    result.error = IoErrorMessage(errno);
    return result;
  }
  if (!S_ISREG(status.st_mode)) return ReadResult{};  // replaced meanwhile

  // Others may read but not write while it is read. The lock is advisory and
  // not waited for: a program that holds the file locked for writing makes
  // this read fail at once ("I/O error 11", EWOULDBLOCK), as a sharing
  // violation would.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    result.error = IoErrorMessage(errno);
    return result;
  }

  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      result.error = IoErrorMessage(errno);
      return result;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  fd.Close();  // read-only: nothing left to report at closing
  return ParseSettings(bytes);
}

std::string FormatSettings(const SavedSettings& values) {
  const auto digit = [](bool checked) { return checked ? '1' : '0'; };
  std::string bytes = "domain=";
  bytes += TrimControlsAndBlanks(values.domainCode);
  bytes += "\r\ntime=";
  bytes += std::to_string(values.minutes);
  bytes += "\r\noption=";
  bytes += digit(values.startMinimised);
  bytes += digit(values.connectAtStart);
  bytes += digit(values.periodicUpdate);
  bytes += "\r\n";
  return bytes;
}

// Never destroys what was there: the new settings go into a new file beside
// the old one, reach the disk, and only then take the old one's name in one
// rename, so a reader sees the whole old file or the whole new one and a
// failure leaves the old file as it was.
void WriteSettingsFile(const fs::path& path, const SavedSettings& values) {
  const std::string bytes = FormatSettings(values);
  const fs::path target = FollowLinks(path);
  {
    TempFile file(target);
    file.WriteAll(bytes);
    file.Commit(target);
  }
  SyncDirectory(TempFile::DirectoryOf(target));
}

}  // namespace tollimar::settings
