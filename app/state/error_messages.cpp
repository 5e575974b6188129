/*
 * Picks the sentence a user reads for a failure, trying the narrow cases before the general ones.
 * The network and policy checks give none when they do not apply, which lets
 * userFacingErrorMessage fall through to the error's own words.
 */
#include "app/state/error_messages.h"

#include "app/core/lifecycle/lifecycle.h"
#include "app/core/rpc/rpc.h"
#include "app/http/http_client.h"
#include "app/l10n/l10n.h"

namespace zelk::app {

std::optional<std::string> networkErrorMessage(const ui::Error& error, const AppLocalizations& l10n) {
  if (const auto* core = error.As<CoreMethodException>()) {
    if (core->code == "request_bad_response") return l10n.networkException();
    if (core->code == "request_error") return l10n.unknownNetworkError();
    return std::nullopt;
  }
  if (const auto* http = error.As<HttpException>())
    return http->kind() == HttpException::Kind::badResponse ? l10n.networkException() : l10n.unknownNetworkError();
  return std::nullopt;
}

std::optional<std::string> coreLaunchBlockedMessage(const ui::Error& error, const AppLocalizations& l10n) {
  // This check has to come first, because the number is dereferenced below without a test of its
  // own.
  if (!isPolicyBlockedLaunch(error)) return std::nullopt;
  return l10n.coreBlockedByPolicyTip(*launchOsError(error));
}

std::string userFacingErrorMessage(const ui::Error& error, const AppLocalizations& l10n) {
  if (auto text = networkErrorMessage(error, l10n)) return *text;
  if (auto text = coreLaunchBlockedMessage(error, l10n)) return *text;
  if (const auto* core = error.As<CoreMethodException>()) return core->message;
  if (error.Kind() != ui::ErrorKind::kRecord) return error.Message();
  std::string text = error.Text();
  constexpr std::string_view kPrefix = "Exception:";
  if (!text.starts_with(kPrefix)) return text;
  // For "Exception:  the rest" this starts at 10, skips two spaces and cuts at 12; a second prefix
  // would stay.
  size_t rest = kPrefix.size();
  while (rest < text.size() && std::string_view(" \t\n\r\f\v").find(text[rest]) != std::string_view::npos) ++rest;
  return text.substr(rest);
}

}  // namespace zelk::app
