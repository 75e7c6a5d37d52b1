// The lock file on a clock the test moves: each look at the clock moves it
// on by kTick, and another holder lets go when the clock reaches its time.
// The only real waiting is the lock's own short pauses between tries.
#include "posix/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/row_name.h"
#include "tests/support/temp_dir.h"

namespace tollimar {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kTick = 50ms;

enum class Holder {
  kNobody,
  kLockFile,  // another LockFile, which removes the file as it lets go
  kPlain,     // a plain flock on the file, which stays
  kLink,      // no holder; the lock file's name is a symbolic link
};

struct LockCase {
  std::string name;
  Holder holder;
  milliseconds releaseAt;  // on the test's clock, for a holder
  milliseconds deadline;
  bool held;
  // The test's clock when the constructor is done: at least endsFrom, and
  // within the few looks after it that one more try takes.
  milliseconds endsFrom;
};

void PrintTo(const LockCase& row, std::ostream* out) { *out << row.name; }

class LockFileTable : public testing::TestWithParam<LockCase> {};

TEST_P(LockFileTable, Case) {
  const LockCase& row = GetParam();
  const test::TempDir directory;
  const std::string path = directory.path() / "tollimar.lock";
  const Clock::time_point start{1000h};
  Clock::time_point now = start;

  std::optional<LockFile> otherLock;
  UniqueFd plain;
  switch (row.holder) {
    case Holder::kNobody:
      break;
    case Holder::kLockFile:
      otherLock.emplace(path, start, [&now] { return now; });
      ASSERT_TRUE(otherLock->held());
      break;
    case Holder::kPlain:
      plain = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(plain.get(), LOCK_EX | LOCK_NB), 0);
      break;
    case Holder::kLink:
      std::filesystem::create_symlink(directory.path() / "elsewhere", path);
      break;
  }
  const Now clock = [&] {
    now += kTick;
    if (now - start >= row.releaseAt) {
      otherLock.reset();
      plain = UniqueFd();
    }
    return now;
  };

  {
    const LockFile lock(path, start + row.deadline, clock);
    EXPECT_EQ(lock.held(), row.held);
    EXPECT_GE(now - start, row.endsFrom);
    EXPECT_LE(now - start, row.endsFrom + 2 * kTick);
    if (row.held) {
      EXPECT_TRUE(std::filesystem::exists(path));
    }
  }
  // A lock taken leaves no file behind; one not taken leaves what was there.
  if (row.held) {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  if (row.holder == Holder::kLink) {
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "elsewhere"));
  }
}

const LockCase kCases[] = {
    {"a free lock is taken at once", Holder::kNobody, 0ms, 1s, true, 0ms},
    {"a free lock is taken even past its deadline", Holder::kNobody, 0ms, -1s, true, 0ms},
    {"a lock let go before the deadline is taken, on the holder's new file", Holder::kLockFile, 300ms, 1s, true,
     300ms},
    {"a plain lock let go before the deadline is taken", Holder::kPlain, 300ms, 1s, true, 300ms},
    {"a lock held past the deadline is not taken", Holder::kLockFile, 2s, 1s, false, 1s},
    {"a plain lock held past the deadline is not taken", Holder::kPlain, 2s, 1s, false, 1s},
    {"a link in the lock file's place is not followed", Holder::kLink, 0ms, 1s, false, 0ms},
};

INSTANTIATE_TEST_SUITE_P(Rows, LockFileTable, testing::ValuesIn(kCases), RowName());

}  // namespace
}  // namespace tollimar
