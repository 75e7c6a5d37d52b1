#pragma once
// One program per settings directory and user. The first program started in
// a directory listens on a Unix socket named after the user and the
// directory, in a directory of this user alone; a later start there sends it
// "raise" (with the launcher's activation token) and ends once it answers
// with one byte, so that one timer and one tray icon serve one tollimar.cfg.
// A start that gets no answer (the program is quitting, gone, or stuck past
// the wait) runs itself and takes the name over. A start in another
// directory meets nobody and runs as usual.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <sys/stat.h>

#include "posix/unique_fd.h"
#include "update/exchange_options.h"

class QSocketNotifier;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Start {
    // No running program took the request: run here. Listening on the name
    // when that was possible (isListening()); unannounced when the name is
    // busy with someone else's socket or there is nowhere safe to meet.
    kRunHere,
    kForwarded,  // a running program was asked to come forward: end now
  };

  // The socket name for programs started in directory by this user:
  // "tollimar-<uid>-<16 hex digits of the SHA-256 of the canonical path>",
  // as a full path in $XDG_RUNTIME_DIR when that is a directory of this user
  // alone (mode 0700), otherwise a plain name, whose socket goes into
  // "tollimar-<uid>", a directory of this user alone in the temporary
  // directory.
  static QString ServerName(const QString& directory);

  // Every wait of a start and of the running program is bounded by these.
  // The program uses the defaults; tests pass short ones.
  struct Timing {
    // How long a start waits for the running program's answer. That
    // program's window is blocked while an update runs, for up to the
    // exchange's deadline; it answers once free again (the request waits in
    // its socket's buffer meanwhile).
    std::chrono::milliseconds answerWait = tollimar::http::kExchangeDeadline + std::chrono::seconds(5);
    // Connecting to the running program takes no longer than this, nor does
    // sending it the request. A start waits for the lock as long as another
    // start may hold it for its whole talk: both of these and the answer.
    std::chrono::milliseconds contactWait = std::chrono::seconds(1);
    // The running program drops a connection that has not sent its line by
    // then.
    std::chrono::milliseconds requestDeadline = std::chrono::seconds(5);
    // How long a quitting program waits for the lock before it closes its
    // socket without removing the file.
    std::chrono::milliseconds quittingLockWait = std::chrono::seconds(1);
  };

  explicit SingleInstance(QString serverName, QObject* parent = nullptr);
  SingleInstance(QString serverName, Timing timing, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Finds a running program and hands it the request with activationToken,
  // or becomes the one that listens. Every wait is bounded.
  Start start(const QString& activationToken = {});

  // The program has begun quitting: it takes no more requests. Its socket
  // file goes (when it is still the one this program made), then the
  // socket, and the connections not yet answered are closed without an
  // answer, so that their starts run themselves. Done on destruction too.
  void stopListening();

  bool isListening() const { return listener_ != nullptr; }
  const QString& serverName() const { return serverName_; }

 signals:
  // A later start asked for the window; activationToken lets a Wayland
  // compositor grant the focus (empty when the launcher gave none).
  void raiseRequested(const QString& activationToken);

 private:
  void acceptConnection();

  QString serverName_;
  Timing timing_;
  QByteArray socketPath_;  // of the socket this program listens on
  // The socket file as bound, to tell it from one a later start put there.
  struct stat socketFile_ {};
  tollimar::UniqueFd listenSocket_;
  QSocketNotifier* listener_ = nullptr;
};
