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

}  // namespace

std::string PostActivationRequest(const std::string& address, const std::string& formLine,
                                  const ExchangeOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.deadline;
  const std::optional<ActivationAddress> target = ParseActivationAddress(address);
  if (!target) throw EActivationFailed("the activation address is not a plain HTTP address");

  // Only the first IPv4 address is tried. The lookup counts against the
  // deadline like every other wait.
  const std::optional<in_addr> ip = options.resolve(target->host, deadline);
  if (!ip) throw EActivationFailed("the host name does not resolve");
  const UniqueFd connection = ConnectTcp(*ip, target->port, options.connectTimeout, deadline);

  const WaitLimits limits{options.idleTimeout, deadline};
  const std::string body = EncodeFormLine(formLine);
  SendAll(connection.get(), BuildRequestHead(target->host, target->path, body.size()), limits);
  for (std::string_view rest = body; !rest.empty();) {
    const std::string_view piece = rest.substr(0, kBodyPiece);
    SendAll(connection.get(), piece, limits);
    rest.remove_prefix(piece.size());
  }
  // Nothing more is sent, and the sending side stays open.

  SocketSource source(connection.get(), limits);
  ReplyOutcome outcome = ReadReply(source);
  if (!outcome.body) throw EActivationFailed(outcome.failure);
  return std::move(*outcome.body);
}

}  // namespace http

std::string PostActivationRequest(const std::string& address, const std::string& formLine) {
  return http::PostActivationRequest(address, formLine, http::ExchangeOptions{});
}

}  // namespace tollimar
