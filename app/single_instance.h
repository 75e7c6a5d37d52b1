#pragma once
// One program per settings directory and user. The first program started in
// a directory listens on a local socket named after the user and the
// directory; a later start there finds it, asks it to bring its window
// forward and ends, so that one timer and one tray icon serve one
// tollimar.cfg. A start in another directory meets nobody and runs as usual.
//
// The socket is a plain Unix stream socket watched by the event loop, so
// that the program needs no network library for it.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <optional>

#include "posix/unique_fd.h"

class QSocketNotifier;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Start {
    kFirst,      // nobody else runs here: go on (listening, if that was possible)
    kForwarded,  // a running program was asked to come forward: end now
  };

  // The socket name for programs started in directory by this user:
  // "tollimar-<uid>-<16 hex digits of the SHA-256 of the canonical path>",
  // as a full path in $XDG_RUNTIME_DIR when that is a directory of this user
  // alone (mode 0700), otherwise a plain name, whose socket goes into
  // "tollimar-<uid>", a directory of this user alone in the temporary
  // directory.
  static QString ServerName(const QString& directory);

  // The request a later start sends: "raise", then a space and the
  // launcher's activation token when it has one, then a line feed.
  static QByteArray Request(const QString& activationToken);
  // The token of a well-formed request (empty when it carried none);
  // nothing for any other bytes.
  static std::optional<QString> ParseRequest(const QByteArray& line);

  explicit SingleInstance(QString serverName, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Finds a running program and hands it the request with activationToken,
  // or becomes the one that listens. Every wait is bounded.
  Start start(const QString& activationToken = {});

  bool isListening() const { return listener_ != nullptr; }
  const QString& serverName() const { return serverName_; }

 signals:
  // A later start asked for the window; activationToken lets a Wayland
  // compositor grant the focus (empty when the launcher gave none).
  void raiseRequested(const QString& activationToken);

 private:
  enum class Contact { kDelivered, kNobody, kBusy };
  Contact contactRunning(const QByteArray& socketPath, const QString& activationToken);
  bool listen(const QByteArray& socketPath);
  void acceptConnections();
  void takeConnection(int socket);

  QString serverName_;
  QByteArray socketPath_;  // of the socket this program listens on
  tollimar::UniqueFd listenSocket_;
  QSocketNotifier* listener_ = nullptr;
};
