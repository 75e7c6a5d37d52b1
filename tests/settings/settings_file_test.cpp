#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_file.h"
#include "tests/settings/effect_printing.h"
#include "tests/support/temp_dir.h"

namespace tollimar::settings {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Names = std::vector<std::string>;

const std::string kExample = "domain=ABC123\r\ntime=60\r\noption=011\r\n";
const std::vector<Effect> kExampleEffects = {DomainCode{"ABC123"}, Interval{60},
                                             Options{false, true, true}};

// The settings Save is asked to write over kOldBytes in the failure tests.
const SavedSettings kNewValues{"NEW-CODE-0123456789", 15, true, false, true};
const std::string kOldBytes = "domain=OLD\r\ntime=30\r\noption=001\r\n";

// What Save reports: its error message, or "saved".
std::string SaveMessage(const fs::path& path, const SavedSettings& values) {
  try {
    WriteSettingsFile(path, values);
    return "saved";
  } catch (const SettingsError& error) {
    return error.what();
  }
}

unsigned Mode(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0xFFFFu;
  return status.st_mode & 07777u;
}

// Runs body in a forked child and returns the text it returned: for what this
// process must not do to itself (give up root, limit file sizes, mount).
std::string InChild(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& error) {
      report = std::string("exception: ") + error.what();
    }
    std::string_view rest = report;
    while (!rest.empty()) {
      const ssize_t written = ::write(pipeEnds[1], rest.data(), rest.size());
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string report;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
    report.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) report += " (child ended abnormally)";
  return report;
}

// In a child: makes file permissions apply by giving up root, if it is root.
// Empty when that worked.
std::string GiveUpRoot() {
  if (::geteuid() != 0) return {};
  constexpr uid_t kNobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    return "skip: cannot give up root";
  }
  return {};
}

// Lets another user into the test's directory (it is made for its owner only).
void OpenToOthers(const TempDir& dir) {
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
}

// ---------------------------------------------------------------- reading

struct ReadCase {
  const char* name;
  std::function<void(const TempDir&)> setUp;
  bool exists;
  std::vector<Effect> effects;
  std::optional<std::string> error;
};

TEST(ReadSettingsFileTest, ReadsWhatIsThere) {
  const ReadCase cases[] = {
      {"no file", [](const TempDir&) {}, false, {}, {}},
      {"a directory of that name",
       [](const TempDir& dir) {
         fs::create_directory(dir / kFileName);
         dir.Write(fs::path(kFileName) / "inside", kExample);
       },
       false, {}, {}},
      {"a FIFO of that name, not waited on",
       [](const TempDir& dir) { ::mkfifo((dir / kFileName).c_str(), 0600); }, false, {}, {}},
      {"a link to nowhere",
       [](const TempDir& dir) { fs::create_symlink("missing.cfg", dir / kFileName); }, false,
       {}, {}},
      {"a link to a directory",
       [](const TempDir& dir) {
         fs::create_directory(dir / "sub");
         fs::create_symlink("sub", dir / kFileName);
       },
       false, {}, {}},
      {"an empty file", [](const TempDir& dir) { dir.Write(kFileName, ""); }, true, {}, {}},
      {"the example", [](const TempDir& dir) { dir.Write(kFileName, kExample); }, true,
       kExampleEffects, {}},
      {"a read-only file",
       [](const TempDir& dir) {
         dir.Write(kFileName, kExample);
         fs::permissions(dir / kFileName, fs::perms::owner_read | fs::perms::group_read);
       },
       true, kExampleEffects, {}},
      {"a link to a file",
       [](const TempDir& dir) {
         dir.Write("real.cfg", kExample);
         fs::create_symlink("real.cfg", dir / kFileName);
       },
       true, kExampleEffects, {}},
      {"a bad interval",
       [](const TempDir& dir) { dir.Write(kFileName, "domain=A\r\ntime=\r\noption=111\r\n"); },
       true, {DomainCode{"A"}}, "'' is not a valid integer value"},
      {"a domain code containing time",
       [](const TempDir& dir) { dir.Write(kFileName, "domain=timeless\r\n"); }, true,
       {DomainCode{"timeless"}}, {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    c.setUp(dir);
    const ReadResult result = ReadSettingsFile(dir / kFileName);
    EXPECT_EQ(result.exists, c.exists);
    EXPECT_EQ(result.effects, c.effects);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(ReadSettingsFileTest, FailsWhileAnotherProgramHoldsItForWriting) {
  const TempDir dir;
  dir.Write(kFileName, kExample);
  const int other = ::open((dir / kFileName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  const ReadResult result = ReadSettingsFile(dir / kFileName);
  EXPECT_TRUE(result.exists);
  EXPECT_TRUE(result.effects.empty());
  EXPECT_EQ(result.error, "I/O error 11");
  ::close(other);
}

TEST(ReadSettingsFileTest, ReadsWhileAnotherProgramReadsIt) {
  const TempDir dir;
  dir.Write(kFileName, kExample);
  const int other = ::open((dir / kFileName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);

  const ReadResult result = ReadSettingsFile(dir / kFileName);
  EXPECT_EQ(result.effects, kExampleEffects);
  EXPECT_EQ(result.error, std::nullopt);
  ::close(other);
}

TEST(ReadSettingsFileTest, ReportsAFileItMayNotRead) {
  const TempDir dir;
  OpenToOthers(dir);
  dir.Write(kFileName, kExample);
  fs::permissions(dir / kFileName, fs::perms::none);

  const std::string report = InChild([&] {
    if (std::string why = GiveUpRoot(); !why.empty()) return why;
    const ReadResult result = ReadSettingsFile(dir / kFileName);
    return std::string(result.exists ? "exists; " : "missing; ") +
           std::to_string(result.effects.size()) + " effects; " +
           result.error.value_or("no error");
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "exists; 0 effects; File access denied");
}

// ---------------------------------------------------------------- writing

struct FormatCase {
  const char* name;
  SavedSettings values;
  std::string bytes;
};

TEST(FormatSettingsTest, WritesThreeLines) {
  const FormatCase cases[] = {
      {"the example", {"ABC123", 60, false, true, true}, kExample},
      {"code trimmed of bytes 0 to 32", {"\t \x01" "ABC\r\n ", 1, true, true, true},
       "domain=ABC\r\ntime=1\r\noption=111\r\n"},
      {"spaces inside kept", {" A B ", 0, false, false, false},
       "domain=A B\r\ntime=0\r\noption=000\r\n"},
      {"bytes above 127 are not trimmed", {"\xA0\xC6\xA0", 5, true, false, false},
       "domain=\xA0\xC6\xA0\r\ntime=5\r\noption=100\r\n"},
      {"empty code", {"", 60, false, false, false}, "domain=\r\ntime=60\r\noption=000\r\n"},
      {"negative interval", {"A", -2147483647 - 1, false, false, true},
       "domain=A\r\ntime=-2147483648\r\noption=001\r\n"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatSettings(c.values), c.bytes);
  }
}

// Every umask: the file is for its owner only.
class WriteSettingsFileTest : public ::testing::Test {
 protected:
  ~WriteSettingsFileTest() override { ::umask(savedUmask_); }
  void SetUmask(mode_t mask) { ::umask(mask); }

  TempDir dir_;

 private:
  mode_t savedUmask_ = ::umask(022);
};

TEST_F(WriteSettingsFileTest, WritesExactBytesForItsOwnerOnly) {
  const SavedSettings values{"ABC123", 60, false, true, true};
  for (const mode_t mask : {0000u, 0022u, 0077u, 0777u}) {
    SCOPED_TRACE(mask);
    SetUmask(mask);
    fs::remove(dir_ / kFileName);
    WriteSettingsFile(dir_ / kFileName, values);
    EXPECT_EQ(dir_.Read(kFileName), kExample);
    EXPECT_EQ(Mode(dir_ / kFileName), 0600u);
    EXPECT_EQ(dir_.List(), Names{kFileName});
  }
}

TEST_F(WriteSettingsFileTest, ReplacesAnOldFile) {
  SetUmask(0);
  dir_.Write(kFileName, kOldBytes + "and a longer tail than the new settings have\r\n");
  fs::permissions(dir_ / kFileName, fs::perms(0666));

  WriteSettingsFile(dir_ / kFileName, {"ABC123", 60, false, true, true});
  EXPECT_EQ(dir_.Read(kFileName), kExample);
  EXPECT_EQ(Mode(dir_ / kFileName), 0600u);
  EXPECT_EQ(dir_.List(), Names{kFileName});
}

// What Save writes reads back to the same values, whatever words the domain
// code contains.
TEST_F(WriteSettingsFileTest, ReadsBackWhatItWrote) {
  const SavedSettings cases[] = {
      {"ABC123", 60, false, true, true},
      {"timeless", 15, true, false, true},
      {"my-time-option=111", 5, false, false, false},
      {"domain=option", -1, true, true, true},
      {"time=abc", 2147483647, false, true, false},
      {"a=b=c", -2147483647 - 1, true, false, false},
      {"\xC6\xE0\x92\x88\x98", 0, false, false, true},
      {"", 60, false, false, false},
  };
  for (const SavedSettings& values : cases) {
    SCOPED_TRACE(values.domainCode);
    WriteSettingsFile(dir_ / kFileName, values);
    const ReadResult result = ReadSettingsFile(dir_ / kFileName);
    EXPECT_TRUE(result.readToEnd());
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.effects,
              (std::vector<Effect>{DomainCode{values.domainCode}, Interval{values.minutes},
                                   Options{values.startMinimised, values.connectAtStart,
                                           values.periodicUpdate}}));
  }
}

TEST_F(WriteSettingsFileTest, ReplacesTheTargetOfALink) {
  fs::create_directory(dir_ / "real");
  dir_.Write("real/settings.cfg", kOldBytes);
  fs::create_symlink("real/settings.cfg", dir_ / kFileName);

  WriteSettingsFile(dir_ / kFileName, {"ABC123", 60, false, true, true});
  EXPECT_TRUE(fs::is_symlink(dir_ / kFileName));
  EXPECT_EQ(fs::read_symlink(dir_ / kFileName), "real/settings.cfg");
  EXPECT_EQ(dir_.Read("real/settings.cfg"), kExample);
  EXPECT_EQ(Mode(dir_ / "real/settings.cfg"), 0600u);
  EXPECT_EQ(dir_.List(), (Names{"real", kFileName}));
  EXPECT_EQ(dir_.List("real"), Names{"settings.cfg"});
}

TEST_F(WriteSettingsFileTest, FollowsAChainOfLinks) {
  dir_.Write("last.cfg", kOldBytes);
  fs::create_symlink(dir_ / "last.cfg", dir_ / "middle.cfg");  // absolute
  fs::create_symlink("middle.cfg", dir_ / kFileName);          // relative

  WriteSettingsFile(dir_ / kFileName, {"ABC123", 60, false, true, true});
  EXPECT_EQ(dir_.Read("last.cfg"), kExample);
  EXPECT_TRUE(fs::is_symlink(dir_ / "middle.cfg"));
  EXPECT_TRUE(fs::is_symlink(dir_ / kFileName));
}

TEST_F(WriteSettingsFileTest, CreatesTheTargetOfALinkToNowhere) {
  fs::create_symlink("new.cfg", dir_ / kFileName);
  WriteSettingsFile(dir_ / kFileName, {"ABC123", 60, false, true, true});
  EXPECT_TRUE(fs::is_symlink(dir_ / kFileName));
  EXPECT_EQ(dir_.Read("new.cfg"), kExample);
}

struct FailureCase {
  const char* name;
  std::function<fs::path(const TempDir&)> setUp;  // gives the path to save to
  std::string message;
};

// Save fails before anything is replaced; nothing is left behind.
TEST_F(WriteSettingsFileTest, FailsWithoutLeavingAnything) {
  const FailureCase cases[] = {
      {"a directory of that name",
       [](const TempDir& dir) {
         fs::create_directory(dir / kFileName);
         dir.Write(fs::path(kFileName) / "inside", "kept");
         return dir / kFileName;
       },
       "File access denied"},
      {"a directory that does not exist",
       [](const TempDir& dir) { return dir / "missing" / kFileName; }, "File not found"},
      {"a file where a directory should be",
       [](const TempDir& dir) {
         dir.Write("plain", "");
         return dir / "plain" / kFileName;
       },
       "Invalid filename"},
      {"links in a loop",
       [](const TempDir& dir) {
         fs::create_symlink("b.cfg", dir / "a.cfg");
         fs::create_symlink("a.cfg", dir / "b.cfg");
         return dir / "a.cfg";
       },
       "I/O error 40"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path path = c.setUp(dir);
    const Names before = dir.List();
    EXPECT_EQ(SaveMessage(path, kNewValues), c.message);
    EXPECT_EQ(dir.List(), before);
  }
  // The directory is left alone, content and all.
  const TempDir dir;
  fs::create_directory(dir / kFileName);
  dir.Write(fs::path(kFileName) / "inside", "kept");
  SaveMessage(dir / kFileName, kNewValues);
  EXPECT_TRUE(fs::is_directory(dir / kFileName));
  EXPECT_EQ(dir.Read(fs::path(kFileName) / "inside"), "kept");
}

TEST_F(WriteSettingsFileTest, KeepsTheOldFileInADirectoryItMayNotWrite) {
  OpenToOthers(dir_);
  fs::create_directory(dir_ / "locked");
  dir_.Write("locked/tollimar.cfg", kOldBytes);
  fs::permissions(dir_ / "locked", fs::perms(0555));

  const std::string report = InChild([&] {
    if (std::string why = GiveUpRoot(); !why.empty()) return why;
    return SaveMessage(dir_ / "locked" / kFileName, kNewValues);
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "File access denied");
  EXPECT_EQ(dir_.Read("locked/tollimar.cfg"), kOldBytes);
  EXPECT_EQ(dir_.List("locked"), Names{kFileName});
}

// The write itself fails half-way: the file-size limit stops it after a few
// bytes (EFBIG, with SIGXFSZ ignored).
TEST_F(WriteSettingsFileTest, KeepsTheOldFileWhenWritingFails) {
  dir_.Write(kFileName, kOldBytes);

  const std::string report = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("skip: no setrlimit");
    return SaveMessage(dir_ / kFileName, kNewValues);
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "I/O error 27");
  EXPECT_EQ(dir_.Read(kFileName), kOldBytes);
  EXPECT_EQ(dir_.List(), Names{kFileName});
}

// In a child: a mount namespace of its own, so that it may mount a file
// system that nobody else sees and that goes away with it. Empty when that
// worked.
std::string EnterOwnMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Not root: a user namespace of its own lets it mount there.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "skip: no mount namespace";
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Keep the mounts below from reaching the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "skip: cannot make the mounts private";
  }
  return {};
}

// A real full disk: a one-page tmpfs, filled up, in a child's own mount
// namespace. The child reports what it found, as the parent cannot see it.
TEST_F(WriteSettingsFileTest, KeepsTheOldFileWhenTheDiskIsFull) {
  fs::create_directory(dir_ / "small");
  const fs::path small = dir_ / "small";

  const std::string report = InChild([&] {
    if (std::string why = EnterOwnMountNamespace(); !why.empty()) return why;
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0) {
      return std::string("skip: cannot mount a tmpfs");
    }
    WriteSettingsFile(small / kFileName, {"OLD", 30, false, false, true});
    const std::string old = FormatSettings({"OLD", 30, false, false, true});
    {
      std::ofstream filler(small / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      for (int i = 0; i < 16 && filler; ++i) filler << block;
    }
    std::string result = SaveMessage(small / kFileName, kNewValues);
    std::ifstream in(small / kFileName, std::ios::binary);
    const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    result += now == old ? "; old file whole" : "; old file changed";
    Names names;
    for (const auto& entry : fs::directory_iterator(small)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) result += "; " + name;
    return result;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "Disk full; old file whole; filler; tollimar.cfg");
}

}  // namespace
}  // namespace tollimar::settings
