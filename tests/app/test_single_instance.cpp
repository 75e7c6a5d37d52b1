// One program per settings directory: two starts in one test process, each
// a SingleInstance under the same name, meet over a local socket in a
// private runtime directory of the test's own.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/single_instance.h"

namespace {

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
// whether it worked) and then waits to be killed: its pid once setUp has
// worked, else -1.
template <typename SetUp>
pid_t StartChild(SetUp setUp) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const char status = setUp() ? '1' : '0';
    if (::write(ready[1], &status, 1) != 1) ::_exit(1);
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
  // the end of the stream or a reset.
  bool closedByPeer() const {
    char byte = 0;
    const ssize_t count = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR);
  }

 private:
  int fd_ = -1;
};

}  // namespace

class TestSingleInstance : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir runtime_;
  QTemporaryDir dirs_;
  int nextDirectory_ = 0;

  // A start under name runs and listens, and a later one finds it.
  static void FirstRunsAndIsFound(const QString& name) {
    SingleInstance first(name);
    QCOMPARE(first.start(), SingleInstance::Start::kFirst);
    QVERIFY(first.isListening());
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);
    SingleInstance second(name);
    QCOMPARE(second.start(), SingleInstance::Start::kForwarded);
    QVERIFY(raised.wait());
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
    QCOMPARE(first.start(), SingleInstance::Start::kFirst);
    QVERIFY(first.isListening());
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);

    SingleInstance second(name);
    QCOMPARE(second.start(launcherToken), SingleInstance::Start::kForwarded);
    QVERIFY(!second.isListening());
    QVERIFY(raised.wait());
    QCOMPARE(raised.count(), 1);
    QCOMPARE(raised.at(0).at(0).toString(), received);

    // And so on for every later start.
    SingleInstance third(name);
    QCOMPARE(third.start(), SingleInstance::Start::kForwarded);
    QVERIFY(raised.wait());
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

    FirstRunsAndIsFound(name);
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
    QCOMPARE(first.start(), SingleInstance::Start::kFirst);
    SingleInstance second(SingleInstance::ServerName(otherDirectory));
    QCOMPARE(second.start(),
             sameName ? SingleInstance::Start::kForwarded : SingleInstance::Start::kFirst);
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
    QCOMPARE(first.start(), SingleInstance::Start::kFirst);
    QCOMPARE(first.isListening(), used);
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);
    SingleInstance second(name);
    QCOMPARE(second.start(), used ? SingleInstance::Start::kForwarded : SingleInstance::Start::kFirst);
    if (!used) return;
    QVERIFY(raised.wait());
    struct stat status {};
    QVERIFY(::lstat(path.constData(), &status) == 0);
    QVERIFY(S_ISDIR(status.st_mode));
    QCOMPARE(status.st_mode & 07777, 0700u);
    QVERIFY(QFileInfo::exists(directory + QLatin1Char('/') + name));
  }

  // The running program reads one line per connection: the request, or
  // nothing. Whatever else comes is dropped with the connection.
  void onlyTheRequestIsHeard_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("hangUp");  // the sender closes after writing
    QTest::addColumn<bool>("raised");
    QTest::addColumn<QString>("token");
    QTest::newRow("request") << QByteArray("raise\n") << false << true << "";
    QTest::newRow("request with token") << QByteArray("raise abc_TIME1\n") << false << true << "abc_TIME1";
    QTest::newRow("request, sender gone") << QByteArray("raise\n") << true << true << "";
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
    SingleInstance first(SingleInstance::ServerName(freshDirectory()));
    QCOMPARE(first.start(), SingleInstance::Start::kFirst);
    QSignalSpy requests(&first, &SingleInstance::raiseRequested);
    // Right after the start the only socket it watches is the one it
    // listens on; every connection it takes gets one more.
    auto* listener = first.findChild<QSocketNotifier*>();
    QVERIFY(listener != nullptr);
    QSignalSpy accepted(listener, &QSocketNotifier::activated);
    const auto connections = [&first, listener] { return first.findChildren<QSocketNotifier*>().size() - 1; };

    Sender sender(first.serverName());
    QVERIFY(sender.isConnected());
    QVERIFY(sender.write(bytes));
    if (hangUp) sender.hangUp();
    // The running program is done with the connection when it has let go of
    // it: at once after a line or too many bytes, when the sender hangs up,
    // and at its deadline when the sender goes quiet.
    QVERIFY(accepted.count() >= 1 || accepted.wait());
    QTRY_VERIFY_WITH_TIMEOUT(connections() == 0, 15000);
    QCOMPARE(first.findChild<QSocketNotifier*>(), listener);
    if (!hangUp) QTRY_VERIFY(sender.closedByPeer());
    QCOMPARE(requests.count(), raised ? 1 : 0);
    if (raised) QCOMPARE(requests.at(0).at(0).toString(), token);
  }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
