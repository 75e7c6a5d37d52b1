#include "app/desktop/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "posix/clock.h"
#include "posix/lock_file.h"
#include "posix/same_file.h"
#include "posix/socket_io.h"
#include "posix/unique_fd.h"

namespace {

using tollimar::Clock;
using namespace std::chrono_literals;

// The running program out of descriptors (or memory) leaves a connection
// queued for this long before it tries to take it again.
constexpr std::chrono::milliseconds kAcceptRetry = 1s;
// A running program whose queue of connections is full is asked again after
// at most this long.
constexpr std::chrono::milliseconds kRetryPause = 10ms;
// Activation tokens are short opaque strings (a UUID, a host name with a
// time stamp); anything longer is not one.
constexpr qsizetype kMaxTokenLength = 256;
const QByteArray kRaise = QByteArrayLiteral("raise");
constexpr qsizetype kMaxRequestLength = 5 + 1 + kMaxTokenLength + 1;  // "raise", space, token, line feed
// The running program's answer: it took the request.
constexpr char kTaken = '+';
// A Unix socket's path, its terminating zero included, fits sockaddr_un.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

bool IsTokenCharacter(char c) { return c > ' ' && c < '\x7f'; }

bool IsToken(const QByteArray& token) {
  return !token.isEmpty() && token.size() <= kMaxTokenLength && std::all_of(token.begin(), token.end(), IsTokenCharacter);
}

// A directory of this user's that nobody else may enter.
bool IsPrivateDirectory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 07777) == 0700;
}

bool HasPassed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// $XDG_RUNTIME_DIR, when it is a directory that belongs to this user and
// that nobody else may enter, as the XDG base directory rules ask.
// https://specifications.freedesktop.org/basedir-spec/latest/
std::optional<QString> PrivateRuntimeDirectory() {
  const QByteArray path = qgetenv("XDG_RUNTIME_DIR");
  if (path.isEmpty() || !path.startsWith('/')) return std::nullopt;
  struct stat status {};
  if (::stat(path.constData(), &status) != 0 || !IsPrivateDirectory(status)) return std::nullopt;
  return QFile::decodeName(path);
}

// Where sockets with a plain name live: "tollimar-<uid>" in the temporary
// directory, made for this user alone. One that is there already must be a
// directory itself (not a symbolic link to one), this user's, mode 0700:
// anything else may have been put there by someone else, and is not used.
std::optional<QByteArray> PrivateTemporaryDirectory() {
  const QByteArray path = QFile::encodeName(QDir::tempPath()) + "/tollimar-" + QByteArray::number(::getuid());
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat status {};
  if (::lstat(path.constData(), &status) != 0 || !IsPrivateDirectory(status)) return std::nullopt;
  return path;
}

// The address of a socket file; nothing when the path does not fit.
std::optional<sockaddr_un> SocketAddress(const QByteArray& path) {
  if (path.isEmpty() || static_cast<std::size_t>(path.size()) > kMaxSocketPath || path.contains('\0')) {
    return std::nullopt;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  return address;
}

// The socket file's path: the name itself when it is one, otherwise the name
// in the private temporary directory; nothing when there is no safe place.
std::optional<QByteArray> SocketPath(const QString& serverName) {
  QByteArray path;
  if (serverName.startsWith(QLatin1Char('/'))) {
    path = QFile::encodeName(serverName);
  } else {
    const std::optional<QByteArray> directory = PrivateTemporaryDirectory();
    if (!directory) return std::nullopt;
    path = *directory + '/' + QFile::encodeName(serverName);
  }
  if (!SocketAddress(path)) return std::nullopt;
  return path;
}

// The user at the other end of a local connection, as the kernel knows it.
std::optional<uid_t> PeerUser(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

bool IsThisUser(int socket) { return PeerUser(socket) == ::getuid(); }

// The lock file beside a socket: the look for a running program and the
// listen happen under it (see start()).
std::string LockPath(const QByteArray& socketPath) { return socketPath.toStdString() + ".lock"; }

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

using tollimar::UniqueFd;

// Whether the file at path is the one described by file.
bool IsFile(const QByteArray& path, const struct stat& file) {
  struct stat status {};
  return ::lstat(path.constData(), &status) == 0 && tollimar::SameFile(status, file);
}

// Waits for the running program's answer for at most wait: whether it took
// the request. A connection closed or reset without the answer (the program
// was quitting, or ended) is no answer.
bool AnswerArrives(int socket, std::chrono::milliseconds wait) {
  const tollimar::WaitLimits limits{wait, Clock::now() + wait};
  for (;;) {
    char answer = 0;
    const ssize_t count = ::recv(socket, &answer, 1, 0);
    if (count == 1) return answer == kTaken;
    if (count == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (tollimar::WaitForDescriptor(socket, POLLIN, limits) != tollimar::WaitEnd::kReady) return false;
  }
}

// Tells the start at the other end that its request was taken: whether it
// got there. A start that has gone (killed, or done waiting) runs itself and
// must not find this window come forward beside its own.
bool Answer(int socket) { return ::send(socket, &kTaken, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1; }

// A connection from a later start: the socket, closed with it, and what has
// come in on it so far.
class RequestConnection : public QSocketNotifier {
 public:
  RequestConnection(int socket, QObject* parent) : QSocketNotifier(socket, QSocketNotifier::Read, parent) {}
  ~RequestConnection() override { closeSocket(); }
  RequestConnection(const RequestConnection&) = delete;
  RequestConnection& operator=(const RequestConnection&) = delete;

  int descriptor() const { return static_cast<int>(socket()); }

  // Lets go of the connection: the sender sees it closed at once, the object
  // goes when the event loop is back.
  void drop() {
    if (closeSocket()) deleteLater();
  }

  QByteArray line;

 private:
  bool closeSocket() {
    if (closed_) return false;
    closed_ = true;
    setEnabled(false);
    ::close(descriptor());
    return true;
  }

  bool closed_ = false;
};

}  // namespace

QString SingleInstance::ServerName(const QString& directory) {
  QString canonical = QFileInfo(directory).canonicalFilePath();
  if (canonical.isEmpty()) canonical = QDir::cleanPath(QDir(directory).absolutePath());
  const QByteArray digest =
      QCryptographicHash::hash(QFile::encodeName(canonical), QCryptographicHash::Sha256).toHex().left(16);
  const QString name = QStringLiteral("tollimar-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
  if (const std::optional<QString> runtime = PrivateRuntimeDirectory()) {
    const QString path = *runtime + QLatin1Char('/') + name;
    if (static_cast<std::size_t>(QFile::encodeName(path).size()) <= kMaxSocketPath) return path;
  }
  return name;
}

QByteArray SingleInstance::Request(const QString& activationToken) {
  const QByteArray token = activationToken.toUtf8();
  // A token that could not be one is left out: the window still comes
  // forward, the compositor may only not give it the focus.
  if (!IsToken(token)) return kRaise + '\n';
  return kRaise + ' ' + token + '\n';
}

std::optional<QString> SingleInstance::ParseRequest(const QByteArray& line) {
  if (!line.endsWith('\n') || line.size() > kMaxRequestLength) return std::nullopt;
  const QByteArray text = line.chopped(1);
  if (text == kRaise) return QString();
  if (!text.startsWith(kRaise + ' ')) return std::nullopt;
  const QByteArray token = text.mid(kRaise.size() + 1);
  if (!IsToken(token)) return std::nullopt;
  return QString::fromLatin1(token);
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
  if (lock.held() && IsFile(socketPath_, socketFile_)) ::unlink(socketPath_.constData());
  // The connections not answered yet go with the listener, unanswered.
  delete listener_;
  listener_ = nullptr;
  listenSocket_.close();
}

SingleInstance::Start SingleInstance::start(const QString& activationToken) {
  // Nowhere safe to meet (a temporary directory taken by someone else, a
  // path too long for a socket): run, unannounced.
  const std::optional<QByteArray> path = SocketPath(serverName_);
  if (!path) return Start::kFirst;

  // Two starts at the same moment must not both find nobody and both listen:
  // the look and the listen happen under a lock. Another start may hold it
  // while it connects, sends and waits for its answer. A lock that cannot be
  // had within that (a file in the way that is not ours) is done without.
  const tollimar::LockFile lock(LockPath(*path), Clock::now() + timing_.answerWait + 2 * timing_.contactWait);
  const bool locked = lock.held();

  switch (contactRunning(*path, activationToken)) {
    case Contact::kTaken:
      return Start::kForwarded;
    case Contact::kBusy:
      // Someone holds the name who cannot be asked (its queue stays full, or
      // it is not this user): its socket is not ours to replace. Run,
      // unannounced.
      return Start::kFirst;
    case Contact::kNobody:
    case Contact::kNoAnswer:
      // Nobody there, or a program that did not take the request (it was
      // quitting, it ended, or it is stuck past the wait): this start runs,
      // and is the one found from now on.
      break;
  }
  if (listen(*path)) return Start::kFirst;
  // Without the lock another start may have taken the name in between.
  if (!locked && contactRunning(*path, activationToken) == Contact::kTaken) return Start::kForwarded;
  return Start::kFirst;
}

SingleInstance::Contact SingleInstance::contactRunning(const QByteArray& socketPath, const QString& activationToken) {
  const std::optional<sockaddr_un> address = SocketAddress(socketPath);
  const UniqueFd socket(NewSocket());
  if (!address || socket.get() < 0) return Contact::kBusy;

  const tollimar::WaitLimits connecting{timing_.contactWait, Clock::now() + timing_.contactWait};
  for (;;) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
    const int error = errno;
    // No file, or the file of a program that is gone.
    if (error == ENOENT || error == ECONNREFUSED) return Contact::kNobody;
    if (error == EAGAIN) {
      // Its queue of connections is full: the program is there but busy.
      if (HasPassed(connecting.deadline)) return Contact::kBusy;
      tollimar::PauseBefore(connecting.deadline, kRetryPause);
      continue;
    }
    if (error != EINPROGRESS && error != EINTR) return Contact::kBusy;
    if (tollimar::WaitForDescriptor(socket.get(), POLLOUT, connecting) != tollimar::WaitEnd::kReady) {
      return Contact::kBusy;
    }
    int result = 0;
    socklen_t size = sizeof result;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &result, &size) != 0) return Contact::kBusy;
    if (result == 0) break;
    if (result == ENOENT || result == ECONNREFUSED) return Contact::kNobody;
    return Contact::kBusy;
  }
  if (!IsThisUser(socket.get())) return Contact::kBusy;

  const QByteArray request = Request(activationToken);
  const std::string_view bytes(request.constData(), static_cast<std::size_t>(request.size()));
  // A send that fails met a program that closed the connection: quitting,
  // or gone.
  const tollimar::WaitLimits sending{timing_.contactWait, Clock::now() + timing_.contactWait};
  if (!tollimar::SendAll(socket.get(), bytes, sending).sent()) return Contact::kNoAnswer;
  return AnswerArrives(socket.get(), timing_.answerWait) ? Contact::kTaken : Contact::kNoAnswer;
}

bool SingleInstance::listen(const QByteArray& socketPath) {
  const std::optional<sockaddr_un> address = SocketAddress(socketPath);
  UniqueFd socket(NewSocket());
  if (!address || !socket.valid()) return false;
  // What is left under the name is the file of a program that ended without
  // removing it (killed, or crashed): nobody answered on it.
  ::unlink(socketPath.constData());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
  // The socket file is this user's alone (its directory is already).
  struct stat bound {};
  if (::chmod(socketPath.constData(), 0600) != 0 || ::lstat(socketPath.constData(), &bound) != 0 ||
      !S_ISSOCK(bound.st_mode) || ::listen(socket.get(), SOMAXCONN) != 0) {
    ::unlink(socketPath.constData());
    return false;
  }
  listenSocket_ = std::move(socket);
  socketPath_ = socketPath;
  socketFile_ = bound;
  listener_ = new QSocketNotifier(listenSocket_.get(), QSocketNotifier::Read, this);
  connect(listener_, &QSocketNotifier::activated, this, &SingleInstance::acceptConnections);
  return true;
}

void SingleInstance::acceptConnections() {
  for (;;) {
    const int socket = ::accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket >= 0) {
      takeConnection(socket);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN) return;
    // Out of descriptors, or memory: the waiting connection stays queued;
    // try again in a while rather than at once and forever.
    listener_->setEnabled(false);
    QTimer::singleShot(kAcceptRetry, listener_, [listener = listener_] { listener->setEnabled(true); });
    return;
  }
}

void SingleInstance::takeConnection(int socket) {
  if (!IsThisUser(socket)) {
    ::close(socket);
    return;
  }
  auto* connection = new RequestConnection(socket, this);
  QTimer::singleShot(timing_.requestDeadline, connection, [connection] { connection->drop(); });
  // Quitting: the request is not taken, the start runs itself.
  connect(listener_, &QObject::destroyed, connection, [connection] { connection->drop(); });
  connect(connection, &QSocketNotifier::activated, this, [this, connection] {
    char buffer[kMaxRequestLength + 1];
    for (;;) {
      const qsizetype room = kMaxRequestLength + 1 - connection->line.size();
      const ssize_t count = ::read(connection->descriptor(), buffer, static_cast<std::size_t>(room));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return;  // more to come
      if (count > 0) {
        connection->line.append(buffer, count);
        if (!connection->line.contains('\n') && connection->line.size() <= kMaxRequestLength) continue;
      }
      // A line, too many bytes, the sender gone or the connection broken.
      // One line per connection; whatever follows it is not read. A request
      // is taken once its start has the answer.
      const qsizetype end = connection->line.indexOf('\n');
      const std::optional<QString> token =
          end < 0 ? std::nullopt : ParseRequest(connection->line.left(end + 1));
      const bool taken = token && Answer(connection->descriptor());
      connection->drop();
      if (taken) emit raiseRequested(*token);
      return;
    }
  });
}
