#include "update/address_update.h"

#include <exception>

#include "text/bytes.h"
#include "text/cp1251.h"
#include "update/activation.h"

namespace tollimar {

namespace {

// The service's answer to a successful activation: nothing, or one line feed.
bool MeansAddressSet(const std::string& reply) { return reply.empty() || reply == "\n"; }

}  // namespace

std::string DefaultActivationAddress() {
  return std::string("http://") + TOLLIMAR_SERVICE_HOST + "/activate.php";
}

UpdateReport RunAddressUpdate(const std::string& address, std::string_view codeCp1251,
                              const Exchange& exchange) {
  const std::string formLine = "dmn=" + std::string(text::TrimControlBytes(codeCp1251));
  std::string reply;
  try {
    reply = exchange(address, formLine);
  } catch (const std::exception& error) {
    // Whatever went wrong, the user sees only that the service was not reached.
    return {TUpdateOutcome::uoNoConnection, "Відсутній зв’язок", 1, error.what()};
  } catch (...) {
    return {TUpdateOutcome::uoNoConnection, "Відсутній зв’язок", 1, "an unknown error"};
  }
  if (MeansAddressSet(reply)) return {TUpdateOutcome::uoAddressSet, "Адресу встановлено", 0, {}};
  return {TUpdateOutcome::uoServiceMessage, text::Cp1251ToUtf8(reply), 1, {}};
}

}  // namespace tollimar
