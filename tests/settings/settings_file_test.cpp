#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "posix/unique_fd.h"
#include "settings/settings_file.h"
#include "tests/settings/effect_printing.h"
#include "tests/settings/format_cases.h"
#include "tests/settings/refuse_syscall.h"
#include "tests/support/temp_dir.h"

namespace tollimar::settings {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Names = std::vector<std::string>;

using tables::kExample;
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

struct MessageCase {
  int systemError;
  const char* message;
};

TEST(IoErrorMessageTest, MapsSystemErrors) {
  const MessageCase cases[] = {
      {ENOENT, "File not found"},
      {ENOTDIR, "Invalid filename"},
      {ENAMETOOLONG, "Invalid filename"},
      {EMFILE, "Too many open files"},
      {ENFILE, "Too many open files"},
      {EACCES, "File access denied"},
      {EPERM, "File access denied"},
      {EROFS, "File access denied"},
      {EISDIR, "File access denied"},
      {ENOSPC, "Disk full"},
      {EDQUOT, "Disk full"},
      // Everything else shows the system's own number; EIO is 5 on Linux,
      // which must not turn into "File access denied".
      {EIO, "I/O error 5"},
      {EFBIG, "I/O error 27"},
      {ELOOP, "I/O error 40"},
      {EWOULDBLOCK, "I/O error 11"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.systemError);
    EXPECT_EQ(IoErrorMessage(c.systemError), c.message);
  }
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

// A word, a CR LF or a number that spans two of the pieces the file is read
// in reads as it does in one piece.
TEST(ReadSettingsFileTest, ReadsAcrossThePiecesItReadsIn) {
  constexpr std::size_t kPiece = 64 * 1024;  // what one read takes
  const std::string lines = "domain=A\r\ntime=$1F\r\noption=011\r\ntime=x\r\n";
  for (std::size_t before = kPiece - lines.size(); before <= kPiece; ++before) {
    SCOPED_TRACE(before);
    const std::string bytes = std::string(before - 1, '#') + "\n" + lines;
    const TempDir dir;
    dir.Write(kFileName, bytes);
    const ReadResult result = ReadSettingsFile(dir / kFileName);
    const ReadResult parsed = ParseSettings(bytes);
    EXPECT_EQ(result.effects, (std::vector<Effect>{DomainCode{"A"}, Interval{31}, Options{false, true, true}}));
    EXPECT_EQ(result.effects, parsed.effects);
    EXPECT_EQ(result.error, "'x' is not a valid integer value");
  }
}

struct ChildRead {
  long growthKiB = -1;  // how far the child's resident memory rose above what it held at the start
  std::size_t effects = 0;
  std::string found;    // the last effect and the error
};

// Reads path in a child process, measuring its memory.
ChildRead ReadInChild(const fs::path& path) {
  const std::string report = InChild([&path] {
    // The peak counts from here (Linux 4.0 and later). Where it cannot be
    // reset, the parent's peak so far counts too: that only makes it larger.
    std::ofstream("/proc/self/clear_refs") << "5";
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    const ReadResult result = ReadSettingsFile(path);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::ostringstream out;
    out << usage.ru_maxrss - resident * ::sysconf(_SC_PAGESIZE) / 1024 << ' ' << result.effects.size() << ' ';
    if (!result.effects.empty()) {
      std::visit([&out](const auto& effect) { PrintTo(effect, &out); }, result.effects.back());
      out << " last, ";
    }
    out << result.error.value_or("no error");
    return out.str();
  });
  ChildRead read;
  std::istringstream in(report);
  in >> read.growthKiB >> read.effects;
  in.get();
  std::getline(in, read.found);
  return read;
}

// Files far larger than any settings file, each read in a child whose peak
// memory is measured: a file over the limit is refused without being read
// further, and one at the limit holds no effect for each of its lines.
TEST(ReadSettingsFileTest, ReadsAFileOfAnySizeInBoundedMemory) {
  constexpr long kBoundKiB = 32 * 1024;  // the reader holds at most 1 MiB and a piece
  constexpr long kCountingSlackKiB = 1024;
  constexpr off_t kHuge = off_t{300} << 20;
  // head, then NUL bytes up to size less tail (a hole: no room taken on the
  // disk), then tail.
  const auto sparse = [](const fs::path& file, std::string_view head, off_t size, std::string_view tail) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid() || ::write(fd.get(), head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
        ::pwrite(fd.get(), tail.data(), tail.size(), size - static_cast<off_t>(tail.size())) !=
            static_cast<ssize_t>(tail.size())) {
      throw std::system_error(errno, std::generic_category(), "cannot make " + file.string());
    }
  };
  // Intervals in turn up to `size` bytes, the last line a domain code.
  const auto intervals = [](std::size_t size) {
    return [size](const fs::path& file) {
      std::string bytes = "option=001\r\n";
      while (bytes.size() + 16 + 11 <= size) bytes += "time=5\r\ntime=6\r\n";
      bytes += std::string(size - bytes.size() - 11, '#') + "\ndomain=A\r\n";
      std::ofstream(file, std::ios::binary) << bytes;
    };
  };
  const struct {
    const char* name;
    const char* property;  // the growth goes into the test report under this name
    std::function<void(const fs::path&)> make;
    std::string found;
  } cases[] = {
      {"a 300 MB domain code", "growth_kib_300mb_domain_code", [&](const fs::path& file) { sparse(file, "time=5\r\ndomain=", kHuge, "\r\n"); },
       kFileTooLarge},
      {"300 MB in one line, the word that decides it at its end", "growth_kib_300mb_word_at_the_end",
       [&](const fs::path& file) { sparse(file, "x=", kHuge, "domain"); }, kFileTooLarge},
      {"300 MB in one line, options", "growth_kib_300mb_options",
       [&](const fs::path& file) { sparse(file, "option=101", kHuge, "\n"); }, kFileTooLarge},
      {"24 MB of intervals in turn", "growth_kib_24mb_intervals", intervals(std::size_t{24} << 20), kFileTooLarge},
      {"1 MiB and a byte of intervals in turn", "growth_kib_1mib_and_a_byte", intervals(kLargestFile + 1),
       kFileTooLarge},
      {"1 MiB of intervals in turn", "growth_kib_1mib_intervals", intervals(kLargestFile),
       "DomainCode{\"A\"} last, no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    c.make(dir / kFileName);
    const ChildRead read = ReadInChild(dir / kFileName);
    EXPECT_EQ(read.found, c.found);
    EXPECT_LE(read.effects, kFileOrderEffects);
    // The kernel counts resident pages per CPU and sums them when asked,
    // so a read that needs nothing may measure a few pages below zero.
    EXPECT_GT(read.growthKiB, -kCountingSlackKiB);
    EXPECT_LE(read.growthKiB, kBoundKiB);
    RecordProperty(c.property, static_cast<int>(read.growthKiB));
  }
}

// No lock is asked for: another program's lock, even an exclusive one, does
// not keep the program from starting with its settings.
TEST(ReadSettingsFileTest, ReadsWhileAnotherProgramHoldsALockForWriting) {
  const TempDir dir;
  dir.Write(kFileName, kExample);
  const int other = ::open((dir / kFileName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  const ReadResult result = ReadSettingsFile(dir / kFileName);
  EXPECT_TRUE(result.exists);
  EXPECT_EQ(result.effects, kExampleEffects);
  EXPECT_EQ(result.error, std::nullopt);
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

// Save writes no file that reading would refuse: settings whose file would be
// over the limit leave the old file as it was.
TEST_F(WriteSettingsFileTest, WritesNoFileLargerThanReadingTakes) {
  const std::size_t rest = FormatSettings({"", 60, false, true, true}).size();
  const SavedSettings largest{std::string(kLargestFile - rest, 'A'), 60, false, true, true};
  WriteSettingsFile(dir_ / kFileName, largest);
  EXPECT_EQ(fs::file_size(dir_ / kFileName), kLargestFile);
  const ReadResult result = ReadSettingsFile(dir_ / kFileName);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.effects, (std::vector<Effect>{DomainCode{largest.domainCode}, Interval{60},
                                                 Options{false, true, true}}));

  dir_.Write(kFileName, kOldBytes);
  SavedSettings tooLarge = largest;
  tooLarge.domainCode += 'A';
  try {
    WriteSettingsFile(dir_ / kFileName, tooLarge);
    ADD_FAILURE() << "a file over the limit was written";
  } catch (const SettingsError& error) {
    EXPECT_STREQ(error.what(), kSavedFileTooLarge);
  }
  EXPECT_EQ(dir_.Read(kFileName), kOldBytes);
  EXPECT_EQ(dir_.List(), Names{kFileName});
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

// ---------------------------------------------------------------- links in shared directories

constexpr uid_t kOtherUser = 65534;  // the one GiveUpRoot becomes
constexpr uid_t kThirdUser = 65533;

std::string Octal(unsigned mode) {
  std::ostringstream out;
  out << std::oct << mode;
  return out.str();
}

// What a directory holds, entry by entry: owner, mode and content (a link's
// text), so that one comparison shows anything changed, added or left over.
std::map<std::string, std::string> Snapshot(const fs::path& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string& line = entries[entry.path().filename().string()];
    line = "owner " + std::to_string(status.st_uid) + ", ";
    if (S_ISLNK(status.st_mode)) {
      line += "link to " + fs::read_symlink(entry.path()).string();
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      line += "mode " + Octal(status.st_mode & 07777) + ", " +
              std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
  }
  return entries;
}

void PlantLink(const fs::path& at, const fs::path& to, uid_t owner) {
  fs::create_symlink(to, at);
  if (::lchown(at.c_str(), owner, owner) != 0) {
    throw std::system_error(errno, std::generic_category(), "lchown " + at.string());
  }
}

// The directories of one case: tollimar.cfg is in shared, the file its links
// lead to is target (in a directory of the saver's own), and open is a
// world-writable directory without the sticky bit for links on the way.
struct LinkLayout {
  fs::path shared;
  fs::path open;
  fs::path target;
};

enum class LandsIn { kNowhere, kTarget, kShared };

struct LinkRuleCase {
  const char* name;
  mode_t sharedMode;
  uid_t sharedOwner;
  std::function<void(const LinkLayout&)> plant;
  uid_t saver;
  std::string message;
  LandsIn landsIn;
};

// Save follows a link only where the kernel's protected_symlinks rule would,
// whatever the system's own setting: in a sticky world-writable directory,
// only its owner's links or the directory owner's.
TEST(WriteSettingsFileLinkTest, FollowsLinksOnlyWhereTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving links other owners needs root";
  const auto link = [](uid_t owner) {
    return [owner](const LinkLayout& at) { PlantLink(at.shared / kFileName, at.target, owner); };
  };
  const LinkRuleCase cases[] = {
      {"another user's link in a sticky world-writable directory", 01777, 0, link(kOtherUser), 0,
       "File access denied", LandsIn::kNowhere},
      {"a third user's link, saved by a user who is not root", 01777, 0, link(kThirdUser),
       kOtherUser, "File access denied", LandsIn::kNowhere},
      {"the user's own link in a sticky world-writable directory", 01777, 0, link(0), 0, "saved",
       LandsIn::kTarget},
      {"the user's own link, the user not being root", 01777, 0, link(kOtherUser), kOtherUser,
       "saved", LandsIn::kTarget},
      {"another user's link in a world-writable directory that is not sticky", 0777, 0,
       link(kOtherUser), 0, "saved", LandsIn::kTarget},
      {"another user's link in a sticky directory that others may not write", 01775, 0,
       link(kOtherUser), 0, "saved", LandsIn::kTarget},
      {"the directory owner's link in its sticky world-writable directory", 01777, kOtherUser,
       link(kOtherUser), 0, "saved", LandsIn::kTarget},
      {"the user's own link to another user's link beside it", 01777, 0,
       [](const LinkLayout& at) {
         PlantLink(at.shared / "next.cfg", at.target, kOtherUser);
         PlantLink(at.shared / kFileName, "next.cfg", 0);
       },
       0, "File access denied", LandsIn::kNowhere},
      {"the user's own link to another user's link in a directory that is not sticky", 01777, 0,
       [](const LinkLayout& at) {
         PlantLink(at.open / "next.cfg", at.target, kOtherUser);
         PlantLink(at.shared / kFileName, at.open / "next.cfg", 0);
       },
       0, "saved", LandsIn::kTarget},
      {"a plain file in a sticky world-writable directory", 01777, 0,
       [](const LinkLayout& at) {
         std::ofstream(at.shared / kFileName, std::ios::binary) << kOldBytes;
         fs::permissions(at.shared / kFileName, fs::perms(0600));
       },
       0, "saved", LandsIn::kShared},
      {"nothing in a sticky world-writable directory", 01777, 0, [](const LinkLayout&) {}, 0,
       "saved", LandsIn::kShared},
  };
  const std::string newBytes = FormatSettings(kNewValues);
  for (const LinkRuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    OpenToOthers(dir);
    const LinkLayout at{dir / "shared", dir / "open", dir / "home" / "settings.cfg"};
    fs::create_directory(dir / "home");
    dir.Write("home/settings.cfg", kOldBytes);
    fs::permissions(dir / "home/settings.cfg", fs::perms(0600));
    fs::permissions(dir / "home", fs::perms(0700));
    ASSERT_EQ(::chown((dir / "home/settings.cfg").c_str(), c.saver, c.saver), 0);
    ASSERT_EQ(::chown((dir / "home").c_str(), c.saver, c.saver), 0);
    fs::create_directory(at.open);
    fs::permissions(at.open, fs::perms(0777));
    fs::create_directory(at.shared);
    ASSERT_EQ(::chown(at.shared.c_str(), c.sharedOwner, c.sharedOwner), 0);
    ASSERT_EQ(::chmod(at.shared.c_str(), c.sharedMode), 0);
    c.plant(at);

    auto shared = Snapshot(at.shared);
    auto home = Snapshot(dir / "home");
    const auto open = Snapshot(at.open);
    const std::string report = InChild([&] {
      if (c.saver != 0) {
        if (std::string why = GiveUpRoot(); !why.empty()) return why;
      }
      return SaveMessage(at.shared / kFileName, kNewValues);
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report;
    EXPECT_EQ(report, c.message);

    const std::string saved = "owner " + std::to_string(c.saver) + ", mode 600, " + newBytes;
    if (c.landsIn == LandsIn::kTarget) home["settings.cfg"] = saved;
    if (c.landsIn == LandsIn::kShared) shared[kFileName] = saved;
    EXPECT_EQ(Snapshot(at.shared), shared);
    EXPECT_EQ(Snapshot(dir / "home"), home);
    EXPECT_EQ(Snapshot(at.open), open);
  }
}

// ---------------------------------------------------------------- temporary files

// A file as a killed Save leaves it: bytes, mode 0600.
void LeaveTemporary(const fs::path& at, std::string_view bytes = kOldBytes) {
  std::ofstream(at, std::ios::binary) << bytes;
  fs::permissions(at, fs::perms(0600));
}

struct LeftoverCase {
  const char* name;
  std::string entry;  // made in the directory of tollimar.cfg
  std::function<void(const fs::path&)> make;
  bool removed;
};

// A killed Save's temporary file holds the domain code: the next Save removes
// its own kind, and only those: files that carry every mark of ours (the
// name, the owner, the mode, one link, no live Save holding them).
TEST_F(WriteSettingsFileTest, RemovesTheTemporaryFilesOfKilledSaves) {
  const auto file = [](const fs::path& at) { LeaveTemporary(at); };
  std::vector<int> held;  // descriptors of files a live Save would hold
  const LeftoverCase cases[] = {
      {"a file a killed Save left", ".tollimar.cfg.tollimar-tmp-Ab3xY9", file, true},
      {"another one", ".tollimar.cfg.tollimar-tmp-000000", file, true},
      {"an empty one, killed before it was written", ".tollimar.cfg.tollimar-tmp-EmpxY9",
       [](const fs::path& at) { LeaveTemporary(at, ""); }, true},
      {"five random characters", ".tollimar.cfg.tollimar-tmp-Ab3xY", file, false},
      {"seven random characters", ".tollimar.cfg.tollimar-tmp-Ab3xY9z", file, false},
      {"a character mkstemp does not use", ".tollimar.cfg.tollimar-tmp-Ab-xY9", file, false},
      {"another file's temporary name", ".settings.cfg.tollimar-tmp-Ab3xY9", file, false},
      {"no leading dot", "tollimar.cfg.tollimar-tmp-Ab3xY9", file, false},
      {"a temporary name without our infix", ".tollimar.cfg.Ab3xY9", file, false},
      {"another link to it elsewhere", ".tollimar.cfg.tollimar-tmp-LnkxY8",
       [&](const fs::path& at) {
         file(at);
         fs::create_hard_link(at, dir_ / "hard-linked.cfg");
       },
       false},
      {"readable by others", ".tollimar.cfg.tollimar-tmp-RdbxY9",
       [&](const fs::path& at) {
         file(at);
         fs::permissions(at, fs::perms(0644));
       },
       false},
      {"a directory", ".tollimar.cfg.tollimar-tmp-DirxY9",
       [](const fs::path& at) { fs::create_directory(at); }, false},
      {"a link to a file of ours", ".tollimar.cfg.tollimar-tmp-LnkxY9",
       [&](const fs::path& at) {
         file(dir_ / "linked.cfg");
         fs::create_symlink("linked.cfg", at);
       },
       false},
      {"a FIFO", ".tollimar.cfg.tollimar-tmp-FifxY9", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); },
       false},
      {"a file a live Save holds", ".tollimar.cfg.tollimar-tmp-LivxY9",
       [&](const fs::path& at) {
         file(at);
         held.push_back(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
         ::flock(held.back(), LOCK_SH);
       },
       false},
  };
  for (const LeftoverCase& c : cases) c.make(dir_ / c.entry);
  // Another user's file: only root can make one.
  const bool asRoot = ::geteuid() == 0;
  const std::string othersFile = ".tollimar.cfg.tollimar-tmp-OthxY9";
  if (asRoot) {
    file(dir_ / othersFile);
    ASSERT_EQ(::chown((dir_ / othersFile).c_str(), kOtherUser, kOtherUser), 0);
  }

  WriteSettingsFile(dir_ / kFileName, kNewValues);
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(dir_.Read(kFileName), FormatSettings(kNewValues));
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status {};
    EXPECT_EQ(::lstat((dir_ / c.entry).c_str(), &status) != 0, c.removed);
  }
  EXPECT_EQ(dir_.Read("linked.cfg"), kOldBytes);
  EXPECT_EQ(dir_.Read("hard-linked.cfg"), kOldBytes);
  if (asRoot) {
    EXPECT_TRUE(fs::exists(dir_ / othersFile)) << "another user's file";
  }
}

// The files the user keeps beside the settings file, of any name and as
// private as a temporary file of ours, outlast any number of Saves.
TEST_F(WriteSettingsFileTest, LeavesTheUsersFilesBesideItAlone) {
  const char* const names[] = {".tollimar.cfg.backup", ".tollimar.cfg.old123", ".tollimar.cfg.Ab12Cd",
                               "tollimar.cfg.bak", ".tollimar.cfg.swp", "tollimar.cfg~", "#tollimar.cfg#"};
  dir_.Write(kFileName, kOldBytes);
  const timespec twoHoursAgo{::time(nullptr) - 2 * 60 * 60, 0};
  const timespec times[2] = {twoHoursAgo, twoHoursAgo};
  for (const char* name : names) {
    LeaveTemporary(dir_ / name, std::string("the user's own ") + name);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }
  auto before = Snapshot(dir_.path());

  for (int save = 0; save < 5; ++save) WriteSettingsFile(dir_ / kFileName, kNewValues);
  before[kFileName] = "owner " + std::to_string(::geteuid()) + ", mode 600, " + FormatSettings(kNewValues);
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// The temporary files are named after the file Save replaces, beside it.
TEST_F(WriteSettingsFileTest, RemovesTheTemporaryFilesBesideTheTargetOfALink) {
  fs::create_directory(dir_ / "real");
  dir_.Write("real/settings.cfg", kOldBytes);
  LeaveTemporary(dir_ / "real/.settings.cfg.tollimar-tmp-Ab3xY9");
  LeaveTemporary(dir_ / ".tollimar.cfg.tollimar-tmp-Ab3xY9");
  fs::create_symlink("real/settings.cfg", dir_ / kFileName);

  WriteSettingsFile(dir_ / kFileName, kNewValues);
  EXPECT_EQ(dir_.List("real"), Names{"settings.cfg"});
  EXPECT_EQ(dir_.List(), (Names{".tollimar.cfg.tollimar-tmp-Ab3xY9", "real", kFileName}));
}

TEST_F(WriteSettingsFileTest, SavesAsAUserWhoIsNotRoot) {
  OpenToOthers(dir_);
  fs::create_directory(dir_ / "home");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir_ / "home").c_str(), kOtherUser, kOtherUser), 0);
  }
  const fs::path home = dir_ / "home";

  const std::string report = InChild([&] {
    if (std::string why = GiveUpRoot(); !why.empty()) return why;
    WriteSettingsFile(home / kFileName, {"OLD", 30, false, false, true});
    std::string result = SaveMessage(home / kFileName, kNewValues);
    for (const auto& entry : fs::directory_iterator(home)) {
      result += "; " + entry.path().filename().string();
    }
    return result;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "saved; tollimar.cfg");
  EXPECT_EQ(dir_.Read("home/tollimar.cfg"), FormatSettings(kNewValues));
  EXPECT_EQ(Mode(home / kFileName), 0600u);
}

struct FallbackCase {
  const char* name;
  long syscall;
  unsigned argument;
  std::uint32_t bits;
  int error;
  std::string report;
};

// Where the new file cannot be made without a name, or not be given one
// afterwards, Save makes it under its temporary name; a real failure is
// reported as it is. Stale temporary files go either way.
TEST_F(WriteSettingsFileTest, SavesWhereTheFileSystemHasNoUnnamedFiles) {
  constexpr std::uint32_t kTmpFile = O_TMPFILE & ~O_DIRECTORY;
  constexpr std::uint32_t kLinkFlags = AT_EMPTY_PATH | AT_SYMLINK_FOLLOW;
  const FallbackCase cases[] = {
      {"not supported by the file system", SYS_openat, 2, kTmpFile, EOPNOTSUPP,
       "saved; new settings; mode 600; tollimar.cfg"},
      {"a kernel older than unnamed files", SYS_openat, 2, kTmpFile, EISDIR,
       "saved; new settings; mode 600; tollimar.cfg"},
      {"refused as invalid", SYS_openat, 2, kTmpFile, EINVAL,
       "saved; new settings; mode 600; tollimar.cfg"},
      {"no way to give it a name", SYS_linkat, 4, kLinkFlags, ENOENT,
       "saved; new settings; mode 600; tollimar.cfg"},
      {"no room for it", SYS_openat, 2, kTmpFile, EDQUOT,
       "Disk full; old settings; mode 600; tollimar.cfg"},
      {"no permission to name it", SYS_linkat, 4, kLinkFlags, EACCES,
       "File access denied; old settings; mode 600; tollimar.cfg"},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    WriteSettingsFile(dir / kFileName, {"OLD", 30, false, false, true});
    LeaveTemporary(dir / ".tollimar.cfg.tollimar-tmp-Ab3xY9");

    const std::string report = InChild([&] {
      std::string why = test::RefuseSyscall(c.syscall, c.argument, c.bits, c.error);
      if (!why.empty()) return why;
      return SaveMessage(dir / kFileName, kNewValues);
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report;
    std::string found = report;
    const std::string now = dir.Read(kFileName);
    found += now == FormatSettings(kNewValues) ? "; new settings" : "; old settings";
    found += "; mode " + Octal(Mode(dir / kFileName));
    for (const std::string& name : dir.List()) found += "; " + name;
    EXPECT_EQ(found, c.report);
  }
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
