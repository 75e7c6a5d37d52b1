#include "autostart/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "posix/replace_file.h"
#include "posix/unique_fd.h"
#include "text/bytes.h"
#include "text/control.h"
#include "text/terminal_text.h"
#include "text/utf8.h"

namespace tollimar::autostart {
namespace {

namespace fs = std::filesystem;

// A path as the messages show it (see AutostartError).
std::string Shown(const fs::path& path) { return text::InertOnTerminal(path.native()); }

[[noreturn]] void Fail(const std::string& doing, const fs::path& path, int error = errno) {
  throw AutostartError("cannot " + doing + " " + Shown(path) + ": " + std::generic_category().message(error));
}

// Ours is well under a kilobyte; anything much larger is someone else's and
// is not read whole just to find that out.
constexpr std::size_t kLargestEntry = 64 * 1024;

// The checks both paths of an entry pass. what names the path in the
// message ("the program's path").
void CheckPath(const std::string& what, const fs::path& path) {
  if (!path.is_absolute()) throw AutostartError(what + " " + Shown(path) + " is not absolute");
  if (const std::string problem = Unrepresentable(path.native()); !problem.empty()) {
    throw AutostartError(what + " " + Shown(path) + " " + problem + ", which a desktop entry cannot hold");
  }
}

// Whether name in directory is an entry of ours (true) or nothing (false);
// anything else there is refused. A link is never followed, and only a
// regular file of this user's is opened, and read no further than an entry
// of ours could reach.
bool HoldsOurs(int directory, const std::string& name, const fs::path& file) {
  const auto refuse = [&](const char* why) {
    throw AutostartError(Shown(file) + " " + why + "; it is left as it is");
  };
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    Fail("look at", file);
  }
  if (S_ISLNK(status.st_mode)) refuse("is a symbolic link");
  if (!S_ISREG(status.st_mode)) refuse("is not a regular file");
  if (status.st_uid != ::geteuid()) refuse("belongs to another user");

  const UniqueFd entry(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!entry.valid()) Fail("read", file);
  std::string text(kLargestEntry + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t count = ::read(entry.get(), text.data() + filled, text.size() - filled);
    if (count == 0) break;
    if (count < 0 && errno != EINTR) Fail("read", file);
    if (count > 0) filled += static_cast<std::size_t>(count);
  }
  text.resize(filled);
  if (filled > kLargestEntry || !IsOurEntry(text)) refuse("was not written by Tollimar");
  return true;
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
  if (error != EEXIST) Fail("create the directory", directory, error);
}

UniqueFd OpenDirectory(const fs::path& directory) {
  return UniqueFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

fs::path EntryFile(const Invocation& invocation) {
  return AutostartDirectory(invocation.xdgConfigHome, invocation.home) / kEntryName;
}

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
    const char c = value[i];
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else if (c == '\t') escaped += "\\t";
    else if (c == '\r') escaped += "\\r";
    else if (c == ' ' && (i == 0 || i + 1 == value.size())) escaped += "\\s";
    else escaped += c;
  }
  return escaped;
}

std::string ExecArgument(std::string_view argument) {
  // The characters an Exec argument may hold only in quotes.
  const bool quote = argument.empty() || argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string exec = quote ? "\"" : "";
  for (const char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  // The quoting's backslashes are doubled in turn by the string escape:
  // a '$' in quotes is "\\$" in the file, a backslash "\\\\".
  std::string inFile;
  for (const char c : EscapeString(exec)) {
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
    throw AutostartError("the program's path " + Shown(program) +
                         " holds a '%', with which GLib-based desktops do not start a program at login");
  }
  return "# Written by \"tollimar --start-at-login\"; \"tollimar --no-start-at-login\" removes it.\n"
         "# Tollimar reads its settings file, tollimar.cfg, from the directory in Path.\n"
         "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tollimar\n"
         "Comment=Ask the dynamic DNS service to update the address of your domain\n"
         "Comment[uk]=Просить службу динамічного DNS оновити адресу вашого домену\n"
         "Exec=" + ExecArgument(program.native()) + "\n" +
         // Without the program the session skips the entry instead of failing to start it.
         "TryExec=" + EscapeString(program.native()) + "\n" +
         "Path=" + EscapeString(directory.native()) + "\n" +
         "Icon=tollimar\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n" +
         std::string(kMarkKey) + "=true\n";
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
    const std::size_t equals = line.find('=');
    if (line.starts_with('#') || group != "Desktop Entry" || equals == std::string_view::npos) continue;
    using tollimar::text::TrimBlanks;
    if (TrimBlanks(line.substr(0, equals)) == kMarkKey && TrimBlanks(line.substr(equals + 1)) == "true") return true;
  }
  return false;
}

WriteOutcome WriteEntry(const fs::path& file, std::string_view text) {
  MakeDirectories(file.parent_path());
  FileDestination destination{OpenDirectory(file.parent_path()), file.filename().native()};
  if (!destination.directory.valid()) Fail("open the directory", file.parent_path());
  const bool ours = HoldsOurs(destination.directory.get(), destination.name, file);
  // Between the look and the rename only this user's own programs could put
  // something else there: the directory is the user's.
  try {
    ReplaceFile(destination, text);
  } catch (const std::system_error& error) {
    throw AutostartError("cannot write " + Shown(file) + ": " + error.code().message());
  }
  return ours ? WriteOutcome::kReplaced : WriteOutcome::kCreated;
}

RemoveOutcome RemoveEntry(const fs::path& file) {
  const UniqueFd directory = OpenDirectory(file.parent_path());
  if (!directory.valid() && errno == ENOENT) return RemoveOutcome::kNothingThere;
  if (!directory.valid()) Fail("open the directory", file.parent_path());
  const std::string name = file.filename().native();
  if (!HoldsOurs(directory.get(), name, file)) return RemoveOutcome::kNothingThere;
  // As for writing: the directory is the user's.
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0) Fail("remove", file);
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
  if (error) {
    invocation.problem = "cannot find the program's own file: " + error.message();
  } else if (!fs::is_regular_file(invocation.program, error) || ::access(invocation.program.c_str(), X_OK) != 0) {
    invocation.problem = "the program's file " + Shown(invocation.program) +
                         " is gone; start the program from where it is installed now";
  }
  invocation.directory = fs::current_path(error);
  if (error && invocation.problem.empty()) invocation.problem = "cannot tell the current directory: " + error.message();
  return invocation;
}

Report StartAtLogin(const Invocation& invocation) {
  try {
    if (!invocation.problem.empty()) throw AutostartError(invocation.problem);
    const fs::path file = EntryFile(invocation);
    const WriteOutcome outcome = WriteEntry(file, ComposeEntry(invocation.program, invocation.directory));
    return {true, "Tollimar will start at login",
            "It will start in " + Shown(invocation.directory) + " and read tollimar.cfg there.\n" +
                (outcome == WriteOutcome::kCreated ? "Entry written: " : "Entry replaced: ") + Shown(file)};
  } catch (const AutostartError& error) {
    return {false, "Tollimar was not set to start at login", std::string(error.what()) + "."};
  }
}

Report StopStartingAtLogin(const Invocation& invocation) {
  try {
    // Neither the program's path nor the current directory matters here.
    const fs::path file = EntryFile(invocation);
    return {true, "Tollimar will not start at login",
            RemoveEntry(file) == RemoveOutcome::kRemoved
                ? "Entry removed: " + Shown(file)
                : "It was not set to start at login (there is no " + Shown(file) + ")."};
  } catch (const AutostartError& error) {
    return {false, "Tollimar may still start at login", std::string(error.what()) + "."};
  }
}

}  // namespace tollimar::autostart
