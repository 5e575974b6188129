// The text of a failure for the user, in the catalogue's language.
#pragma once

#include <optional>
#include <string>

#include "app/common/error/error.h"

namespace zelk::app {

class AppLocalizations;

// A failed request (of the core's HTTP client or of the UI's own) as the network texts: a
// reply that came back with an unaccepted status reads networkException, any other request
// failure unknownNetworkError; none for other errors.
std::optional<std::string> networkErrorMessage(const ui::Error& error, const AppLocalizations& l10n);

// A core start that the system's application-control policy refused, with the system's error
// number; none for other errors.
std::optional<std::string> coreLaunchBlockedMessage(const ui::Error& error, const AppLocalizations& l10n);

// The first that applies: the network text, the policy text, a core call's own message, the
// message of a plain failure, or a failure record's text form without a leading "Exception:".
std::string userFacingErrorMessage(const ui::Error& error, const AppLocalizations& l10n);

}  // namespace zelk::app
