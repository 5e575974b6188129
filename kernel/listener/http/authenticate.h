// Basic proxy authentication of one request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/component/auth/auth.h"
#include "kernel/listener/http/message.h"

namespace zelk::listener::http {

struct AuthOutcome {
  std::optional<Response> refusal;  // 407 without credentials, 403 when they fail
  std::string user;
};

// The local answer of the proxy: the status, its reason, the request's version, no body.
Response LocalResponse(const Request& req, int status);

AuthOutcome authenticate(const Request& req, const zelk::auth::AuthenticatorPtr& authenticator);

}  // namespace zelk::listener::http
