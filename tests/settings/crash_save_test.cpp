// Save killed at any moment: a child process saves the settings and is
// killed with SIGKILL after a random number of microseconds, a few hundred
// times over. Whenever it dies, the settings file must hold the whole old
// content or the whole new content, never a mix and never nothing, with mode
// 0600.
//
// The temporary files a killed Save may leave hold the domain code. Where the
// file system allows, the new file has no name while it is written and gets
// a temporary one only just before the rename, so a kill between those two
// calls is the one way to leave one; otherwise it has its temporary name
// throughout. Either way leftovers must be private (mode 0600), the next Save
// removes them, and none is left once a Save has finished.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "settings/settings_file.h"
#include "tests/settings/refuse_syscall.h"
#include "tests/support/temp_dir.h"

namespace tollimar::settings {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 300;
constexpr std::string_view kTemporaryName = ".tollimar.cfg.tollimar-tmp-XXXXXX";

// Two sets of settings of clearly different lengths, so that a file made of
// parts of both could not pass for either.
SavedSettings First() { return {std::string(300, 'A'), 15, true, false, true}; }
SavedSettings Second() { return {"B2", -7, false, true, false}; }

// The two ways Save makes its new file: unnamed until it is whole, or, where
// the file system has no unnamed files (here: the kernel is made to refuse
// them), under its temporary name from the start.
struct Route {
  const char* name;
  bool unnamedRefused;
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

constexpr int kNoFilter = 2;  // a child's exit code: the refusal could not be set up

struct Child {
  pid_t pid;
  int started;  // readable once the child is about to save
};

// Forks a child that saves values to path, saves times over, and exits with
// 0 when every Save succeeded.
Child StartSave(const Route& route, const std::filesystem::path& path, const SavedSettings& values,
                int saves = 1) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);  // nothing buffered is written twice, by the child too
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(ready[0]);
    if (route.unnamedRefused &&
        !test::RefuseSyscall(SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP).empty()) {
      ::_exit(kNoFilter);
    }
    const char go = 'g';
    if (::write(ready[1], &go, 1) != 1) ::_exit(3);
    try {
      for (int i = 0; i < saves; ++i) WriteSettingsFile(path, values);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  return {pid, ready[0]};
}

// False when the child ended before it signalled its start.
bool AwaitStart(const Child& child) {
  char go = 0;
  const bool started = ::read(child.started, &go, 1) == 1;
  ::close(child.started);
  return started;
}

// How the child ended: its exit code, or -1 when a signal ended it (killed
// says whether that was SIGKILL).
int Reap(const Child& child, bool& killed) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned Mode(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return S_ISREG(status.st_mode) ? (status.st_mode & 07777) : 0;
}

class CrashSafeSave : public ::testing::TestWithParam<Route> {};

TEST_P(CrashSafeSave, KilledAtAnyPointLeavesTheOldOrTheNewFileWhole) {
  const Route& route = GetParam();
  const test::TempDir dir;
  const std::filesystem::path path = dir / kFileName;
  const std::string contents[2] = {FormatSettings(First()), FormatSettings(Second())};
  const SavedSettings values[2] = {First(), Second()};

  WriteSettingsFile(path, values[0]);
  int current = 0;

  // How long one undisturbed Save takes in a child, from its start signal to
  // its exit: the kills are spread over a little more than that.
  std::vector<std::chrono::microseconds> undisturbed;
  for (int i = 0; i < 5; ++i) {
    const Child child = StartSave(route, path, values[current]);
    const bool started = AwaitStart(child);
    const Clock::time_point start = Clock::now();
    bool killed = false;
    const int exitCode = Reap(child, killed);
    if (exitCode == kNoFilter) GTEST_SKIP() << "cannot make the kernel refuse unnamed files";
    ASSERT_TRUE(started);
    ASSERT_EQ(exitCode, 0);
    undisturbed.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
  }
  std::sort(undisturbed.begin(), undisturbed.end());
  const auto span = std::max<std::int64_t>(50, 2 * undisturbed[undisturbed.size() / 2].count());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay(0, span);

  int keptOld = 0;
  int tookNew = 0;
  int killedRounds = 0;
  std::set<std::string> leftovers;  // every temporary file seen after a round
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int next = 1 - current;
    const std::chrono::microseconds wait(delay(random));
    const Child child = StartSave(route, path, values[next]);
    ASSERT_TRUE(AwaitStart(child));
    std::this_thread::sleep_for(wait);
    ::kill(child.pid, SIGKILL);
    bool killed = false;
    const bool finished = Reap(child, killed) == 0;
    ASSERT_TRUE(finished || killed) << "the Save failed on its own";
    killedRounds += killed ? 1 : 0;

    const std::string now = dir.Read(kFileName);
    ASSERT_TRUE(now == contents[current] || now == contents[next])
        << "after " << wait.count() << " us the file holds " << now.size() << " bytes of neither content";
    EXPECT_EQ(Mode(path), 0600u);
    if (now == contents[next]) {
      ++tookNew;
      current = next;
    } else {
      ++keptOld;
      EXPECT_TRUE(killed) << "a finished Save left the old content";
    }

    // Left for the next Save to remove, not removed here.
    for (const std::string& name : dir.List()) {
      if (name == kFileName) continue;
      leftovers.insert(name);
      EXPECT_TRUE(name.size() == kTemporaryName.size() && name.starts_with(".tollimar.cfg.tollimar-tmp-"))
          << "leftover " << name;
      EXPECT_EQ(Mode(dir / name), 0600u) << "leftover " << name;
      EXPECT_FALSE(finished) << "a finished Save left " << name;
    }
  }

  // A last Save clears whatever the kills left.
  WriteSettingsFile(path, values[1 - current]);
  EXPECT_EQ(dir.List(), std::vector<std::string>{kFileName});
  const int leftAtEnd = static_cast<int>(dir.List().size()) - 1;

  // Both outcomes were seen, or the kills did not land inside the Save.
  EXPECT_GT(keptOld, 0);
  EXPECT_GT(tookNew, 0);
  RecordProperty("undisturbed_save_us", static_cast<int>(undisturbed[undisturbed.size() / 2].count()));
  RecordProperty("kept_old", keptOld);
  RecordProperty("took_new", tookNew);
  RecordProperty("killed", killedRounds);
  RecordProperty("temp_files_left_by_kills", static_cast<int>(leftovers.size()));
  RecordProperty("temp_files_left_after_last_save", leftAtEnd);
  std::cout << route.name << ": " << kRounds << " rounds, kills spread over 0.." << span
            << " us (an undisturbed Save takes about "
            << undisturbed[undisturbed.size() / 2].count() << " us): " << killedRounds
            << " killed, " << keptOld << " kept the old file, " << tookNew << " took the new one; "
            << leftovers.size() << " temporary files left by kills, " << leftAtEnd
            << " left after a last Save\n";
}

// Two programs saving at the same time: the clean-up of one never takes the
// other's new file while it is being written, so every Save succeeds, and in
// the end one of them has the file and nothing else is left.
TEST_P(CrashSafeSave, SavesAtTheSameTimeLeaveEachOtherAlone) {
  constexpr int kSavesEach = 200;
  const Route& route = GetParam();
  const test::TempDir dir;
  const std::filesystem::path path = dir / kFileName;

  const Child first = StartSave(route, path, First(), kSavesEach);
  const Child second = StartSave(route, path, Second(), kSavesEach);
  AwaitStart(first);
  AwaitStart(second);
  bool killed = false;
  const int firstExit = Reap(first, killed);
  const int secondExit = Reap(second, killed);
  if (firstExit == kNoFilter) GTEST_SKIP() << "cannot make the kernel refuse unnamed files";
  EXPECT_EQ(firstExit, 0);
  EXPECT_EQ(secondExit, 0);
  const std::string now = dir.Read(kFileName);
  EXPECT_TRUE(now == FormatSettings(First()) || now == FormatSettings(Second()));
  EXPECT_EQ(dir.List(), std::vector<std::string>{kFileName});
}

INSTANTIATE_TEST_SUITE_P(Routes, CrashSafeSave,
                         ::testing::Values(Route{"UnnamedFile", false}, Route{"NamedFile", true}),
                         [](const ::testing::TestParamInfo<Route>& row) { return row.param.name; });

}  // namespace
}  // namespace tollimar::settings
