#include "update/activation.h"

#include <utility>
#include <string_view>

#include "update/exchange_options.h"
#include "update/http_reply.h"
#include "update/http_request.h"
#include "update/socket_stream.h"

namespace tollimar {
namespace http {
namespace {

// The body goes out after the head in writes of at most this many bytes.
constexpr std::size_t kBodyPiece = 32768;

// The host's address, or the exchange's failure for why the lookup found none.
in_addr HostAddress(const LookupResult& lookup) {
  switch (lookup.status) {
    case LookupStatus::kFound:
      return lookup.address;
    case LookupStatus::kTimedOut:
      throw EActivationFailed("the host name did not resolve in time");
    case LookupStatus::kCannotStart:
      throw EActivationFailed(DescribeFailure("cannot start the name lookup", lookup.systemError));
    case LookupStatus::kNotFound:
      break;
  }
  throw EActivationFailed("the host name does not resolve");
}

}  // namespace

std::string PostActivationRequest(const std::string& address, const std::string& formLine,
                                  const ExchangeOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.deadline;
  const std::optional<ActivationAddress> target = ParseActivationAddress(address);
  if (!target) throw EActivationFailed("the activation address is not a plain HTTP address");

  // Only the first IPv4 address is tried. The lookup counts against the
  // deadline like every other wait.
  const in_addr ip = HostAddress(options.resolve(target->host, deadline));
  const Connection connection = ConnectTcp(ip, target->port, options.connectTimeout, deadline);
  if (connection.error) throw EActivationFailed(connection.error.message());

  // The socket layer reports its failures as values; here, at the edge of
  // the exchange, each becomes the one error the caller sees.
  const WaitLimits limits{options.idleTimeout, deadline};
  const auto send = [&](std::string_view bytes) {
    if (const SocketError error = SendError(SendAll(connection.socket.get(), bytes, limits))) {
      throw EActivationFailed(error.message());
    }
  };
  const std::string body = EncodeFormLine(formLine);
  send(BuildRequestHead(target->host, target->path, body.size()));
  for (std::string_view rest = body; !rest.empty();) {
    const std::string_view piece = rest.substr(0, kBodyPiece);
    send(piece);
    rest.remove_prefix(piece.size());
  }
  // Nothing more is sent, and the sending side stays open.

  SocketSource source(connection.socket.get(), limits);
  ReplyOutcome outcome = ReadReply(source);
  if (!outcome.body) throw EActivationFailed(outcome.failure);
  return std::move(*outcome.body);
}

}  // namespace http

std::string PostActivationRequest(const std::string& address, const std::string& formLine) {
  return http::PostActivationRequest(address, formLine, http::ExchangeOptions{});
}

}  // namespace tollimar
