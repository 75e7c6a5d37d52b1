// One program per settings directory: two starts in one test process, each
// a SingleInstance under the same name, meet over a local socket in a
// private runtime directory of the test's own. The running program answers
// from this thread's event loop, so a later start that it should answer runs
// on a thread of its own; stand-ins for a running program that misbehaves
// are child processes.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/desktop/single_instance.h"
#include "tests/app/wait_for.h"

namespace {

using namespace std::chrono_literals;

// The address of the Unix socket at path; nothing when the path is too long.
std::optional<sockaddr_un> UnixAddress(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), address.sun_path);
  return address;
}

// A Unix socket bound to path, as a program leaves it behind; listening
// when listen is set. The descriptor is closed, the file stays.
bool LeaveSocketFile(const QString& path, bool listen) {
  const std::optional<sockaddr_un> address = UnixAddress(path);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
                     (!listen || ::listen(fd, 1) == 0);
  ::close(fd);
  return bound;
}

// A child process that does setUp (async-signal-safe calls only, returning
// whether it worked), then serve (the same), and then waits to be killed:
// its pid once setUp has worked, else -1.
template <typename SetUp, typename Serve>
pid_t StartChild(SetUp setUp, Serve serve) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const bool done = setUp();
    const char status = done ? '1' : '0';
    if (::write(ready[1], &status, 1) != 1) ::_exit(1);
    if (done) serve();
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char status = '0';
  const bool done = ::read(ready[0], &status, 1) == 1 && status == '1';
  ::close(ready[0]);
  if (done) return child;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

template <typename SetUp>
pid_t StartChild(SetUp setUp) {
  return StartChild(setUp, [] {});
}

void KillChild(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A program that listens on path and is killed.
bool KillListeningProgram(const QString& path) {
  const std::optional<sockaddr_un> found = UnixAddress(path);
  if (!found) return false;
  const sockaddr_un address = *found;
  const pid_t child = StartChild([&address] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(fd, 1) == 0;
  });
  if (child < 0) return false;
  KillChild(child);
  return true;
}

// Another start that holds the lock file at path and is stuck: its pid, or
// -1.
pid_t HoldLockFile(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  return StartChild([&bytes] {
    const int fd = ::open(bytes.constData(), O_RDWR | O_CREAT, 0600);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
}

// How a stand-in for the running program treats a later start's request.
enum class StandIn {
  kClosesWithoutAnswer,     // takes the connection and the request, and closes
  kQuitsWithRequestQueued,  // closes its socket with the connection still queued
  kNeverAnswers,            // takes the connection and the request, and is stuck
  kQueueFull,               // fills its own queue of connections, and is stuck
};

// A stand-in running program that listens on path: its pid, or -1.
pid_t StartStandIn(const QString& path, StandIn how) {
  const std::optional<sockaddr_un> found = UnixAddress(path);
  if (!found) return -1;
  const sockaddr_un address = *found;
  int listening = -1;
  const auto setUp = [&address, &listening, how] {
    listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 1) != 0) {
      return false;
    }
    if (how != StandIn::kQueueFull) return true;
    // Connections nobody takes, until the queue takes no more.
    for (int tries = 0; tries < 64; ++tries) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return false;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno == EAGAIN;
    }
    return false;
  };
  const auto serve = [&listening, how] {
    if (how == StandIn::kQueueFull) return;
    // Until a start connects.
    pollfd queued{listening, POLLIN, 0};
    if (::poll(&queued, 1, -1) != 1) return;
    if (how == StandIn::kQuitsWithRequestQueued) {
      // The request is in the queue by now (and if not, its sending fails).
      ::poll(nullptr, 0, 100);
      ::close(listening);
      return;
    }
    const int connection = ::accept(listening, nullptr, nullptr);
    char byte = 0;
    while (::read(connection, &byte, 1) == 1 && byte != '\n') {
    }
    if (how == StandIn::kClosesWithoutAnswer) ::close(connection);
  };
  return StartChild(setUp, serve);
}

// A later start, made on a thread of its own while this thread's event loop
// runs, so that a running program here can answer it: how it ended, and
// whether it listens. Only for a start that is to find that program: one
// that listened would do so on a thread without an event loop.
struct LaterStart {
  SingleInstance::Start start;
  bool listening;
};
std::optional<LaterStart> StartBeside(const QString& name, const QString& activationToken = {},
                                      SingleInstance::Timing timing = {}) {
  std::future<LaterStart> later = std::async(std::launch::async, [name, activationToken, timing] {
    SingleInstance instance(name, timing);
    const SingleInstance::Start start = instance.start(activationToken);
    return LaterStart{start, instance.isListening()};
  });
  // Longer than a start's every wait together.
  const QDeadlineTimer deadline(std::chrono::seconds(60));
  while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (deadline.hasExpired()) return std::nullopt;
    QTest::qWait(5);
  }
  return later.get();
}

bool IsForwarded(const std::optional<LaterStart>& later) {
  return later && later->start == SingleInstance::Start::kForwarded && !later->listening;
}

// A later start's end of a connection, made by hand.
class Sender {
 public:
  explicit Sender(const QString& path) {
    const std::optional<sockaddr_un> address = UnixAddress(path);
    if (!address) return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) hangUp();
  }
  ~Sender() { hangUp(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool isConnected() const { return fd_ >= 0; }
  // As much of bytes as the socket takes without waiting.
  bool write(const QByteArray& bytes) {
    return ::send(fd_, bytes.constData(), static_cast<std::size_t>(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
  }
  void hangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether the running program has closed its end: reading says so, with
  // the end of the stream or a reset. What it sent before is received().
  bool closedByPeer() {
    for (;;) {
      char buffer[64];
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count <= 0) return count == 0 || (errno != EAGAIN && errno != EINTR);
      received_.append(buffer, count);
    }
  }
  const QByteArray& received() const { return received_; }

 private:
  int fd_ = -1;
  QByteArray received_;
};

}  // namespace

class TestSingleInstance : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir runtime_;
  QTemporaryDir dirs_;
  int nextDirectory_ = 0;

  // A later start, with timing, finds program and asks it for its window.
  static void FoundByALaterStart(SingleInstance& program, SingleInstance::Timing timing = {}) {
    QSignalSpy raised(&program, &SingleInstance::raiseRequested);
    QVERIFY(IsForwarded(StartBeside(program.serverName(), {}, timing)));
    QCOMPARE(raised.count(), 1);
  }

  // program starts, runs and listens, and a later start (with timing) finds it.
  static void RunsAndIsFound(SingleInstance& program, SingleInstance::Timing timing = {}) {
    QCOMPARE(program.start(), SingleInstance::Start::kRunHere);
    QVERIFY(program.isListening());
    FoundByALaterStart(program, timing);
  }

  // A start under name runs and listens, and a later one finds it; both
  // with timing.
  static void FirstRunsAndIsFound(const QString& name, SingleInstance::Timing timing = {}) {
    SingleInstance first(name, timing);
    RunsAndIsFound(first, timing);
  }

  // A fresh settings directory, so that every test has a name of its own.
  QString freshDirectory() {
    const QString path = dirs_.filePath(QString::number(++nextDirectory_));
    if (!QDir().mkpath(path)) return {};
    return path;
  }

 private slots:
  void initTestCase() {
    QVERIFY(runtime_.isValid());
    QVERIFY(dirs_.isValid());
    QVERIFY(QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
  }

  // The second start finds the first, hands it the request with the
  // launcher's token, and is told to end; the first is asked for its window.
  void secondStartBringsTheFirstForward_data() {
    QTest::addColumn<QString>("launcherToken");
    QTest::addColumn<QString>("received");
    QTest::newRow("no token") << "" << "";
    QTest::newRow("activation token") << "kwin-7d3c_TIME12345" << "kwin-7d3c_TIME12345";
    QTest::newRow("token with a blank is left out") << "two words" << "";
    QTest::newRow("token of 256 characters") << QString(256, QLatin1Char('t')) << QString(256, QLatin1Char('t'));
    QTest::newRow("token of 257 characters is left out") << QString(257, QLatin1Char('t')) << "";
  }
  void secondStartBringsTheFirstForward() {
    QFETCH(QString, launcherToken);
    QFETCH(QString, received);
    const QString name = SingleInstance::ServerName(freshDirectory());
    SingleInstance first(name);
    QCOMPARE(first.start(), SingleInstance::Start::kRunHere);
    QVERIFY(first.isListening());
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);

    // The request is taken, and answered, before the later start ends.
    QVERIFY(IsForwarded(StartBeside(name, launcherToken)));
    QCOMPARE(raised.count(), 1);
    QCOMPARE(raised.at(0).at(0).toString(), received);

    // And so on for every later start.
    QVERIFY(IsForwarded(StartBeside(name)));
    QCOMPARE(raised.count(), 2);
  }

  // A program that ended without removing its socket file (killed, or
  // crashed) does not keep the next one from starting and being found.
  void leftoverSocketFileDoesNotBlock_data() {
    QTest::addColumn<std::function<bool(const QString&)>>("leave");
    QTest::newRow("socket bound, never listened") << std::function<bool(const QString&)>(
        [](const QString& path) { return LeaveSocketFile(path, false); });
    QTest::newRow("socket listened, closed") << std::function<bool(const QString&)>(
        [](const QString& path) { return LeaveSocketFile(path, true); });
    QTest::newRow("listening program killed") << std::function<bool(const QString&)>(KillListeningProgram);
    QTest::newRow("plain file") << std::function<bool(const QString&)>([](const QString& path) {
      QFile file(path);
      return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
    });
  }
  void leftoverSocketFileDoesNotBlock() {
    QFETCH(std::function<bool(const QString&)>, leave);
    // In the private runtime directory the name is the socket file's path.
    const QString name = SingleInstance::ServerName(freshDirectory());
    QVERIFY(leave(name));
    QVERIFY(QFileInfo::exists(name));

    FirstRunsAndIsFound(name);
  }

  // The lock around the look and the listen never keeps a start from
  // running: a lock file left behind is taken over (and removed when the
  // start is done with it), one held by a stuck start is waited for only
  // so long, and a link in its place is not followed.
  void lockFileInTheWay_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("left by a killed start") << "file";
    QTest::newRow("held by a stuck start") << "held";
    QTest::newRow("link to another file") << "link";
  }
  void lockFileInTheWay() {
    QFETCH(QString, what);
    const QString name = SingleInstance::ServerName(freshDirectory());
    const QString lockPath = name + QStringLiteral(".lock");
    const QString target = dirs_.filePath(QStringLiteral("target-%1").arg(++nextDirectory_));
    pid_t holder = -1;
    auto release = qScopeGuard([&holder] {
      if (holder > 0) KillChild(holder);
    });
    if (what == QLatin1String("file")) {
      QFile file(lockPath);
      QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (what == QLatin1String("held")) {
      holder = HoldLockFile(lockPath);
      QVERIFY(holder > 0);
    } else {
      QVERIFY(QFile::link(target, lockPath));
    }

    // A stuck start holds the lock no longer than a start's every wait:
    // short ones here, with time enough left for a program that answers.
    FirstRunsAndIsFound(name,
                        SingleInstance::Timing{.answerWait = 1s, .contactWait = 100ms, .quittingLockWait = 100ms});
    if (QTest::currentTestFailed()) return;

    if (what == QLatin1String("file")) QVERIFY(!QFileInfo::exists(lockPath));
    if (what == QLatin1String("link")) {
      QVERIFY(QFileInfo(lockPath).isSymLink());
      QVERIFY(!QFileInfo::exists(target));
    }
  }

  // Starts in different directories, or as the same directory under another
  // spelling, are told apart by the canonical path.
  void directoriesGiveNames_data() {
    QTest::addColumn<QString>("other");  // relative to the first directory
    QTest::addColumn<bool>("sameName");
    QTest::newRow("the same directory") << "." << true;
    QTest::newRow("with a trailing slash") << "./" << true;
    QTest::newRow("through ..") << "sub/.." << true;
    QTest::newRow("through a symbolic link") << "../link" << true;
    QTest::newRow("a directory inside") << "sub" << false;
    QTest::newRow("a neighbour") << "../neighbour" << false;
  }
  void directoriesGiveNames() {
    QFETCH(QString, other);
    QFETCH(bool, sameName);
    const QString base = freshDirectory();
    const QString directory = base + QStringLiteral("/dir");
    QVERIFY(QDir().mkpath(directory + QStringLiteral("/sub")));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/neighbour")));
    QVERIFY(QFile::link(directory, base + QStringLiteral("/link")));
    const QString otherDirectory = directory + QLatin1Char('/') + other;

    const QString name = SingleInstance::ServerName(directory);
    QCOMPARE(SingleInstance::ServerName(otherDirectory) == name, sameName);

    SingleInstance first(name);
    QCOMPARE(first.start(), SingleInstance::Start::kRunHere);
    if (sameName) {
      QVERIFY(IsForwarded(StartBeside(SingleInstance::ServerName(otherDirectory))));
    } else {
      SingleInstance second(SingleInstance::ServerName(otherDirectory));
      QCOMPARE(second.start(), SingleInstance::Start::kRunHere);
      QVERIFY(second.isListening());
    }
  }

  // The socket goes into $XDG_RUNTIME_DIR only when that is the user's own
  // directory, closed to others; otherwise the name is a plain one, whose
  // socket goes into a directory of the user's own in the temporary
  // directory.
  void nameLivesInAPrivateRuntimeDirectory_data() {
    QTest::addColumn<QString>("runtime");  // starting with "/": inside a fresh directory
    QTest::addColumn<bool>("create");
    QTest::addColumn<QFile::Permissions>("permissions");
    QTest::addColumn<bool>("inRuntime");
    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFile::Permissions shared = owner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QTest::newRow("mode 0700") << "/run" << true << owner << true;
    QTest::newRow("mode 0755") << "/run" << true << shared << false;
    QTest::newRow("mode 0711") << "/run" << true << (owner | QFile::ExeGroup | QFile::ExeOther) << false;
    QTest::newRow("unset") << "" << false << owner << false;
    QTest::newRow("relative") << "relative/run" << false << owner << false;
    QTest::newRow("missing") << "/missing" << false << owner << false;
    // sockaddr_un holds 107 bytes of path.
    QTest::newRow("too long for a socket path") << "/" + QString(100, QLatin1Char('d')) << true << owner << false;
  }
  void nameLivesInAPrivateRuntimeDirectory() {
    QFETCH(QString, runtime);
    QFETCH(bool, create);
    QFETCH(QFile::Permissions, permissions);
    QFETCH(bool, inRuntime);
    if (runtime.startsWith(QLatin1Char('/'))) runtime.prepend(freshDirectory());
    if (create) {
      QVERIFY(QDir().mkpath(runtime));
      QVERIFY(QFile::setPermissions(runtime, permissions));
    }
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString name = SingleInstance::ServerName(freshDirectory());
    qputenv("XDG_RUNTIME_DIR", saved);

    const QRegularExpression plainName(
        QRegularExpression::anchoredPattern(QStringLiteral("tollimar-%1-[0-9a-f]{16}").arg(::getuid())));
    if (inRuntime) {
      QCOMPARE(QFileInfo(name).path(), runtime);
      QVERIFY2(plainName.match(QFileInfo(name).fileName()).hasMatch(), qPrintable(name));
    } else {
      QVERIFY2(plainName.match(name).hasMatch(), qPrintable(name));
    }
  }

  // With a plain name the socket goes into "tollimar-<uid>" in the temporary
  // directory, made for the user alone when it is missing. One that is there
  // already and that someone else may have made, or may enter, is not used:
  // the program runs, unannounced, and so does every later start.
  void plainNameMeetsInAPrivateTemporaryDirectory_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("used");
    QTest::newRow("missing") << "missing" << true;
    QTest::newRow("mode 0700") << "0700" << true;
    QTest::newRow("mode 0755") << "0755" << false;
    QTest::newRow("mode 0770") << "0770" << false;
    QTest::newRow("another user's") << "other owner" << false;
    QTest::newRow("symbolic link to a directory of mode 0700") << "link" << false;
    QTest::newRow("plain file") << "file" << false;
  }
  void plainNameMeetsInAPrivateTemporaryDirectory() {
    QFETCH(QString, state);
    QFETCH(bool, used);
    const QString temporary = freshDirectory();
    const QString directory = temporary + QStringLiteral("/tollimar-%1").arg(::getuid());
    const QByteArray path = QFile::encodeName(directory);
    if (state == QLatin1String("0700") || state == QLatin1String("other owner")) {
      QVERIFY(::mkdir(path.constData(), 0700) == 0);
    } else if (state == QLatin1String("0755") || state == QLatin1String("0770")) {
      QVERIFY(::mkdir(path.constData(), 0700) == 0);
      QVERIFY(::chmod(path.constData(), state == QLatin1String("0755") ? 0755 : 0770) == 0);
    } else if (state == QLatin1String("link")) {
      const QByteArray target = QFile::encodeName(temporary + QStringLiteral("/target"));
      QVERIFY(::mkdir(target.constData(), 0700) == 0);
      QVERIFY(::symlink(target.constData(), path.constData()) == 0);
    } else if (state == QLatin1String("file")) {
      QFile file(directory);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (state == QLatin1String("other owner")) {
      if (::getuid() != 0) QSKIP("only root can give a directory to another user");
      QVERIFY(::chown(path.constData(), 65534, 65534) == 0);
    }

    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTemporary = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
      qputenv("XDG_RUNTIME_DIR", savedRuntime);
      if (savedTemporary.isNull()) qunsetenv("TMPDIR");
      else qputenv("TMPDIR", savedTemporary);
    });
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(temporary));
    const QString name = SingleInstance::ServerName(freshDirectory());
    QVERIFY2(!name.contains(QLatin1Char('/')), qPrintable(name));

    SingleInstance first(name);
    QCOMPARE(first.start(), SingleInstance::Start::kRunHere);
    QCOMPARE(first.isListening(), used);
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);
    if (!used) {
      SingleInstance second(name);
      QCOMPARE(second.start(), SingleInstance::Start::kRunHere);
      QVERIFY(!second.isListening());
      return;
    }
    QVERIFY(IsForwarded(StartBeside(name)));
    QCOMPARE(raised.count(), 1);
    struct stat status {};
    QVERIFY(::lstat(path.constData(), &status) == 0);
    QVERIFY(S_ISDIR(status.st_mode));
    QCOMPARE(status.st_mode & 07777, 0700u);
    QVERIFY(QFileInfo::exists(directory + QLatin1Char('/') + name));
  }

  // The running program reads one line per connection: the request, which it
  // answers with one byte, or nothing. Whatever else comes is dropped with
  // the connection, unanswered. A start gone before the answer runs itself,
  // so its request is not taken either.
  void onlyTheRequestIsHeard_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("hangUp");  // the sender closes after writing
    QTest::addColumn<bool>("raised");
    QTest::addColumn<QString>("token");
    QTest::newRow("request") << QByteArray("raise\n") << false << true << "";
    QTest::newRow("request with token") << QByteArray("raise abc_TIME1\n") << false << true << "abc_TIME1";
    QTest::newRow("request, sender gone") << QByteArray("raise\n") << true << false << "";
    QTest::newRow("a second line is not read") << QByteArray("raise\nraise\n") << false << true << "";
    QTest::newRow("other word") << QByteArray("hello\n") << false << false << "";
    QTest::newRow("capitals") << QByteArray("RAISE\n") << false << false << "";
    QTest::newRow("carriage return") << QByteArray("raise\r\n") << false << false << "";
    QTest::newRow("empty token") << QByteArray("raise \n") << false << false << "";
    QTest::newRow("two tokens") << QByteArray("raise a b\n") << false << false << "";
    QTest::newRow("control character in token") << QByteArray("raise a\x01\n") << false << false << "";
    QTest::newRow("no line feed, sender gone") << QByteArray("raise") << true << false << "";
    QTest::newRow("no line feed, sender waits") << QByteArray("raise") << false << false << "";
    QTest::newRow("longest request") << "raise " + QByteArray(256, 'x') + '\n' << false << true << QString(256, 'x');
    QTest::newRow("one byte longer") << "raise " + QByteArray(257, 'x') + '\n' << false << false << "";
    QTest::newRow("endless line") << QByteArray(100000, 'r') << false << false << "";
  }
  void onlyTheRequestIsHeard() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, hangUp);
    QFETCH(bool, raised);
    QFETCH(QString, token);
    SingleInstance first(SingleInstance::ServerName(freshDirectory()),
                         SingleInstance::Timing{.requestDeadline = 500ms});
    QCOMPARE(first.start(), SingleInstance::Start::kRunHere);
    QSignalSpy requests(&first, &SingleInstance::raiseRequested);
    // Right after the start the only socket it watches is the one it
    // listens on; every connection it takes gets one more.
    auto* listener = first.findChild<QSocketNotifier*>();
    QVERIFY(listener != nullptr);
    QSignalSpy accepted(listener, &QSocketNotifier::activated);
    const auto connections = [&first] { return first.findChildren<QSocketNotifier*>().size() - 1; };

    Sender sender(first.serverName());
    QVERIFY(sender.isConnected());
    QVERIFY(sender.write(bytes));
    if (hangUp) sender.hangUp();
    // The running program is done with the connection when it has let go of
    // it: at once after a line or too many bytes, when the sender hangs up,
    // and at its deadline when the sender goes quiet.
    QVERIFY(accepted.count() >= 1 || accepted.wait());
    TRY_VERIFY_WITHIN(connections() == 0, 15000);
    QCOMPARE(first.findChild<QSocketNotifier*>(), listener);
    if (!hangUp) {
      TRY_VERIFY(sender.closedByPeer());
      QCOMPARE(sender.received(), raised ? QByteArray("+") : QByteArray());
    }
    QCOMPARE(requests.count(), raised ? 1 : 0);
    if (raised) QCOMPARE(requests.at(0).at(0).toString(), token);
  }

  // A start whose request the running program does not take runs itself and
  // is the one found from then on: the program closed the connection
  // unanswered, quit with the request still queued, or is stuck past the
  // wait.
  void startWithoutAnAnswerRunsItself_data() {
    QTest::addColumn<StandIn>("standIn");
    QTest::newRow("closes without answering") << StandIn::kClosesWithoutAnswer;
    QTest::newRow("quits with the request queued") << StandIn::kQuitsWithRequestQueued;
    QTest::newRow("never answers") << StandIn::kNeverAnswers;
  }
  void startWithoutAnAnswerRunsItself() {
    QFETCH(StandIn, standIn);
    const QString name = SingleInstance::ServerName(freshDirectory());
    const pid_t running = StartStandIn(name, standIn);
    QVERIFY(running > 0);
    const auto end = qScopeGuard([running] { KillChild(running); });

    SingleInstance second(name, SingleInstance::Timing{.answerWait = 300ms});
    RunsAndIsFound(second);
  }

  // A running program whose queue of connections stays full is there but
  // cannot be asked: a start waits for it only so long, runs unannounced,
  // and leaves that program's socket where it is.
  void busyProgramKeepsItsName() {
    const QString name = SingleInstance::ServerName(freshDirectory());
    const pid_t running = StartStandIn(name, StandIn::kQueueFull);
    QVERIFY(running > 0);
    const auto end = qScopeGuard([running] { KillChild(running); });
    const QByteArray path = QFile::encodeName(name);
    struct stat before {};
    QVERIFY(::lstat(path.constData(), &before) == 0);

    SingleInstance second(name, SingleInstance::Timing{.answerWait = 300ms, .contactWait = 100ms});
    QCOMPARE(second.start(), SingleInstance::Start::kRunHere);
    QVERIFY(!second.isListening());
    struct stat after {};
    QVERIFY(::lstat(path.constData(), &after) == 0);
    QCOMPARE(after.st_ino, before.st_ino);
  }

  // A program that has begun quitting takes no request: one still queued,
  // one on a connection taken but not yet read, and one that comes after are
  // each closed or refused unanswered, so that their starts run themselves.
  // Its socket file goes under the lock; while a start holds the lock (it
  // may be waiting for this very program's answer) the file stays, for a
  // later start to replace. Either way the quitting program's end leaves
  // the next program's socket in place.
  void quittingProgramTakesNoRequest_data() {
    QTest::addColumn<QString>("request");  // where a request is when quitting begins
    QTest::addColumn<bool>("lockHeld");
    QTest::newRow("queued") << "queued" << false;
    QTest::newRow("taken, not yet read") << "taken" << false;
    QTest::newRow("after") << "after" << false;
    QTest::newRow("queued, lock held by a start") << "queued" << true;
  }
  void quittingProgramTakesNoRequest() {
    QFETCH(QString, request);
    QFETCH(bool, lockHeld);
    const QString name = SingleInstance::ServerName(freshDirectory());
    pid_t holder = -1;
    const auto release = qScopeGuard([&holder] {
      if (holder > 0) KillChild(holder);
    });
    // Taken before the program has a socket, which the child would share.
    if (lockHeld) {
      holder = HoldLockFile(name + QStringLiteral(".lock"));
      QVERIFY(holder > 0);
    }
    auto first = std::make_unique<SingleInstance>(
        name, SingleInstance::Timing{.answerWait = 300ms, .contactWait = 100ms, .quittingLockWait = 100ms});
    QCOMPARE(first->start(), SingleInstance::Start::kRunHere);
    QSignalSpy requests(first.get(), &SingleInstance::raiseRequested);

    std::optional<Sender> sender;
    if (request != QLatin1String("after")) {
      sender.emplace(name);
      QVERIFY(sender->isConnected());
      // Taken: the program watches the connection (beside its listener).
      if (request == QLatin1String("taken")) TRY_COMPARE(first->findChildren<QSocketNotifier*>().size(), 2);
      QVERIFY(sender->write("raise\n"));
    }
    first->stopListening();
    QVERIFY(!first->isListening());
    if (sender) {
      TRY_VERIFY(sender->closedByPeer());
      QCOMPARE(sender->received(), QByteArray());
    } else {
      QVERIFY(!Sender(name).isConnected());
    }
    QCOMPARE(requests.count(), 0);
    QCOMPARE(QFileInfo::exists(name), lockHeld);
    if (holder > 0) KillChild(std::exchange(holder, -1));

    SingleInstance next(name);
    QCOMPARE(next.start(), SingleInstance::Start::kRunHere);
    QVERIFY(next.isListening());
    first.reset();
    FoundByALaterStart(next);
  }

  // A running program stuck past a start's wait loses the name to that
  // start; its own end later removes only the socket file it made, so that
  // a third start finds the second rather than nobody.
  void endingProgramLeavesTheNextSocket() {
    const QString name = SingleInstance::ServerName(freshDirectory());
    auto first = std::make_unique<SingleInstance>(name);
    QCOMPARE(first->start(), SingleInstance::Start::kRunHere);
    // This thread's event loop does not run while the second start waits:
    // to it the first is stuck.
    SingleInstance second(name, SingleInstance::Timing{.answerWait = 300ms});
    QCOMPARE(second.start(), SingleInstance::Start::kRunHere);
    QVERIFY(second.isListening());

    first.reset();
    QVERIFY(QFileInfo::exists(name));
    FoundByALaterStart(second);
  }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "single_instance_test.moc"
