/*
 * Tests how a desktop entry that starts a program at login is composed, recognised, written and
 * removed. The first tests call the text functions on tables of input and expected text;
 * EntryFileTest then works on real files in a temporary directory, and the last two tests run the
 * start and stop commands and check the sentences they report. Exec values are also read back by a
 * small reader written here, so quoting is checked by its effect and not just against expected
 * strings. Refusals arrive as AutostartError, whose message the tests compare.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autostart/autostart_entry.h"
#include "tests/support/temp_dir.h"

namespace tollimar::autostart {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Names = std::vector<std::string>;

// The value of key in text (the first such line), as the file holds it.
std::string ValueOf(const std::string& text, const std::string& key) {
  // The leading line feed ties the key to the start of a line, so Exec does not match inside
  // TryExec=. A key on the very first line of the text is not found.
  const std::string start = "\n" + key + "=";
  const std::size_t at = text.find(start);
  if (at == std::string::npos) return "<no " + key + ">";
  const std::size_t from = at + start.size();
  // On a last line without a line feed find gives npos; the length is then larger than what is
  // left, and substr stops at the end.
  return text.substr(from, text.find('\n', from) - from);
}

// One Exec argument read back as a launcher reads it: the string escapes
// undone, then the field codes ("%%" only), then the quoting. Nothing when
// the value breaks a rule on the way.
std::optional<std::string> ReadExecArgument(std::string_view inFile) {
  // The three passes have to run in this order, the reverse of writing. Four backslashes in a
  // quoted value become two here and one in the last pass.
  std::string value;
  for (std::size_t i = 0; i < inFile.size(); ++i) {
    if (inFile[i] != '\\') {
      value += inFile[i];
      continue;
    }
    if (++i == inFile.size()) return std::nullopt;
    switch (inFile[i]) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '\\': value += '\\'; break;
      default: return std::nullopt;
    }
  }
  std::string expanded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    expanded += value[i];
    if (value[i] != '%') continue;
    if (i + 1 == value.size() || value[i + 1] != '%') return std::nullopt;  // a field code
    ++i;
  }
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Without an opening quote the value is the argument itself, provided it has no reserved
  // character; an empty value takes this way too and comes back empty.
  if (expanded.empty() || expanded.front() != '"') {
    if (expanded.find_first_of(kReserved) != std::string::npos) return std::nullopt;
    return expanded;
  }
  // The size check refuses a lone quote, which would otherwise count as its own closing one.
  if (expanded.size() < 2 || expanded.back() != '"') return std::nullopt;
  std::string argument;
  for (std::size_t i = 1; i + 1 < expanded.size(); ++i) {
    char c = expanded[i];
    if (c == '"' || c == '`' || c == '$') return std::nullopt;  // must be escaped in quotes
    if (c == '\\') {
      c = expanded[++i];
      // In quotes a backslash may stand only before a double quote, backtick, dollar or backslash.
      // The first condition catches an escaped closing quote, as in "a\", where the string would
      // have no end.
      if (i + 1 == expanded.size() || std::string_view("\"`$\\").find(c) == std::string_view::npos) {
        return std::nullopt;
      }
    }
    argument += c;
  }
  return argument;
}

// Permission bits of the path itself, as lstat does not follow a link. The mask leaves at most
// 07777, so the failure value 0xFFFF never equals a real mode.
unsigned Mode(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0xFFFFu;
  return status.st_mode & 07777u;
}

// ---------------------------------------------------------------- the text

struct ExecCase {
  const char* name;
  std::string argument;
  std::string inFile;
};

// Two layers meet in a quoted value. A double quote in the path first becomes \" by the quoting
// rule, and then its backslash is doubled by the string rule, which gives \\" in the file. A
// percent sign is doubled with or without quotes and does not call for them.
TEST(ExecArgumentTest, QuotesAndEscapesAsTheFileNeeds) {
  const ExecCase cases[] = {
      {"plain", "/usr/bin/tollimar", "/usr/bin/tollimar"},
      {"space", "/opt/my apps/tollimar", R"("/opt/my apps/tollimar")"},
      {"double quote", R"(/opt/a"b/tollimar)", R"("/opt/a\\"b/tollimar")"},
      {"single quote", "/opt/it's/tollimar", R"("/opt/it's/tollimar")"},
      {"backslash: four in the file", R"(/opt/a\b/tollimar)", R"("/opt/a\\\\b/tollimar")"},
      {"dollar", "/opt/$HOME/tollimar", R"("/opt/\\$HOME/tollimar")"},
      {"backtick", "/opt/a`b/tollimar", R"("/opt/a\\`b/tollimar")"},
      {"percent alone needs no quotes", "/opt/100%/tollimar", "/opt/100%%/tollimar"},
      {"percent in quotes", "/opt/100 %/tollimar", R"("/opt/100 %%/tollimar")"},
      {"other reserved characters", "/opt/a&b;c(d)#e~f|g*h?i<j>/tollimar",
       R"("/opt/a&b;c(d)#e~f|g*h?i<j>/tollimar")"},
      {"equals sign is no reserved character", "/opt/a=b/tollimar", "/opt/a=b/tollimar"},
      {"Cyrillic", "/home/олена/bin/tollimar", "/home/олена/bin/tollimar"},
      {"Cyrillic and a space", "/home/олена/мої програми/tollimar", R"("/home/олена/мої програми/tollimar")"},
      {"all at once", R"(/x y/"$`\%)", R"("/x y/\\"\\$\\`\\\\%%")"},
  };
  for (const ExecCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExecArgument(row.argument), row.inFile);
    // Reads the expected text back, so a mistake in the table itself would show as well.
    EXPECT_EQ(ReadExecArgument(row.inFile), row.argument);
  }
}

// Whatever printable character a path holds, a launcher reads the same path
// back out of the Exec line.
TEST(ExecArgumentTest, EveryPrintableCharacterReadsBack) {
  for (char c = ' '; c <= '~'; ++c) {
    // The character stands inside the path, then at its end, then doubled and next to a space. The
    // space forces quotes, so characters that need none on their own are tried within quotes too,
    // and the last one stands right before the closing quote.
    for (const std::string& argument : {std::string("/opt/a") + c + "b/tollimar", std::string("/opt/") + c,
                                        std::string("/opt/") + c + c + " " + c}) {
      SCOPED_TRACE(argument);
      EXPECT_EQ(ReadExecArgument(ExecArgument(argument)), argument);
    }
  }
}

// A reader drops blanks around a value, so a space is written as \s at either end and stays plain
// inside. Unlike in Exec, percent and dollar signs have no special meaning here and pass
// unchanged.
TEST(EscapeStringTest, EscapesWhatAReaderWouldTakeAway) {
  const struct {
    const char* name;
    std::string value;
    std::string inFile;
  } cases[] = {
      {"plain", "/home/u", "/home/u"},
      {"backslash", R"(/home/a\b)", R"(/home/a\\b)"},
      {"space inside stays", "/home/my dir", "/home/my dir"},
      {"space at the end", "/home/dir ", R"(/home/dir\s)"},
      {"space at the start", " dir", R"(\sdir)"},
      {"one space", " ", R"(\s)"},
      {"line feed, tab, carriage return", "a\nb\tc\rd", R"(a\nb\tc\rd)"},
      {"percent and dollar are plain in a string", "/a%b$c", "/a%b$c"},
      {"Cyrillic", "/home/олена/Документи", "/home/олена/Документи"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EscapeString(row.value), row.inFile);
  }
}

// An empty result means the text can be written; otherwise it is the phrase that ComposeEntry puts
// into its message after the path.
TEST(UnrepresentableTest, RefusesControlCharactersAndBrokenUtf8) {
  // The rows sit on both sides of the limits. C2 9B is a control character and C2 A0 is not; F4 8F
  // BF BF is U+10FFFF, and F4 90 80 80 would be U+110000. C0 AF and E0 80 AF spell a slash in two
  // and three bytes, which UTF-8 forbids.
  const struct {
    const char* name;
    std::string text;
    std::string problem;
  } cases[] = {
      {"ASCII", "/home/u/dir with spaces", ""},
      {"Cyrillic", "/home/олена/Документи", ""},
      {"four-byte sequence", "/home/\xF0\x9F\x98\x80", ""},
      {"last code point", "/\xF4\x8F\xBF\xBF", ""},
      {"line feed", "/home/a\nb", "holds a control character"},
      {"tab", "/home/a\tb", "holds a control character"},
      {"carriage return", "/home/a\rb", "holds a control character"},
      {"escape", "/home/\x1B[31m", "holds a control character"},
      {"delete", "/home/a\x7F", "holds a control character"},
      {"C1 control (NEL)", "/home/a\xC2\x85", "holds a control character"},
      {"C1 control (CSI)", "/home/a\xC2\x9B", "holds a control character"},
      {"first after C1", "/home/a\xC2\xA0", ""},
      {"Latin-1 byte", "/home/caf\xE9", "is not valid UTF-8"},
      {"cut sequence", "/home/\xD0", "is not valid UTF-8"},
      {"overlong slash", "/home/\xC0\xAF", "is not valid UTF-8"},
      {"overlong three bytes", "/\xE0\x80\xAF", "is not valid UTF-8"},
      {"surrogate", "/\xED\xA0\x80", "is not valid UTF-8"},
      {"past U+10FFFF", "/\xF4\x90\x80\x80", "is not valid UTF-8"},
      {"stray continuation byte", "/\x80", "is not valid UTF-8"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Unrepresentable(row.text), row.problem);
  }
}

// The same path is written by two rules: Exec gets quotes because of the space, TryExec is a plain
// string and gets none.
TEST(ComposeEntryTest, CarriesProgramDirectoryAndMark) {
  const std::string entry = ComposeEntry("/opt/my apps/tollimar", "/home/олена/мій каталог\\x ");
  EXPECT_EQ(ValueOf(entry, "Exec"), R"("/opt/my apps/tollimar")");
  EXPECT_EQ(ValueOf(entry, "TryExec"), "/opt/my apps/tollimar");
  EXPECT_EQ(ValueOf(entry, "Path"), R"(/home/олена/мій каталог\\x\s)");
  EXPECT_EQ(ValueOf(entry, "Type"), "Application");
  EXPECT_EQ(ValueOf(entry, "Icon"), "tollimar");
  EXPECT_EQ(ValueOf(entry, std::string(kMarkKey)), "true");
  EXPECT_TRUE(IsOurEntry(entry));
  // The search includes the line feed before the group header, so the entry has to begin with
  // something ahead of that header.
  EXPECT_NE(entry.find("\n[Desktop Entry]\n"), std::string::npos);
}

// The path in a message is made printable: a control character or a broken byte shows as U+FFFD. A
// percent sign is refused in the program's path, although ExecArgument can escape it, and is fine
// in the directory.
TEST(ComposeEntryTest, RefusesWhatAnEntryCannotHoldOrASessionCannotStart) {
  const struct {
    const char* name;
    fs::path program;
    fs::path directory;
    std::string message;
  } cases[] = {
      {"line feed in the directory", "/usr/bin/tollimar", "/home/u/a\nb",
       "the current directory /home/u/a\uFFFDb holds a control character, which a desktop entry cannot hold"},
      {"tab in the program's path", "/opt/a\tb/tollimar", "/home/u",
       "the program's path /opt/a\uFFFDb/tollimar holds a control character, which a desktop entry cannot hold"},
      {"escape in the directory", "/usr/bin/tollimar", "/home/\x1B]0;x\x07",
       "the current directory /home/\uFFFD]0;x\uFFFD holds a control character, which a desktop entry cannot hold"},
      {"Latin-1 directory", "/usr/bin/tollimar", "/home/caf\xE9",
       "the current directory /home/caf\uFFFD is not valid UTF-8, which a desktop entry cannot hold"},
      {"percent in the program's path", "/opt/100%/tollimar", "/home/u",
       "the program's path /opt/100%/tollimar holds a '%', with which GLib-based desktops do not start a program "
       "at login"},
      {"percent in the directory is fine", "/usr/bin/tollimar", "/home/u/100%", ""},
      {"relative program", "bin/tollimar", "/home/u", "the program's path bin/tollimar is not absolute"},
      {"relative directory", "/usr/bin/tollimar", "u", "the current directory u is not absolute"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    try {
      ComposeEntry(row.program, row.directory);
      // Reached when nothing was thrown, so a row that expects a message fails here and one that
      // expects none passes.
      EXPECT_EQ(row.message, "") << "composed";
    } catch (const AutostartError& error) {
      EXPECT_EQ(error.what(), row.message);
    }
  }
}

// desktop-file-validate, the reference checker, passes every entry we write
// for awkward paths. Skipped where it is not installed (desktop-file-utils).
TEST(ComposeEntryTest, EntriesPassDesktopFileValidate) {
  constexpr const char* kValidator = "/usr/bin/desktop-file-validate";
  if (::access(kValidator, X_OK) != 0) GTEST_SKIP() << "no " << kValidator;
  const TempDir dir;
  const std::pair<fs::path, fs::path> cases[] = {
      {"/usr/bin/tollimar", "/home/u"},
      {"/opt/my apps/tollimar", "/home/олена/мій каталог "},
      {R"(/opt/a"b'c\d$e`f/tollimar)", R"(/home/u/a\b%c$d"e)"},
      {"/opt/a&b;c(d)#e~f|g*h?i<j>/tollimar", "/home/u/a&b;c(d)#e~f|g*h?i<j>"},
  };
  for (const auto& [program, directory] : cases) {
    SCOPED_TRACE(program.native() + " in " + directory.native());
    dir.Write("tollimar.desktop", ComposeEntry(program, directory));
    // popen reads standard output alone, so standard error is joined to it to catch complaints
    // from either.
    const std::string command = std::string(kValidator) + " " + (dir / "tollimar.desktop").native() + " 2>&1";
    FILE* validator = ::popen(command.c_str(), "r");
    ASSERT_NE(validator, nullptr);
    std::string output;
    char buffer[512];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, validator)) output.append(buffer, count);
    // The output is read to its end before pclose, whose result is 0 when the command exited with
    // 0.
    EXPECT_EQ(::pclose(validator), 0) << output;
    // A remark from the validator need not change the exit status, so silence is required as well.
    EXPECT_EQ(output, "");
  }
}

// WriteEntry and RemoveEntry refuse a file without this mark, so it decides what may be replaced
// or deleted. It counts when the key stands in the [Desktop Entry] group with exactly the value
// true; blanks around the equals sign and CR LF line ends are tolerated.
TEST(IsOurEntryTest, LooksForTheMarkInTheMainGroup) {
  const struct {
    const char* name;
    std::string text;
    bool ours;
  } cases[] = {
      {"ours", "[Desktop Entry]\nType=Application\nX-Tollimar-Autostart=true\n", true},
      {"blanks around the equals sign", "[Desktop Entry]\nX-Tollimar-Autostart = true \n", true},
      {"CR LF lines", "[Desktop Entry]\r\nX-Tollimar-Autostart=true\r\n", true},
      {"no closing line feed", "[Desktop Entry]\nX-Tollimar-Autostart=true", true},
      {"after a desktop's own changes", "[Desktop Entry]\nX-Tollimar-Autostart=true\nHidden=true\n", true},
      {"without the mark", "[Desktop Entry]\nType=Application\nExec=tollimar\n", false},
      {"mark switched off", "[Desktop Entry]\nX-Tollimar-Autostart=false\n", false},
      {"mark with more after it", "[Desktop Entry]\nX-Tollimar-Autostart=trueish\n", false},
      {"mark in a comment", "[Desktop Entry]\n#X-Tollimar-Autostart=true\n", false},
      {"mark in another group", "[Desktop Entry]\nType=Application\n[Desktop Action x]\nX-Tollimar-Autostart=true\n",
       false},
      {"mark before any group", "X-Tollimar-Autostart=true\n[Desktop Entry]\n", false},
      {"localised key is another key", "[Desktop Entry]\nX-Tollimar-Autostart[uk]=true\n", false},
      {"empty", "", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsOurEntry(row.text), row.ours);
  }
}

// An absolute XDG_CONFIG_HOME wins, anything else there is ignored in favour of .config under
// HOME, and without an absolute HOME either the function throws.
TEST(AutostartDirectoryTest, FollowsTheBaseDirectoryRules) {
  const struct {
    const char* name;
    const char* xdgConfigHome;
    const char* home;
    std::string directory;  // empty: refused
  } cases[] = {
      {"XDG_CONFIG_HOME unset", nullptr, "/home/u", "/home/u/.config/autostart"},
      {"XDG_CONFIG_HOME empty", "", "/home/u", "/home/u/.config/autostart"},
      {"XDG_CONFIG_HOME absolute", "/srv/cfg", "/home/u", "/srv/cfg/autostart"},
      {"XDG_CONFIG_HOME absolute, HOME unset", "/srv/cfg", nullptr, "/srv/cfg/autostart"},
      {"XDG_CONFIG_HOME with a closing slash", "/srv/cfg/", "/home/u", "/srv/cfg/autostart"},
      {"XDG_CONFIG_HOME relative is ignored", "cfg", "/home/u", "/home/u/.config/autostart"},
      {"XDG_CONFIG_HOME ~ is no expansion", "~/cfg", "/home/u", "/home/u/.config/autostart"},
      {"both unset", nullptr, nullptr, ""},
      {"HOME relative", "cfg", "home/u", ""},
      {"HOME empty", nullptr, "", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    try {
      // Normalised, so a mere difference in spelling, such as a doubled slash, does not fail a
      // row.
      EXPECT_EQ(AutostartDirectory(row.xdgConfigHome, row.home).lexically_normal(), fs::path(row.directory));
    } catch (const AutostartError& error) {
      EXPECT_EQ(row.directory, "") << error.what();
    }
  }
}

// ---------------------------------------------------------------- the file

class EntryFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so later tests need the old one back.
  ~EntryFileTest() override { ::umask(savedUmask_); }

  // The message WriteEntry or RemoveEntry gives, or "" when it did its work.
  template <typename Action>
  static std::string Refusal(Action action) {
    try {
      action();
      return "";
    } catch (const AutostartError& error) {
      return error.what();
    }
  }

  TempDir dir_;
  const fs::path autostart_ = dir_ / "config" / "autostart";
  const fs::path entry_ = autostart_ / kEntryName;
  const std::string ours_ = ComposeEntry("/usr/bin/tollimar", "/home/u");

 private:
  // Setting the umask in the initialiser puts it in force before the test body runs. With a fixed
  // 022 the expected modes do not depend on who runs the tests.
  mode_t savedUmask_ = ::umask(022);
};

TEST_F(EntryFileTest, WriteMakesTheDirectoriesAndTheEntry) {
  EXPECT_EQ(WriteEntry(entry_, ours_), WriteOutcome::kCreated);
  EXPECT_EQ(dir_.Read(entry_), ours_);
  // Under umask 022 a file made with the usual 0666 would be 0644, so 0600 has to be asked for.
  EXPECT_EQ(Mode(entry_), 0600u);
  // New directories are the user's only, whatever the umask lets through.
  EXPECT_EQ(Mode(dir_ / "config"), 0700u);
  EXPECT_EQ(Mode(autostart_), 0700u);
  EXPECT_EQ(dir_.List(autostart_), Names{kEntryName});
}

TEST_F(EntryFileTest, WriteLeavesAnExistingDirectoryAsItIs) {
  fs::create_directories(autostart_);
  fs::permissions(autostart_, fs::perms(0755));
  EXPECT_EQ(WriteEntry(entry_, ours_), WriteOutcome::kCreated);
  // The 0700 for new directories must not be forced on one that was already there.
  EXPECT_EQ(Mode(autostart_), 0755u);
}

TEST_F(EntryFileTest, SecondWriteReplacesOurs) {
  WriteEntry(entry_, ComposeEntry("/usr/bin/tollimar", "/home/u/old"));
  // Also after a desktop's settings added to it (GNOME writes Hidden or
  // X-GNOME-Autostart-enabled into the user's copy).
  dir_.Write(entry_, dir_.Read(entry_) + "Hidden=true\n");
  EXPECT_EQ(WriteEntry(entry_, ours_), WriteOutcome::kReplaced);
  // The text is replaced as a whole: neither the old directory nor the added Hidden=true, which
  // switches an entry off, survives.
  EXPECT_EQ(dir_.Read(entry_), ours_);
  EXPECT_EQ(dir_.List(autostart_), Names{kEntryName});
}

TEST_F(EntryFileTest, RemoveTakesOursAway) {
  WriteEntry(entry_, ours_);
  EXPECT_EQ(RemoveEntry(entry_), RemoveOutcome::kRemoved);
  EXPECT_EQ(dir_.List(autostart_), Names{});
  EXPECT_EQ(RemoveEntry(entry_), RemoveOutcome::kNothingThere);
}

TEST_F(EntryFileTest, RemoveWithNothingThereSucceedsAndMakesNothing) {
  EXPECT_EQ(RemoveEntry(entry_), RemoveOutcome::kNothingThere);
  // Looking for the entry must not create the directories on the way, as WriteEntry does.
  EXPECT_FALSE(fs::exists(dir_ / "config"));
  fs::create_directories(autostart_);
  EXPECT_EQ(RemoveEntry(entry_), RemoveOutcome::kNothingThere);
}

// What is at the entry's name and is not ours: neither written over nor
// removed, and a link is never followed.
TEST_F(EntryFileTest, LeavesWhatIsNotOursAlone) {
  const fs::path elsewhere = dir_ / "elsewhere.desktop";
  // The huge file carries our mark at its start and at its end, and is refused all the same at
  // more than 70 KiB. Opening a FIFO for reading normally waits for a writer, so code that did so
  // would hang in the last row.
  const struct {
    const char* name;
    std::function<void()> setUp;
    std::string why;
  } cases[] = {
      {"another program's entry",
       [&] { dir_.Write(entry_, "[Desktop Entry]\nType=Application\nName=Mine\nExec=tollimar\n"); },
       "was not written by Tollimar"},
      {"our mark in another group",
       [&] { dir_.Write(entry_, "[Desktop Entry]\nExec=tollimar\n[Desktop Action a]\nX-Tollimar-Autostart=true\n"); },
       "was not written by Tollimar"},
      {"a huge file ending in our mark",
       [&] { dir_.Write(entry_, ours_ + std::string(70 * 1024, '#') + "\n" + ours_); },
       "was not written by Tollimar"},
      {"a link to an entry of ours",
       [&] {
         // The target would pass as ours, so the link alone is the reason for the refusal.
         dir_.Write(elsewhere, ours_);
         fs::create_symlink(elsewhere, entry_);
       },
       "is a symbolic link"},
      {"a link to nowhere", [&] { fs::create_symlink(elsewhere, entry_); }, "is a symbolic link"},
      {"a directory", [&] { fs::create_directory(entry_); }, "is not a regular file"},
      {"a FIFO (no wait for a writer)", [&] { ASSERT_EQ(::mkfifo(entry_.c_str(), 0600), 0); },
       "is not a regular file"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The fixture lives for the whole loop, so what the previous row left is cleared first.
    fs::remove_all(dir_ / "config");
    fs::remove(elsewhere);
    fs::create_directories(autostart_);
    row.setUp();
    const bool elsewhereBefore = fs::exists(elsewhere);
    const auto status = fs::symlink_status(entry_);
    // symlink_status does not follow links, so the content is read for regular files only and a
    // FIFO is never opened here.
    const std::string before = fs::is_regular_file(status) ? dir_.Read(entry_) : "";
    const std::string expected = entry_.native() + " " + row.why + "; it is left as it is";

    // Both operations have to refuse with the same words, and the refused write must leave the
    // file in place for the removal to refuse again.
    EXPECT_EQ(Refusal([&] { WriteEntry(entry_, ours_); }), expected);
    EXPECT_EQ(Refusal([&] { RemoveEntry(entry_); }), expected);

    EXPECT_EQ(fs::symlink_status(entry_).type(), status.type());
    if (fs::is_regular_file(status)) {
      EXPECT_EQ(dir_.Read(entry_), before);
    }
    if (fs::is_symlink(status)) {
      EXPECT_EQ(fs::read_symlink(entry_), elsewhere);
    }
    // Nothing written through a link, nor made where it leads.
    EXPECT_EQ(fs::exists(elsewhere), elsewhereBefore);
    if (elsewhereBefore) {
      EXPECT_EQ(dir_.Read(elsewhere), ours_);
    }
    EXPECT_EQ(dir_.List(autostart_), Names{kEntryName});  // no temporary file left
  }
}

TEST_F(EntryFileTest, LeavesAnotherUsersEntryAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  fs::create_directories(autostart_);
  dir_.Write(entry_, ours_);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(entry_.c_str(), kNobody, kNobody), 0);
  // The content is ours, so the owner alone is the reason. Root could overwrite the file, so it is
  // the check and not the file mode that keeps it.
  const std::string expected = entry_.native() + " belongs to another user; it is left as it is";
  EXPECT_EQ(Refusal([&] { WriteEntry(entry_, ours_); }), expected);
  EXPECT_EQ(Refusal([&] { RemoveEntry(entry_); }), expected);
  EXPECT_EQ(dir_.Read(entry_), ours_);
}

// A regular file named config makes the path impossible. Removal reports that as an error, unlike
// a directory that is merely absent, which counts as nothing there.
TEST_F(EntryFileTest, SaysWhyTheDirectoryCannotBeHad) {
  dir_.Write("config", "a file where the directory should be");
  EXPECT_EQ(Refusal([&] { WriteEntry(entry_, ours_); }),
            "cannot create the directory " + autostart_.native() + ": Not a directory");
  EXPECT_EQ(Refusal([&] { RemoveEntry(entry_); }),
            "cannot open the directory " + autostart_.native() + ": Not a directory");
}

// ---------------------------------------------------------------- the commands

TEST(AutostartCommandTest, StartsReplacesAndStops) {
  const TempDir dir;
  const std::string home = (dir / "home").native();
  // Blanks, Cyrillic, an ampersand and angle brackets must reach the report and the Path line
  // unchanged; nothing is escaped as markup.
  const fs::path directory = dir / "Документи & <звіти>";
  fs::create_directories(directory);
  Invocation invocation;
  // c_str() points into the string, so home has to stay alive as long as the invocation is used.
  // The directory it names does not exist yet and StartAtLogin has to create it.
  invocation.home = home.c_str();
  invocation.program = "/usr/bin/tollimar";
  invocation.directory = directory;
  const std::string entry = home + "/.config/autostart/tollimar.desktop";

  Report report = StartAtLogin(invocation);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.summary, "Tollimar will start at login");
  EXPECT_EQ(report.body, "It will start in " + directory.native() + " and read tollimar.cfg there.\n" +
                             "Entry written: " + entry);
  EXPECT_EQ(ValueOf(dir.Read(entry), "Path"), directory.native());

  report = StartAtLogin(invocation);
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(report.body.ends_with("Entry replaced: " + entry)) << report.body;

  report = StopStartingAtLogin(invocation);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.summary, "Tollimar will not start at login");
  EXPECT_EQ(report.body, "Entry removed: " + entry);
  EXPECT_FALSE(fs::exists(entry));

  // With nothing left to remove the command still succeeds, as the wanted state holds.
  report = StopStartingAtLogin(invocation);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.body, "It was not set to start at login (there is no " + entry + ").");
}

TEST(AutostartCommandTest, SaysWhyItDidNothing) {
  const TempDir dir;
  const std::string home = dir.path().native();
  Invocation invocation;
  invocation.home = home.c_str();
  invocation.program = "/usr/bin/tollimar";
  invocation.directory = dir / "a\nb";

  Report report = StartAtLogin(invocation);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.summary, "Tollimar was not set to start at login");
  EXPECT_EQ(report.body, "the current directory " + home +
                             "/a\uFFFDb holds a control character, which a desktop entry cannot hold.");
  // The refusal comes before the first change on disk, so not even .config is made.
  EXPECT_FALSE(fs::exists(dir / ".config"));

  // The directory is still the bad one, so this shows that a problem set in the invocation is
  // reported in its place, with a full stop added.
  invocation.problem = "the program's file /usr/bin/tollimar is gone";
  report = StartAtLogin(invocation);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.body, "the program's file /usr/bin/tollimar is gone.");

  // Removing needs neither the program nor the directory.
  fs::create_directories(dir / ".config" / "autostart");
  // Without the mark the entry is not ours, so the stop command leaves it and warns in its summary
  // that the program may still start.
  dir.Write(".config/autostart/tollimar.desktop", "[Desktop Entry]\nName=Mine\n");
  report = StopStartingAtLogin(invocation);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.summary, "Tollimar may still start at login");
  EXPECT_EQ(report.body, home + "/.config/autostart/tollimar.desktop was not written by Tollimar; it is left as it is.");

  // Without a usable base directory stopping fails as well, instead of claiming that nothing was
  // set.
  invocation.home = nullptr;
  report = StopStartingAtLogin(invocation);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.body,
            "neither XDG_CONFIG_HOME nor HOME is an absolute path, so there is no autostart directory.");
}

}  // namespace
}  // namespace tollimar::autostart
