#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <algorithm>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Every wait of a start is bounded: a running program that is stuck (in an
// update, which blocks its window for up to 20 s) still has the request in
// its socket's buffer and handles it when it is free again.
constexpr int kWaitMs = 1000;
// A connection that has not sent its line by then is dropped.
constexpr int kRequestDeadlineMs = 5000;
// Activation tokens are short opaque strings (a UUID, a host name with a
// time stamp); anything longer is not one.
constexpr qsizetype kMaxTokenLength = 256;
const QByteArray kRaise = QByteArrayLiteral("raise");
constexpr qsizetype kMaxRequestLength = 5 + 1 + kMaxTokenLength + 1;  // "raise", space, token, line feed
// A Unix socket's path, its terminating zero included, fits sockaddr_un.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

bool IsTokenCharacter(char c) { return c > ' ' && c < '\x7f'; }

bool IsToken(const QByteArray& token) {
  return !token.isEmpty() && token.size() <= kMaxTokenLength && std::all_of(token.begin(), token.end(), IsTokenCharacter);
}

// $XDG_RUNTIME_DIR, when it is a directory that belongs to this user and
// that nobody else may enter, as the base directory specification asks.
// https://specifications.freedesktop.org/basedir-spec/latest/
std::optional<QString> PrivateRuntimeDirectory() {
  const QByteArray path = qgetenv("XDG_RUNTIME_DIR");
  if (path.isEmpty() || !path.startsWith('/')) return std::nullopt;
  struct stat status {};
  if (::stat(path.constData(), &status) != 0) return std::nullopt;
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return QFile::decodeName(path);
}

// The user at the other end of a local connection, as the kernel knows it.
std::optional<uid_t> PeerUser(const QLocalSocket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool IsThisUser(const QLocalSocket& socket) { return PeerUser(socket) == ::getuid(); }

// Where the socket file lives: a plain name goes to Qt's temporary directory.
QString SocketPath(const QString& serverName) {
  if (serverName.startsWith(QLatin1Char('/'))) return serverName;
  return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + serverName;
}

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
    : QObject(parent), serverName_(std::move(serverName)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isListening() const { return server_ != nullptr && server_->isListening(); }

SingleInstance::Start SingleInstance::start(const QString& activationToken) {
  // Two starts at the same moment must not both find nobody and both listen:
  // the look and the listen happen under a lock. A lock that cannot be had
  // within the wait (a file in the way that is not ours) is done without.
  QLockFile lock(SocketPath(serverName_) + QStringLiteral(".lock"));
  const bool locked = lock.tryLock(kWaitMs);

  switch (contactRunning(activationToken)) {
    case Contact::kDelivered:
      return Start::kForwarded;
    case Contact::kBusy:
      // Someone holds the name who did not take the request, or is not this
      // user: its socket is not ours to replace. Run, unannounced.
      return Start::kFirst;
    case Contact::kNobody:
      break;
  }
  if (listen()) return Start::kFirst;
  // Without the lock another start may have taken the name in between.
  if (!locked && contactRunning(activationToken) == Contact::kDelivered) return Start::kForwarded;
  return Start::kFirst;
}

SingleInstance::Contact SingleInstance::contactRunning(const QString& activationToken) {
  QLocalSocket socket;
  socket.connectToServer(serverName_);
  if (!socket.waitForConnected(kWaitMs)) {
    switch (socket.error()) {
      case QLocalSocket::ServerNotFoundError:
      case QLocalSocket::ConnectionRefusedError:
        // No file, or the file of a program that is gone.
        return Contact::kNobody;
      default:
        return Contact::kBusy;
    }
  }
  if (!IsThisUser(socket)) return Contact::kBusy;
  const QByteArray request = Request(activationToken);
  if (socket.write(request) != request.size()) return Contact::kBusy;
  if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(kWaitMs)) return Contact::kBusy;
  socket.disconnectFromServer();
  return Contact::kDelivered;
}

bool SingleInstance::listen() {
  auto server = std::make_unique<QLocalServer>(this);
  // The socket file is this user's alone.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // What is left under the name is the file of a program that ended without
  // removing it (killed, or crashed): nobody answered on it.
  QLocalServer::removeServer(serverName_);
  if (!server->listen(serverName_)) return false;
  connect(server.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) takeConnection(socket);
  });
  server_ = server.release();
  return true;
}

void SingleInstance::takeConnection(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  if (!IsThisUser(*socket)) {
    socket->abort();
    return;
  }
  QTimer::singleShot(kRequestDeadlineMs, socket, [socket] { socket->abort(); });
  auto line = std::make_shared<QByteArray>();
  auto readLine = [this, socket, line] {
    line->append(socket->read(kMaxRequestLength + 1 - line->size()));
    const qsizetype end = line->indexOf('\n');
    if (end < 0 && line->size() <= kMaxRequestLength) return;  // more to come
    // One line per connection; whatever follows it is not read.
    const std::optional<QString> token = end < 0 ? std::nullopt : ParseRequest(line->left(end + 1));
    socket->abort();
    if (token) emit raiseRequested(*token);
  };
  connect(socket, &QLocalSocket::readyRead, this, readLine);
  if (socket->bytesAvailable() > 0) readLine();
}
