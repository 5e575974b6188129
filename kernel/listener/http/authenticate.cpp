/*
 * Decides whether a proxy request may go on, from its Proxy-Authorization header and an optional
 * authenticator. A Basic login is decoded, split and verified; the outcome carries either a ready
 * refusal or the user name. No Basic login gets 407 with a challenge, a malformed or rejected one
 * 403, and without an authenticator every request passes.
 */
#include "kernel/listener/http/authenticate.h"

#include <strings.h>

#include <boost/beast/core/detail/base64.hpp>

#include "kernel/common/log/log.h"

namespace zelk::listener::http {

namespace {

// Standard padded Base64, strictly.
std::optional<std::string> DecodeBase64(std::string_view in) {
  namespace b64 = boost::beast::detail::base64;
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may fill only the last two places: in eight characters, = at index 5 is refused (5
      // + 2 < 8) and at index 6 accepted.
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(b64::decoded_size(in.size()), '\0');
  auto [written, read] = b64::decode(out.data(), in.data(), in.size());
  (void)read;
  // The buffer was sized to an upper bound: QQ== reserves 3 bytes but yields 1, so the rest is cut
  // off.
  out.resize(written);
  return out;
}

struct Credentials {
  std::string user;
  std::string pass;
};

std::optional<Credentials> DecodeLogin(std::string_view b64) {
  auto text = DecodeBase64(b64);
  if (!text) return std::nullopt;
  // Splitting at the first colon lets a password contain colons: a:b:c gives user a and password
  // b:c.
  auto colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;  // "invalid login"
  return Credentials{text->substr(0, colon), text->substr(colon + 1)};
}

}  // namespace

Response LocalResponse(const Request& req, int status) {
  Response r;
  r.status = status;
  r.reason = std::string(StatusText(status));
  r.major = req.major;
  r.minor = req.minor;
  r.header.Set("Content-Length", "0");
  return r;
}

AuthOutcome authenticate(const Request& req, const zelk::auth::AuthenticatorPtr& authenticator) {
  std::string header = req.header.Get("Proxy-Authorization");
  std::optional<std::string> creds;
  // The scheme matches in any letter case. An empty payload still counts as credentials, so with
  // an authenticator it ends in 403, not 407.
  if (header.size() >= 6 && ::strncasecmp(header.data(), "Basic ", 6) == 0) creds = header.substr(6);
  if (!creds && authenticator) {
    AuthOutcome out{LocalResponse(req, 407), {}};
    out.refusal->header.Set("Proxy-Authenticate", "Basic");
    return out;
  }
  auto login = creds ? DecodeLogin(*creds) : std::nullopt;
  bool pass = !authenticator || (login && authenticator->Verify(login->user, login->pass));
  if (pass) {
    std::string user = login ? login->user : std::string();
    log::Debugln("Auth success from {} -> {}", req.remoteAddr, user);
    return {std::nullopt, std::move(user)};
  }
  log::Infoln("Auth failed from {}", req.remoteAddr);
  return {LocalResponse(req, 403), {}};
}

}  // namespace zelk::listener::http
