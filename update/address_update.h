#pragma once
// One address update: trim the code, post it, and decide the outcome.
#include <functional>
#include <string>
#include <string_view>

namespace tollimar {

enum class TUpdateOutcome { uoAddressSet, uoServiceMessage, uoNoConnection };

// What an update leaves for the window to show.
struct UpdateReport {
  TUpdateOutcome outcome;
  std::string statusText;  // UTF-8: a fixed text, or the service's reply converted from code page 1251
  int trayImage;           // 0 the normal image, 1 the crossed-out failure image
  std::string failure;     // with uoNoConnection, why the exchange failed (never shown in the window)
};

// The activation address of this build: "http://" + the configured host + "/activate.php".
std::string DefaultActivationAddress();

using Exchange = std::function<std::string(const std::string& address, const std::string& formLine)>;

// Runs one update for the domain code (code page 1251 bytes, untrimmed).
// Never throws: every failure of the exchange becomes uoNoConnection.
UpdateReport RunAddressUpdate(const std::string& address, std::string_view codeCp1251,
                              const Exchange& exchange);

}  // namespace tollimar
