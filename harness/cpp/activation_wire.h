#pragma once
// What the activation exchange puts on the wire and the shortest reply that
// answers it, for the tests that watch the exchange from the server's side.
// Header-only.
#include <string>

namespace tollimar::test {

// A successful reply with an empty body.
inline const std::string kEmptyOkReply = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";

// The request as the service must receive it, head and body, and nothing after.
inline std::string ExpectedRequest(const std::string& host, const std::string& contentLength,
                                   const std::string& body) {
  return "POST /activate.php HTTP/1.0\r\n"
         "Connection: keep-alive\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + contentLength + "\r\n"
         "Host: " + host + "\r\n"
         "Accept: text/html, */*\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
         "\r\n" + body;
}

}  // namespace tollimar::test
