// Save killed at any moment: a child process saves the settings and is
// killed with SIGKILL after a random number of microseconds, a few hundred
// times over. Whenever it dies, the settings file must hold the whole old
// content or the whole new content, never a mix and never nothing, with mode
// 0600.
//
// A killed Save may leave its new file behind under a temporary name beside
// the settings file: it dies before the rename, and nothing is left to remove
// it. That is in the nature of replacing a file by renaming; the leftovers
// are counted, must be private (mode 0600, they hold the domain code), and
// are removed between rounds.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings_file.h"
#include "tests/support/temp_dir.h"

namespace tollimar::settings {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 300;

// Two sets of settings of clearly different lengths, so that a file made of
// parts of both could not pass for either.
SavedSettings First() { return {std::string(300, 'A'), 15, true, false, true}; }
SavedSettings Second() { return {"B2", -7, false, true, false}; }

struct Child {
  pid_t pid;
  int started;  // readable once the child is about to save
};

// Forks a child that saves values to path and exits.
Child StartSave(const std::filesystem::path& path, const SavedSettings& values) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);  // nothing buffered is written twice, by the child too
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(ready[0]);
    const char go = 'g';
    if (::write(ready[1], &go, 1) != 1) ::_exit(3);
    try {
      WriteSettingsFile(path, values);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  return {pid, ready[0]};
}

void AwaitStart(const Child& child) {
  char go = 0;
  if (::read(child.started, &go, 1) != 1) throw std::runtime_error("the child did not start");
  ::close(child.started);
}

// How the child ended: true when it finished its Save and exited with 0.
bool Reap(const Child& child, bool& killed) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned Mode(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return S_ISREG(status.st_mode) ? (status.st_mode & 07777) : 0;
}

TEST(CrashSafeSave, KilledAtAnyPointLeavesTheOldOrTheNewFileWhole) {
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
    const Child child = StartSave(path, values[current]);
    AwaitStart(child);
    const Clock::time_point start = Clock::now();
    bool killed = false;
    ASSERT_TRUE(Reap(child, killed));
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
  int leftovers = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int next = 1 - current;
    const std::chrono::microseconds wait(delay(random));
    const Child child = StartSave(path, values[next]);
    AwaitStart(child);
    std::this_thread::sleep_for(wait);
    ::kill(child.pid, SIGKILL);
    bool killed = false;
    const bool finished = Reap(child, killed);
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

    for (const std::string& name : dir.List()) {
      if (name == kFileName) continue;
      ++leftovers;
      EXPECT_EQ(Mode(dir / name), 0600u) << "leftover " << name;
      std::filesystem::remove(dir / name);
    }
  }

  // Both outcomes were seen, or the kills did not land inside the Save.
  EXPECT_GT(keptOld, 0);
  EXPECT_GT(tookNew, 0);
  RecordProperty("undisturbed_save_us", static_cast<int>(undisturbed[undisturbed.size() / 2].count()));
  RecordProperty("kept_old", keptOld);
  RecordProperty("took_new", tookNew);
  RecordProperty("killed", killedRounds);
  RecordProperty("leftover_temp_files", leftovers);
  std::cout << kRounds << " rounds, kills spread over 0.." << span << " us (an undisturbed Save takes about "
            << undisturbed[undisturbed.size() / 2].count() << " us): " << killedRounds << " killed, " << keptOld
            << " kept the old file, " << tookNew << " took the new one, " << leftovers
            << " temporary files left behind\n";
}

}  // namespace
}  // namespace tollimar::settings
