#include "settings/settings_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "posix/replace_file.h"
#include "posix/unique_fd.h"
#include "text/bytes.h"
#include "text/cp1251.h"

namespace tollimar::settings {
namespace {

namespace fs = std::filesystem;

constexpr char kCtrlZ = '\x1A';  // ends the readable data, as in DOS text files

// Linux gives up on a chain of symbolic links after 40 (MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;

[[noreturn]] void ThrowIoError(int systemError) {
  throw SettingsError(IoErrorMessage(systemError));
}

// The whole-number conversion of ParseWholeNumber, fed one byte at a time, so
// that a value of any length is read without being held: leading spaces and
// zeros may run on for ever and still make a number.
class WholeNumberReader {
 public:
  // False once no further bytes can make the text a number.
  bool Add(char c) {
    Step(c);
    return state_ != State::kInvalid;
  }

  std::optional<std::int32_t> Result() const {
    if (state_ != State::kZero && state_ != State::kHex && state_ != State::kDecimal) return std::nullopt;
    // The sign negates the pattern, modulo 2^32: "-$1" is -1, "-$FFFFFFFF" is 1.
    return static_cast<std::int32_t>(negative_ ? 0u - value_ : value_);
  }

 private:
  enum class State { kSpaces, kSigned, kZero, kHexStart, kHex, kDecimal, kInvalid };

  void Step(char c) {
    switch (state_) {
      case State::kSpaces:
        if (c == ' ') return;
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          state_ = State::kSigned;
          return;
        }
        [[fallthrough]];
      case State::kSigned:
        if (c == '$' || c == 'x' || c == 'X') {
          state_ = State::kHexStart;
        } else if (c == '0') {
          state_ = State::kZero;  // a decimal 0, or the start of "0x"
        } else {
          AddDecimalDigit(c);
        }
        return;
      case State::kZero:
        if (c == 'x' || c == 'X') {
          state_ = State::kHexStart;
        } else {
          AddDecimalDigit(c);
        }
        return;
      case State::kHexStart:
      case State::kHex: {
        // At most 32 bits of pattern: eight significant digits (leading zeros
        // do not count, as they do not for decimal either).
        const int digit = text::HexDigitValue(c);
        if (digit < 0 || value_ > 0x0FFFFFFFu) {
          state_ = State::kInvalid;
          return;
        }
        value_ = (value_ << 4) | static_cast<std::uint32_t>(digit);
        state_ = State::kHex;
        return;
      }
      case State::kDecimal:
        AddDecimalDigit(c);
        return;
      case State::kInvalid:
        return;
    }
  }

  void AddDecimalDigit(char c) {
    // The magnitude may reach 2^31 for a negative number only.
    const std::uint32_t limit = negative_ ? 0x80000000u : 0x7FFFFFFFu;
    if (c < '0' || c > '9') {
      state_ = State::kInvalid;
      return;
    }
    const auto digit = static_cast<std::uint32_t>(c - '0');
    if (value_ > (limit - digit) / 10) {
      state_ = State::kInvalid;
      return;
    }
    value_ = value_ * 10 + digit;
    state_ = State::kDecimal;
  }

  State state_ = State::kSpaces;
  bool negative_ = false;
  std::uint32_t value_ = 0;  // the magnitude, or the hexadecimal pattern
};

// The words that decide what a line is, packed as the last bytes of a line
// are packed in LineState::recent: first byte highest.
constexpr std::uint64_t Packed(std::string_view word) {
  std::uint64_t packed = 0;
  for (const char c : word) packed = (packed << 8) | static_cast<unsigned char>(c);
  return packed;
}
constexpr std::uint64_t Mask(std::size_t bytes) { return (std::uint64_t{1} << (8 * bytes)) - 1; }

// The message of a domain code that is longer than the reader keeps.
constexpr const char* kDomainCodeTooLong = "The domain code is longer than 1 MiB";

// Turns the file's bytes, given in pieces of any size, into its effects, with
// the line rules of ParseSettings. It never holds a line: only what a line's
// effect needs (which words it holds, the start of its value, the number the
// value makes), and the effects so far, folded so that they stay few.
class SettingsReader {
 public:
  // Takes the next bytes; those after the end of the data (Ctrl-Z, a bad
  // line) are skipped.
  void Add(std::string_view bytes) {
    while (!bytes.empty() && !stopped_) {
      // The bytes up to the next one that does more than lengthen the line.
      std::size_t plain = 0;
      while (plain < bytes.size() && !IsLineControl(bytes[plain])) ++plain;
      AddToLine(bytes.substr(0, plain));
      if (plain == bytes.size() || stopped_) return;
      const char c = bytes[plain];
      bytes.remove_prefix(plain + 1);
      switch (c) {
        case kCtrlZ:
          EndLine();
          stopped_ = true;
          return;
        case '\r':  // every CR goes, whether it ends a line or not
          break;
        case '\n':
          EndLine();
          break;
        default:  // '='
          if (line_.equals) {
            AddToLine(std::string_view(&c, 1));
          } else {
            StartValue();
          }
      }
    }
  }

  // The effects of the whole data: the last line needs no break after it.
  ReadResult Finish() && {
    if (!stopped_) EndLine();
    result_.exists = true;
    return std::move(result_);
  }

 private:
  // What the line read so far asks for.
  struct LineState {
    std::uint64_t recent = 0;  // its last eight bytes, the newest lowest
    bool domain = false;
    bool time = false;
    bool option = false;
    bool equals = false;     // the value starts after the first '=', else with the line
    std::string value;       // the value's first kLongestDomainCode bytes
    bool valueCut = false;   // the value has more bytes than those
    WholeNumberReader number;  // the value as a whole number
  };

  static bool IsLineControl(char c) { return c == '\n' || c == '\r' || c == kCtrlZ || c == '='; }

  // The first '=' of a line: its value starts after it.
  void StartValue() {
    LineState& line = line_;
    line.recent = (line.recent << 8) | static_cast<unsigned char>('=');  // no word spans it
    line.equals = true;
    line.value.clear();
    line.valueCut = false;
    line.number = {};
  }

  // Bytes of the line that are none of LF, CR, Ctrl-Z and the first '='.
  void AddToLine(std::string_view bytes) {
    LineState& line = line_;
    FindWords(bytes);
    const std::size_t room = kLongestDomainCode - line.value.size();
    line.value.append(bytes.substr(0, room));
    if (bytes.size() > room) {
      line.valueCut = true;
      // A domain line whose value is too long fails whatever else it holds:
      // no need to read the rest of it.
      if (line.domain && line.equals) return Stop(kDomainCodeTooLong);
    }
    for (const char c : bytes) {
      if (!line.number.Add(c)) break;
    }
  }

  // Notes the words that end in bytes. Those that end in its first five
  // bytes may have begun before them (in an earlier piece, or before a CR),
  // so those five are looked at with the line's last bytes before them; any
  // other lies wholly inside.
  void FindWords(std::string_view bytes) {
    constexpr std::size_t kSpanning = 5;  // the longest word's length, less one
    LineState& line = line_;
    std::uint64_t recent = line.recent;
    const std::size_t head = std::min(bytes.size(), kSpanning);
    for (std::size_t i = 0; i < head; ++i) {
      recent = (recent << 8) | static_cast<unsigned char>(bytes[i]);
      line.domain = line.domain || (recent & Mask(6)) == Packed("domain");
      line.time = line.time || (recent & Mask(4)) == Packed("time");
      line.option = line.option || (recent & Mask(6)) == Packed("option");
    }
    if (bytes.size() > head) {
      line.domain = line.domain || bytes.find("domain") != std::string_view::npos;
      line.time = line.time || bytes.find("time") != std::string_view::npos;
      line.option = line.option || bytes.find("option") != std::string_view::npos;
      // The last eight bytes, those of the head already in.
      for (std::size_t i = std::max(head, bytes.size() > 8 ? bytes.size() - 8 : 0); i < bytes.size(); ++i) {
        recent = (recent << 8) | static_cast<unsigned char>(bytes[i]);
      }
    }
    line.recent = recent;
  }

  // Handles the line read so far. Only the first of the words, in this
  // order, decides what the line is: "domain=timeless" is a domain code, not
  // a bad interval.
  void EndLine() {
    LineState& line = line_;
    if (line.domain) {
      if (line.valueCut) return Stop(kDomainCodeTooLong);
      AddEffect(DomainCode{line.value});
    } else if (line.time) {
      const std::optional<std::int32_t> minutes = line.number.Result();
      if (!minutes) {
        // A value too long to keep is quoted as far as it is kept.
        return Stop("'" + text::Cp1251ToUtf8(line.value) + (line.valueCut ? "\u2026" : "") +
                    "' is not a valid integer value");
      }
      AddEffect(Interval{*minutes});
    } else if (line.option) {
      // A character beyond the end of the line counts as not "1".
      const auto box = [&line](std::size_t i) { return i < line.value.size() && line.value[i] == '1'; };
      AddEffect(Options{box(0), box(1), box(2)});
    }
    line.recent = 0;
    line.domain = line.time = line.option = line.equals = line.valueCut = false;
    line.value.clear();  // keeps its buffer for the next line
    line.number = {};
  }

  void Stop(std::string message) {
    result_.error = std::move(message);
    stopped_ = true;
  }

  // Effects that change nothing after the one before them are left out: the
  // same effect again, a domain code the next one replaces at once. Beyond
  // kFileOrderEffects, the list is folded to the last effect of each kind, in
  // their order: the window ends up as every line leaves it (the field's
  // text, the boxes, the timer with the interval and box of the last lines),
  // without holding an effect for each line of a file of any size.
  // The list is folded where it is, in room taken once: a file of many lines
  // does not make memory come and go for each of them either.
  void AddEffect(Effect effect) {
    std::vector<Effect>& effects = result_.effects;
    if (!effects.empty()) {
      if (effects.back() == effect) return;
      if (std::holds_alternative<DomainCode>(effect) && std::holds_alternative<DomainCode>(effects.back())) {
        effects.back() = std::move(effect);
        return;
      }
    }
    if (effects.capacity() == 0) effects.reserve(kFileOrderEffects + 1);
    effects.push_back(std::move(effect));
    if (effects.size() <= kFileOrderEffects) return;

    std::array<bool, kFileOrderEffects + 1> kept{};
    std::array<bool, std::variant_size_v<Effect>> seen{};
    for (std::size_t i = effects.size(); i-- > 0;) {
      kept[i] = !seen[effects[i].index()];
      seen[effects[i].index()] = true;
    }
    std::size_t to = 0;
    for (std::size_t i = 0; i < effects.size(); ++i) {
      if (!kept[i]) continue;
      if (to != i) effects[to] = std::move(effects[i]);
      ++to;
    }
    effects.erase(effects.begin() + static_cast<std::ptrdiff_t>(to), effects.end());
  }

  ReadResult result_;
  LineState line_;
  bool stopped_ = false;
};

// ---------------------------------------------------------------- Save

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

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  WholeNumberReader reader;
  for (const char c : text) {
    if (!reader.Add(c)) break;
  }
  return reader.Result();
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
  SettingsReader reader;
  reader.Add(bytes);
  return std::move(reader).Finish();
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    result.error = IoErrorMessage(errno);
    return result;
  }
  if (::fstat(fd.get(), &status) != 0) {
    result.error = IoErrorMessage(errno);
    return result;
  }
  if (!S_ISREG(status.st_mode)) {  // replaced meanwhile
    ReadResult replaced;
    replaced.missingReason = ENOENT;
    return replaced;
  }

  // Others may read but not write while it is read. The lock is advisory and
  // not waited for: a program that holds the file locked for writing makes
  // this read fail at once ("I/O error 11", EWOULDBLOCK), as a sharing
  // violation would.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    result.error = IoErrorMessage(errno);
    return result;
  }

  // Read in pieces and never held whole: a file of any size takes the same
  // memory. A failed read fails the whole file, wherever it comes, as it
  // would if the file were read first and then parsed; so the pieces after
  // the end of the data are still read.
  SettingsReader reader;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      result.error = IoErrorMessage(errno);
      return result;
    }
    reader.Add(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
  fd.Close();  // read-only: nothing left to report at closing
  return std::move(reader).Finish();
}

std::string FormatSettings(const SavedSettings& values) {
  const auto digit = [](bool checked) { return checked ? '1' : '0'; };
  std::string bytes = "domain=";
  bytes += text::TrimControlBytes(values.domainCode);  // without leading and trailing bytes 0..32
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
  // A file that could not be read back is not written.
  if (text::TrimControlBytes(values.domainCode).size() > kLongestDomainCode) {
    throw SettingsError(kDomainCodeTooLong);
  }
  const std::string bytes = FormatSettings(values);
  const FileDestination destination = FollowLinks(path);
  try {
    ReplaceFile(destination, bytes);
  } catch (const std::system_error& error) {
    ThrowIoError(error.code().value());
  }
}

}  // namespace tollimar::settings
