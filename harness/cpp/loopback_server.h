#pragma once
// A scripted HTTP server on 127.0.0.1 for tests and benchmarks: a thread that
// accepts connections on an ephemeral port one at a time, records every byte
// each client sends, and answers with the steps of its script. Plain C++; it
// needs no test framework.
//
//   LoopbackServer server({AwaitRequest(), Send("HTTP/1.0 200 OK\r\n\r\nhi"), Close()});
//   ... post to server.Address() ...
//   server.WaitForConnections(1);
//   server.Received(0);  // the request, byte for byte
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tollimar::test {

// One action of the server on a connection. Every wait of a step also
// records what arrives, and ends the script when the client hangs up.
struct ServerStep {
  enum class Kind { kAwaitRequest, kAwaitBytes, kSend, kPause, kClose, kReset };
  Kind kind;
  std::string bytes;                   // kSend: what to send
  std::size_t count = 1;               // kSend: how many times; kAwaitBytes: how many bytes in all
  std::chrono::milliseconds pause{0};  // kSend: after each sending; kPause: how long
};
using ServerScript = std::vector<ServerStep>;

// Waits until a whole request has arrived: its head and as many body bytes as
// its Content-Length says.
ServerStep AwaitRequest();
// Waits until `total` bytes have arrived on this connection.
ServerStep AwaitBytes(std::size_t total);
// Sends bytes.
ServerStep Send(std::string bytes);
// Sends bytes `times` times with a pause after each: a slow or endless reply,
// always bounded.
ServerStep Trickle(std::string bytes, std::size_t times, std::chrono::milliseconds pause);
// Says nothing for `length`. A script of one Pause is a server that accepts
// and never answers.
ServerStep Pause(std::chrono::milliseconds length);
// Orderly close: sends FIN, reads until the client closes too, then closes.
// A script that ends without Close or Reset ends with a Close.
ServerStep Close();
// Closes with SO_LINGER 0: the client sees a connection reset.
ServerStep Reset();

// What happened on one connection.
struct ConnectionLog {
  std::string received;       // every byte the client sent, in order
  bool clientHungUp = false;  // the client closed or reset the connection before the script ended
};

// How the server's connections are set up.
struct ServerSocketOptions {
  // SO_RCVBUF of every connection in bytes (the system doubles it and keeps a
  // minimum); 0 leaves the system's size. A small buffer makes a client that
  // sends a long request wait while the server does not read.
  int receiveBuffer = 0;
  // TCP_MAXSEG: the largest segment the server announces, and so the client
  // sends; 0 leaves the system's (about 64 KiB on loopback). The client sizes
  // its send buffer from it, so small segments with a small receive buffer
  // keep even a request of some ten kilobytes waiting to be sent.
  int maxSegment = 0;
};

class LoopbackServer {
 public:
  // Every connection runs the whole script.
  explicit LoopbackServer(ServerScript script, ServerSocketOptions options = {});
  // Connection i runs scripts[i]; the connections after the last script run it again.
  explicit LoopbackServer(std::vector<ServerScript> scripts, ServerSocketOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string Address(std::string_view path = "/activate.php") const;

  // True once `count` connections have been handled to their end (the
  // socket closed), false if that takes longer than `limit`.
  bool WaitForConnections(std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t ConnectionsHandled() const;
  // The log of a handled connection, numbered from 0 in order of acceptance;
  // an empty log for one not (yet) handled.
  ConnectionLog Connection(std::size_t index) const;
  std::string Received(std::size_t index = 0) const { return Connection(index).received; }

 private:
  void Serve();
  ConnectionLog RunScript(int connection, const ServerScript& script);

  std::vector<ServerScript> scripts_;
  int listener_ = -1;
  int wakeRead_ = -1;  // readable once the server is stopping
  int wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable handled_;
  std::vector<ConnectionLog> logs_;
  std::thread thread_;
};

// A loopback port that refuses connections: bound but never listening, and
// held for the object's life so that nothing else takes it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string Address(std::string_view path = "/activate.php") const;

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tollimar::test
