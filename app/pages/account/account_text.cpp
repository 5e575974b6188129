/*
 * Turns account figures, times and errors into the strings the page shows. Most functions pick a
 * localized text by testing cases in a fixed order, so moving a test can change the answer.
 * Masking works on whole UTF-8 characters through the small helpers here, and errors are sorted by
 * kind before their text is looked at.
 */
#include "app/pages/account/account_text.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/panel/api_service.h"

namespace zelk::app::account {

std::string formatPanelTime(int64_t when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(ui::dateTimeFromUnixEpoch(when));
  std::tm local{};
  // A time whose year does not fit std::tm gives an empty text.
  if (!localtime_r(&t, &local)) return "";
  char out[64];
  // strftime returns 0 when the result and its terminator do not fit in 64 bytes, and the buffer
  // is then unspecified, so it is not used.
  return std::strftime(out, sizeof out, format, &local) ? out : "";
}
namespace {

std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Running up to size() itself closes the last part. Empty parts are kept: "a@" gives "a" and "",
  // and an empty text gives one empty part.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == at) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The whole first character, also when it takes more than one byte.
std::string FirstChar(const std::string& s) {
  if (s.empty()) return "";
  // Bytes of the form 10xxxxxx continue a UTF-8 character: for "é" (C3 A9) n grows from 1 to 2 and
  // both bytes are kept.
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return s.substr(0, n);
}

std::string LastChar(const std::string& s) {
  if (s.empty()) return "";
  // Steps back from the last byte over continuation bytes to the one that starts the character,
  // stopping at index 0 at the latest.
  size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return s.substr(at);
}

}  // namespace

std::string maskEmail(const std::string& email) {
  if (email.empty()) return "";
  const auto parts = Split(email, '@');
  if (parts.size() != 2) return email;
  const auto labels = Split(parts[1], '.');
  std::string domainChar, suffix;
  if (labels.size() >= 2) {
    domainChar = LastChar(labels[0]);
    for (size_t i = 1; i < labels.size(); ++i) suffix += "." + labels[i];
  }
  return FirstChar(parts[0]) + "****" + domainChar + suffix;
}

std::string formatExpiredAt(const dashboard::SubscriptionFigures& figures) {
  const auto& l = AppLocalizations::of();
  if (!figures.expiryMillis) return l.noExpired();
  if (figures.pastExpiry) return l.expired();
  return figures.expiryDate.value_or("");
}

std::string devicesText(std::optional<int64_t> aliveIp, int64_t deviceLimit) {
  const auto& l = AppLocalizations::of();
  // A missing count shows as 0, and a limit of 0 means no limit.
  return std::to_string(aliveIp.value_or(0)) + " / " + (deviceLimit == 0 ? l.unlimited() : std::to_string(deviceLimit));
}

std::string renewalPrompt(const dashboard::SubscriptionFigures& figures) {
  const auto& l = AppLocalizations::of();
  // Tested before the days, so an expiry already past is not announced as today's when days is 0.
  if (figures.expired) return l.alreadyExpired();
  if (figures.days == 0) return l.todayExpired();
  return l.remainingDaysPrefix(std::to_string(figures.days));
}

std::string formatErrorMessage(std::string text) {
  const auto& l = AppLocalizations::of();
  for (size_t at; (at = text.find("Exception: ")) != std::string::npos;) text.erase(at, 11);
  if (text.find("TimeoutException") != std::string::npos) return l.networkConnectionTimeout();
  if (text.find("SocketException") != std::string::npos) return l.networkConnectionFailed();
  return text;
}

std::string formatErrorMessage(const ui::Error& error) {
  const auto& l = AppLocalizations::of();
  // Our own failures carry their kind rather than those words.
  if (error.IsTimeout()) return l.networkConnectionTimeout();
  if (const auto* transport = error.As<PanelTransportError>()) {
    using K = PanelTransportError::Kind;
    switch (transport->kind()) {
      case K::connectionTimeout:
      case K::sendTimeout:
      case K::receiveTimeout:
        return l.networkConnectionTimeout();
      case K::connectionError:
        return l.networkConnectionFailed();
      // Other transport failures leave the switch and show their own message through the text
      // overload.
      default:
        break;
    }
  }
  return formatErrorMessage(error.Message());
}

}  // namespace zelk::app::account
