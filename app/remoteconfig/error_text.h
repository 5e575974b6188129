// The texts of failed requests as the user sees them: short, and without any address or host
// name in them.
#pragma once

#include <string>
#include <string_view>

#include "app/common/error/error.h"
#include "app/http/http_client.h"

namespace zelk::app {

// Trimmed; URLs and host names removed, arrows and colons become one blank, runs of blanks
// one blank; "未知错误" when nothing is left.
std::string sanitizeUserFacingError(std::string_view text);

// The text of an HTTP-client failure by its kind.
std::string httpErrorMessage(const HttpException& e);

// httpErrorMessage for an HTTP-client failure, the sanitised message for any other.
std::string userFacingFailureText(const ui::Error& e);

}  // namespace zelk::app
