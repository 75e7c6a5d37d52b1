// Soak run: many consecutive address updates through the window's
// BitBtn1Click, against a loopback server that answers each in turn with an
// empty reply ("Адресу встановлено"), the message "Wrong code", and a failure
// (status 500, or a reset, alternately). Prints the open descriptors, the
// resident memory and the heap in use at the start, after a warm-up, and at
// the end. The aim: no descriptor growth, and memory growth under 1 MiB.
//
//   bench_soak [updates]      (default 10000; Qt's offscreen platform)
//
// The server runs in a child process forked before anything else starts, so
// that its own bookkeeping (a log of every connection) stays out of the
// figures of the process that runs the window.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QStatusBar>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/guarded_application.h"
#include "app/widgets/error_box.h"
#include "harness/cpp/loopback_server.h"
#include "harness/cpp/process_entries.h"

namespace {

using tollimar::test::AwaitRequest;
using tollimar::test::Close;
using tollimar::test::LoopbackServer;
using tollimar::test::Reset;
using tollimar::test::Send;
using tollimar::test::ServerScript;

// The replies in the order the server gives them, round and round.
enum class Answer { kEmpty, kWrongCode, kStatus500, kReset };
constexpr Answer kCycle[] = {Answer::kEmpty, Answer::kWrongCode, Answer::kStatus500,
                             Answer::kEmpty, Answer::kWrongCode, Answer::kReset};
constexpr std::size_t kCycleLength = sizeof kCycle / sizeof kCycle[0];

ServerScript ScriptFor(Answer answer) {
  switch (answer) {
    case Answer::kEmpty:
      return {AwaitRequest(), Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), Close()};
    case Answer::kWrongCode:
      return {AwaitRequest(), Send("HTTP/1.0 200 OK\r\n\r\nWrong code"), Close()};
    case Answer::kStatus500:
      return {AwaitRequest(), Send("HTTP/1.0 500 Internal Server Error\r\n\r\n"), Close()};
    case Answer::kReset:
      return {AwaitRequest(), Reset()};
  }
  return {};
}

QString ExpectedStatus(Answer answer) {
  switch (answer) {
    case Answer::kEmpty:
      return QStringLiteral("Адресу встановлено");
    case Answer::kWrongCode:
      return QStringLiteral("Wrong code");
    case Answer::kStatus500:
    case Answer::kReset:
      break;
  }
  return QStringLiteral("Відсутній зв’язок");
}

// Runs the server in a child process for `updates` connections; returns its
// port. The child ends when the pipe to it closes.
struct ServerProcess {
  pid_t pid = -1;
  int lifeline = -1;  // the parent's end; closing it stops the child
  std::uint16_t port = 0;
};

ServerProcess StartServer(std::size_t updates) {
  int portPipe[2];
  int lifePipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(lifePipe) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid == 0) {
    ::close(portPipe[0]);
    ::close(lifePipe[1]);
    std::vector<ServerScript> scripts;
    scripts.reserve(updates);
    for (std::size_t i = 0; i < updates; ++i) scripts.push_back(ScriptFor(kCycle[i % kCycleLength]));
    {
      LoopbackServer server(std::move(scripts));
      const std::uint16_t port = server.port();
      if (::write(portPipe[1], &port, sizeof port) != sizeof port) std::_Exit(2);
      ::close(portPipe[1]);
      char byte;
      while (::read(lifePipe[0], &byte, 1) > 0) {
      }
    }
    std::_Exit(0);
  }
  ::close(portPipe[1]);
  ::close(lifePipe[0]);
  ServerProcess server;
  server.pid = pid;
  server.lifeline = lifePipe[1];
  if (::read(portPipe[0], &server.port, sizeof server.port) != sizeof server.port) {
    std::fprintf(stderr, "the server did not start\n");
    std::exit(2);
  }
  ::close(portPipe[0]);
  return server;
}

void StopServer(const ServerProcess& server) {
  ::close(server.lifeline);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
}

struct Figures {
  std::size_t descriptors;
  long residentKiB;
  long heapInUseKiB;
};

Figures Measure() {
  const struct mallinfo2 heap = ::mallinfo2();
  return {tollimar::test::OpenDescriptors().size(), static_cast<long>(tollimar::test::StatusKiB("VmRSS").value_or(0)), static_cast<long>(heap.uordblks / 1024)};
}

void Print(const char* when, std::size_t done, const Figures& figures) {
  std::printf("%-8s after %6zu updates: %3zu descriptors, resident %7ld KiB, heap in use %7ld KiB\n", when, done,
              figures.descriptors, figures.residentKiB, figures.heapInUseKiB);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::size_t updates = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t warmUp = std::min<std::size_t>(updates, 100);
  // Before any thread exists: the server's process is a plain copy of this one.
  const ServerProcess server = StartServer(updates);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  GuardedApplication app(argc, argv);
  std::size_t errorBoxes = 0;
  SetErrorBoxPresenter([&errorBoxes](const QString&, const QString&) { ++errorBoxes; });

  FormEnvironment environment;
  environment.activationAddress = "http://127.0.0.1:" + std::to_string(server.port) + "/activate.php";
  environment.settingsPath = "/nonexistent/tollimar-soak/tollimar.cfg";  // no settings file
  TForm1 form(environment);
  form.Edit3->setText(QStringLiteral("ABC123"));
  QCoreApplication::processEvents();

  const Figures start = Measure();
  Print("start", 0, start);
  Figures warm = start;
  std::size_t wrongOutcomes = 0;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < updates; ++i) {
    form.BitBtn1Click(nullptr);
    QCoreApplication::processEvents();
    if (form.StatusBar1->currentMessage() != ExpectedStatus(kCycle[i % kCycleLength])) ++wrongOutcomes;
    if (i + 1 == warmUp) {
      warm = Measure();
      Print("warm", warmUp, warm);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const Figures end = Measure();
  Print("end", updates, end);
  StopServer(server);

  std::printf("%zu updates in %.1f s; %zu outcomes other than expected; %zu error boxes\n", updates, seconds,
              wrongOutcomes, errorBoxes);
  std::printf("growth from the start: %+ld descriptors, resident %+ld KiB, heap %+ld KiB\n",
              static_cast<long>(end.descriptors) - static_cast<long>(start.descriptors),
              end.residentKiB - start.residentKiB, end.heapInUseKiB - start.heapInUseKiB);
  std::printf("growth after warm-up:  %+ld descriptors, resident %+ld KiB, heap %+ld KiB\n",
              static_cast<long>(end.descriptors) - static_cast<long>(warm.descriptors),
              end.residentKiB - warm.residentKiB, end.heapInUseKiB - warm.heapInUseKiB);
  const bool met = end.descriptors <= start.descriptors && end.residentKiB - start.residentKiB < 1024 &&
                   wrongOutcomes == 0 && errorBoxes == 0;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
