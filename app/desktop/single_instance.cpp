#include "app/desktop/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "posix/clock.h"
#include "posix/lock_file.h"
#include "posix/same_file.h"

namespace {

using tollimar::Clock;
using tollimar::UniqueFd;

// Activation tokens are short opaque strings (a UUID, a host name with a
// time stamp); anything longer is not one.
constexpr qsizetype kMaxTokenLength = 256;
constexpr qsizetype kMaxRequestLength = 5 + 1 + kMaxTokenLength + 1;  // "raise", space, token, line feed
// The running program's answer: it took the request.
constexpr char kAnswer = '+';

bool IsToken(const QByteArray& token) {
  return !token.isEmpty() && token.size() <= kMaxTokenLength &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// "raise", then a space and the activation token, then a line feed. A token
// that could not be one is left out: the window still comes forward, the
// compositor may only not give it the focus.
QByteArray Request(const QString& activationToken) {
  const QByteArray token = activationToken.toUtf8();
  return IsToken(token) ? "raise " + token + '\n' : QByteArray("raise\n");
}

// The token of a request line (empty when it carried none); nothing for any
// other line.
std::optional<QString> ParseRequest(const QByteArray& line) {
  if (line == "raise\n") return QString();
  if (!line.startsWith("raise ") || !line.endsWith('\n')) return std::nullopt;
  const QByteArray token = line.mid(6).chopped(1);
  if (!IsToken(token)) return std::nullopt;
  return QString::fromLatin1(token);
}

// A directory of this user's that nobody else may enter.
bool IsPrivateDirectory(const QByteArray& path, bool followLink) {
  struct stat status {};
  const int looked = followLink ? ::stat(path.constData(), &status) : ::lstat(path.constData(), &status);
  return looked == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 07777) == 0700;
}

// The address of a socket file; nothing when the path does not fit.
std::optional<sockaddr_un> SocketAddress(const QByteArray& path) {
  sockaddr_un address{};
  if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  return address;
}

// The socket file's path: the name itself when it is one, otherwise the name
// in "tollimar-<uid>" in the temporary directory, made for this user alone.
// One that is there already must be a directory itself (not a link to one),
// this user's, mode 0700: anything else may have been put there by someone
// else, and is not used.
std::optional<QByteArray> SocketPath(const QString& serverName) {
  if (serverName.startsWith(QLatin1Char('/'))) return QFile::encodeName(serverName);
  const QByteArray directory = QFile::encodeName(QDir::tempPath()) + "/tollimar-" + QByteArray::number(::getuid());
  ::mkdir(directory.constData(), 0700);
  if (!IsPrivateDirectory(directory, false)) return std::nullopt;
  return directory + '/' + QFile::encodeName(serverName);
}

// The lock file beside a socket: the look for a running program and the
// listen happen under it (see start()).
std::string LockPath(const QByteArray& socketPath) { return socketPath.toStdString() + ".lock"; }

void SetTimeout(int socket, int option, std::chrono::milliseconds wait) {
  const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  const timeval limit{static_cast<time_t>(micro / 1'000'000), static_cast<suseconds_t>(micro % 1'000'000)};
  ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit);
}

enum class Contact {
  kTaken,   // the running program answered: it brings its window forward
  kNobody,  // no program there, or one that left the request unanswered
  kBusy,    // someone holds the name who cannot be asked
};

// Whether the other end of a local connection is this user, as the kernel
// knows it: the socket's directory is private, but a socket named by an
// absolute path may be anywhere.
bool IsThisUser(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
}

// Connecting (a running program whose queue of connections is full keeps a
// connect waiting) and sending each take at most contactWait, the answer at
// most answerWait. A connection closed or reset without the answer (the
// program was quitting, or ended) is no answer.
Contact ContactRunning(const sockaddr_un& address, const QByteArray& request, const SingleInstance::Timing& timing) {
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Contact::kBusy;
  SetTimeout(socket.get(), SO_SNDTIMEO, timing.contactWait);
  SetTimeout(socket.get(), SO_RCVTIMEO, timing.answerWait);
  int connected = 0;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  // No file, or the file of a program that is gone; anything else (a full
  // queue past the wait) is a program there but busy.
  if (connected != 0) return errno == ENOENT || errno == ECONNREFUSED ? Contact::kNobody : Contact::kBusy;
  if (!IsThisUser(socket.get())) return Contact::kBusy;
  if (::send(socket.get(), request.constData(), static_cast<std::size_t>(request.size()), MSG_NOSIGNAL) !=
      request.size()) {
    return Contact::kNobody;
  }
  char answer = 0;
  ssize_t count = 0;
  do {
    count = ::recv(socket.get(), &answer, 1, 0);
  } while (count < 0 && errno == EINTR);
  return count == 1 && answer == kAnswer ? Contact::kTaken : Contact::kNobody;
}

// A connection from a later start, closed with this object, and what has
// come in on it so far.
struct Connection : QSocketNotifier {
  Connection(int socket, QObject* parent) : QSocketNotifier(socket, QSocketNotifier::Read, parent) {}
  ~Connection() override {
    setEnabled(false);
    ::close(descriptor());
  }

  int descriptor() const { return static_cast<int>(socket()); }
  // Nothing more is read; the connection closes when the event loop is back.
  void drop() {
    setEnabled(false);
    deleteLater();
  }

  QByteArray line;
};

}  // namespace

QString SingleInstance::ServerName(const QString& directory) {
  QString canonical = QFileInfo(directory).canonicalFilePath();
  if (canonical.isEmpty()) canonical = QDir::cleanPath(QDir(directory).absolutePath());
  const QByteArray digest =
      QCryptographicHash::hash(QFile::encodeName(canonical), QCryptographicHash::Sha256).toHex().left(16);
  const QString name = QStringLiteral("tollimar-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
  // $XDG_RUNTIME_DIR only when it is this user's alone, as the XDG base
  // directory rules ask.
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/') && IsPrivateDirectory(runtime, true)) {
    const QString path = QFile::decodeName(runtime) + QLatin1Char('/') + name;
    if (SocketAddress(QFile::encodeName(path))) return path;
  }
  return name;
}

SingleInstance::SingleInstance(QString serverName, QObject* parent)
    : SingleInstance(std::move(serverName), Timing{}, parent) {}

SingleInstance::SingleInstance(QString serverName, Timing timing, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName)), timing_(timing) {}

SingleInstance::~SingleInstance() { stopListening(); }

void SingleInstance::stopListening() {
  if (listener_ == nullptr) return;
  // Under the lock no start is between its look and its listen, so the file
  // checked to be ours is the one removed; a file a later start put there
  // stays. The file goes before the socket closes: a start that comes in
  // between finds no file rather than a dead socket. A start holding the
  // lock may be waiting for an answer from here, which a quitting program
  // never gives: the lock is waited for only briefly, and without it the
  // file stays (a later start replaces it, as it does any that nobody
  // listens on) while the socket closes all the same.
  const tollimar::LockFile lock(LockPath(socketPath_), Clock::now() + timing_.quittingLockWait);
  struct stat named {};
  if (lock.held() && ::lstat(socketPath_.constData(), &named) == 0 && tollimar::SameFile(named, socketFile_)) {
    ::unlink(socketPath_.constData());
  }
  // The connections not answered yet go with the listener, unanswered.
  delete listener_;
  listener_ = nullptr;
  listenSocket_.close();
}

SingleInstance::Start SingleInstance::start(const QString& activationToken) {
  // Nowhere safe to meet (a temporary directory taken by someone else, a
  // path too long for a socket): run, unannounced.
  const std::optional<QByteArray> path = SocketPath(serverName_);
  const std::optional<sockaddr_un> address = path ? SocketAddress(*path) : std::nullopt;
  if (!address) return Start::kRunHere;

  // Two starts at the same moment must not both find nobody and both listen:
  // the contact and the listen happen under a lock. Another start may hold it
  // while it connects, sends and waits for its answer. A lock that cannot be
  // had within that (a file in the way that is not ours) is done without.
  const tollimar::LockFile lock(LockPath(*path), Clock::now() + timing_.answerWait + 2 * timing_.contactWait);
  const Contact found = ContactRunning(*address, Request(activationToken), timing_);
  if (found == Contact::kTaken) return Start::kForwarded;
  // A busy name is not ours to replace: run, unannounced.
  if (found == Contact::kBusy) return Start::kRunHere;

  // Nobody there, or nobody who answered: this start runs, and is the one
  // found from now on. What is left under the name is the file of a program
  // that ended without removing it (killed, or crashed), or of one that did
  // not answer.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return Start::kRunHere;
  ::unlink(path->constData());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return Start::kRunHere;
  if (::lstat(path->constData(), &socketFile_) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
    ::unlink(path->constData());
    return Start::kRunHere;
  }
  listenSocket_ = std::move(socket);
  socketPath_ = *path;
  listener_ = new QSocketNotifier(listenSocket_.get(), QSocketNotifier::Read, this);
  connect(listener_, &QSocketNotifier::activated, this, &SingleInstance::acceptConnection);
  return Start::kRunHere;
}

void SingleInstance::acceptConnection() {
  const int socket = ::accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (socket < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The waiting connection stays queued: try again in a while rather
      // than at once and forever.
      listener_->setEnabled(false);
      QTimer::singleShot(std::chrono::seconds(1), listener_, [listener = listener_] { listener->setEnabled(true); });
    }
    return;
  }
  if (!IsThisUser(socket)) {
    ::close(socket);
    return;
  }
  // A child of the listener: quitting closes it unanswered, and its start
  // runs itself.
  auto* connection = new Connection(socket, listener_);
  QTimer::singleShot(timing_.requestDeadline, connection, [connection] { connection->drop(); });
  connect(connection, &QSocketNotifier::activated, this, [this, connection] {
    char buffer[kMaxRequestLength + 1];
    const qsizetype room = kMaxRequestLength + 1 - connection->line.size();
    const ssize_t count = ::read(connection->descriptor(), buffer, static_cast<std::size_t>(room));
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count > 0) connection->line.append(buffer, count);
    const qsizetype end = connection->line.indexOf('\n');
    if (count > 0 && end < 0 && connection->line.size() <= kMaxRequestLength) return;  // more to come
    // A line, too many bytes, the sender gone or the connection broken. One
    // line per connection; whatever follows it is not read. A request is
    // taken once its start has the answer: a start that has gone (killed,
    // or done waiting) runs itself and must not find this window come
    // forward beside its own.
    const std::optional<QString> token = end < 0 ? std::nullopt : ParseRequest(connection->line.left(end + 1));
    const bool taken = token && ::send(connection->descriptor(), &kAnswer, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
    connection->drop();
    if (taken) emit raiseRequested(*token);
  });
}
