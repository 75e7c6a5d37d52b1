#include "autostart/autostart_entry.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "posix/replace_file.h"
#include "posix/same_file.h"
#include "posix/unique_fd.h"
#include "text/bytes.h"
#include "text/control.h"
#include "text/terminal_text.h"
#include "text/utf8.h"

namespace tollimar::autostart {
namespace {

namespace fs = std::filesystem;

// A path as the messages show it (see AutostartError).
std::string Shown(std::string_view path) { return tollimar::text::InertOnTerminal(path); }

// Ours is well under a kilobyte; anything much larger is someone else's and
// is not read whole just to find that out.
constexpr off_t kLargestEntry = 64 * 1024;

constexpr std::string_view kGroup = "Desktop Entry";

std::string SystemMessage(int systemError) {
  return std::generic_category().message(systemError);
}

bool IsReservedInExec(char c) {
  // The characters an Exec argument may hold only in quotes.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

// The checks both paths of an entry pass: absolute, and text an entry can
// hold. what names the path in the message ("the program's path").
void CheckPath(const char* what, const fs::path& path) {
  const std::string& text = path.native();
  if (!path.is_absolute()) {
    throw AutostartError(std::string(what) + " " + Shown(text) + " is not absolute");
  }
  if (const std::string problem = Unrepresentable(text); !problem.empty()) {
    throw AutostartError(std::string(what) + " " + Shown(text) + " " + problem +
                         ", which a desktop entry cannot hold");
  }
}

// What has the entry's name.
struct Found {
  enum class Kind { kNothing, kOurs, kOther } kind = Kind::kNothing;
  struct stat status {};
  std::string why;  // kOther: what it is, to follow the path in a message
};

Found Other(std::string why) {
  Found found;
  found.kind = Found::Kind::kOther;
  found.why = std::move(why);
  return found;
}

// Looks at name in directory without following a link, and reads it only
// when it is a regular file of ours in size and owner.
Found Examine(int directory, const std::string& name, const fs::path& file) {
  Found found;
  if (::fstatat(directory, name.c_str(), &found.status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return found;
    throw AutostartError("cannot look at " + Shown(file.native()) + ": " + SystemMessage(errno));
  }
  if (S_ISLNK(found.status.st_mode)) return Other("is a symbolic link");
  if (!S_ISREG(found.status.st_mode)) return Other("is not a regular file");
  if (found.status.st_uid != ::geteuid()) return Other("belongs to another user");
  if (found.status.st_size > kLargestEntry) return Other("was not written by Tollimar");

  const UniqueFd entry(
      ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!entry.valid() || ::fstat(entry.get(), &opened) != 0) {
    throw AutostartError("cannot read " + Shown(file.native()) + ": " + SystemMessage(errno));
  }
  if (!SameFile(opened, found.status)) return Other("changed while it was being read");

  std::string text(static_cast<std::size_t>(kLargestEntry) + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t count = ::read(entry.get(), text.data() + filled, text.size() - filled);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      throw AutostartError("cannot read " + Shown(file.native()) + ": " + SystemMessage(errno));
    }
    filled += static_cast<std::size_t>(count);
  }
  text.resize(filled);
  if (filled > static_cast<std::size_t>(kLargestEntry) || !IsOurEntry(text)) {
    return Other("was not written by Tollimar");
  }
  found.kind = Found::Kind::kOurs;
  return found;
}

[[noreturn]] void RefuseOther(const fs::path& file, const Found& found) {
  throw AutostartError(Shown(file.native()) + " " + found.why + "; it is left as it is");
}

// Makes directory and those of its parents that are missing, each new one
// 0700 as the base directory rules ask.
void MakeDirectories(const fs::path& directory) {
  if (::mkdir(directory.c_str(), S_IRWXU) == 0) return;
  int error = errno;
  if (error == ENOENT && directory.parent_path() != directory) {
    MakeDirectories(directory.parent_path());
    if (::mkdir(directory.c_str(), S_IRWXU) == 0) return;
    error = errno;
  }
  if (error != EEXIST) {
    throw AutostartError("cannot create the directory " + Shown(directory.native()) + ": " +
                         SystemMessage(error));
  }
}

// The directory that holds file, open; nothing when it does not exist and
// mayBeMissing.
UniqueFd OpenDirectory(const fs::path& directory, bool mayBeMissing) {
  UniqueFd opened(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid() && !(mayBeMissing && errno == ENOENT)) {
    throw AutostartError("cannot open the directory " + Shown(directory.native()) + ": " +
                         SystemMessage(errno));
  }
  return opened;
}

std::string ErrorBody(const AutostartError& error) { return std::string(error.what()) + "."; }

}  // namespace

fs::path AutostartDirectory(const char* xdgConfigHome, const char* home) {
  // A relative or empty value counts as unset.
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') return fs::path(xdgConfigHome) / "autostart";
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".config" / "autostart";
  throw AutostartError(
      "neither XDG_CONFIG_HOME nor HOME is an absolute path, so there is no autostart directory");
}

std::string Unrepresentable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const tollimar::text::Utf8Sequence next = tollimar::text::NextUtf8Sequence(text.substr(i));
    if (!next.codePoint) return "is not valid UTF-8";
    if (tollimar::text::IsControl(*next.codePoint)) return "holds a control character";
    i += next.length;
  }
  return {};
}

std::string EscapeString(std::string_view value) {
  std::string escaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case ' ':
        escaped += i == 0 || i + 1 == value.size() ? "\\s" : " ";
        break;
      default:
        escaped += value[i];
    }
  }
  return escaped;
}

std::string ExecArgument(std::string_view argument) {
  std::string quoted;
  bool needsQuotes = argument.empty();
  for (const char c : argument) needsQuotes = needsQuotes || IsReservedInExec(c);
  if (needsQuotes) {
    quoted += '"';
    for (const char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }
  // The quoting's backslashes are doubled in turn by the string escape:
  // a '$' in quotes is "\\$" in the file, a backslash "\\\\".
  std::string inFile;
  for (const char c : EscapeString(quoted)) {
    inFile += c;
    if (c == '%') inFile += '%';  // "%%" is a '%'; any other '%' starts a field code
  }
  return inFile;
}

std::string ComposeEntry(const fs::path& program, const fs::path& directory) {
  CheckPath("the program's path", program);
  CheckPath("the current directory", directory);
  // The file could say it ("%%"), but GLib looks the program up before it
  // expands field codes, finds no file with "%%" in its name and drops the
  // whole entry (seen with GLib 2.74): GNOME and the other GLib-based
  // sessions would never start it.
  // https://gitlab.gnome.org/GNOME/glib/-/blob/main/gio/gdesktopappinfo.c (g_desktop_app_info_load_from_keyfile)
  if (program.native().find('%') != std::string::npos) {
    throw AutostartError("the program's path " + Shown(program.native()) +
                         " holds a '%', with which GLib-based desktops do not start a program at login");
  }
  std::string entry =
      "# Written by \"tollimar --start-at-login\"; \"tollimar --no-start-at-login\" removes it.\n"
      "# Tollimar reads its settings file, tollimar.cfg, from the directory in Path.\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tollimar\n"
      "Comment=Ask the dynamic DNS service to update the address of your domain\n"
      "Comment[uk]=Просить службу динамічного DNS оновити адресу вашого домену\n";
  entry += "Exec=" + ExecArgument(program.native()) + "\n";
  // Without the program the session skips the entry instead of failing to start it.
  entry += "TryExec=" + EscapeString(program.native()) + "\n";
  entry += "Path=" + EscapeString(directory.native()) + "\n";
  entry +=
      "Icon=tollimar\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  entry += std::string(kMarkKey) + "=true\n";
  return entry;
}

bool IsOurEntry(std::string_view text) {
  std::string_view group;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[') && line.ends_with(']')) {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    if (line.starts_with('#') || group != kGroup) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    using tollimar::text::TrimBlanks;
    if (TrimBlanks(line.substr(0, equals)) == kMarkKey && TrimBlanks(line.substr(equals + 1)) == "true") return true;
  }
  return false;
}

WriteOutcome WriteEntry(const fs::path& file, std::string_view text) {
  MakeDirectories(file.parent_path());
  FileDestination destination{OpenDirectory(file.parent_path(), false), file.filename().native()};
  const Found found = Examine(destination.directory.get(), destination.name, file);
  if (found.kind == Found::Kind::kOther) RefuseOther(file, found);
  // Between the look and the rename only this user's own programs could put
  // something else there: the directory is the user's.
  try {
    ReplaceFile(destination, text);
  } catch (const std::system_error& error) {
    throw AutostartError("cannot write " + Shown(file.native()) + ": " + error.code().message());
  }
  return found.kind == Found::Kind::kOurs ? WriteOutcome::kReplaced : WriteOutcome::kCreated;
}

RemoveOutcome RemoveEntry(const fs::path& file) {
  const UniqueFd directory = OpenDirectory(file.parent_path(), true);
  if (!directory.valid()) return RemoveOutcome::kNothingThere;
  const std::string name = file.filename().native();
  const Found found = Examine(directory.get(), name, file);
  if (found.kind == Found::Kind::kNothing) return RemoveOutcome::kNothingThere;
  if (found.kind == Found::Kind::kOther) RefuseOther(file, found);
  // Only the file that was read: not one that took its name since.
  struct stat now {};
  if (::fstatat(directory.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(now, found.status)) {
    RefuseOther(file, Other("changed while it was being read"));
  }
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
    throw AutostartError("cannot remove " + Shown(file.native()) + ": " + SystemMessage(errno));
  }
  return RemoveOutcome::kRemoved;
}

Invocation ThisProcess() {
  Invocation invocation;
  invocation.xdgConfigHome = std::getenv("XDG_CONFIG_HOME");
  invocation.home = std::getenv("HOME");

  // The link names the file the kernel started; once that file is deleted,
  // the link's text ends in " (deleted)" and names nothing.
  std::error_code error;
  invocation.program = fs::read_symlink("/proc/self/exe", error);
  struct stat program {};
  if (error) {
    invocation.problem = "cannot find the program's own file: " + error.message();
  } else if (::stat(invocation.program.c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
             ::access(invocation.program.c_str(), X_OK) != 0) {
    invocation.problem = "the program's file " + Shown(invocation.program.native()) +
                         " is gone; start the program from where it is installed now";
  }

  char directory[PATH_MAX];
  if (::getcwd(directory, sizeof directory) == nullptr) {
    if (invocation.problem.empty()) {
      invocation.problem = "cannot tell the current directory: " + SystemMessage(errno);
    }
  } else {
    invocation.directory = directory;
  }
  return invocation;
}

Report StartAtLogin(const Invocation& invocation) {
  Report report;
  try {
    if (!invocation.problem.empty()) throw AutostartError(invocation.problem);
    const fs::path file = AutostartDirectory(invocation.xdgConfigHome, invocation.home) / kEntryName;
    const WriteOutcome outcome = WriteEntry(file, ComposeEntry(invocation.program, invocation.directory));
    report.ok = true;
    report.summary = "Tollimar will start at login";
    report.body = "It will start in " + Shown(invocation.directory.native()) +
                  " and read tollimar.cfg there.\n" +
                  (outcome == WriteOutcome::kCreated ? "Entry written: " : "Entry replaced: ") +
                  Shown(file.native());
  } catch (const AutostartError& error) {
    report.summary = "Tollimar was not set to start at login";
    report.body = ErrorBody(error);
  }
  return report;
}

Report StopStartingAtLogin(const Invocation& invocation) {
  Report report;
  try {
    // Neither the program's path nor the current directory matters here.
    const fs::path file = AutostartDirectory(invocation.xdgConfigHome, invocation.home) / kEntryName;
    const RemoveOutcome outcome = RemoveEntry(file);
    report.ok = true;
    report.summary = "Tollimar will not start at login";
    report.body = outcome == RemoveOutcome::kRemoved
                      ? "Entry removed: " + Shown(file.native())
                      : "It was not set to start at login (there is no " + Shown(file.native()) + ").";
  } catch (const AutostartError& error) {
    report.summary = "Tollimar may still start at login";
    report.body = ErrorBody(error);
  }
  return report;
}

}  // namespace tollimar::autostart
