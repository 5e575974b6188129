// The HTTP client of the configuration service: every request of its sources and host
// probes. Requests carry the browser User-Agent, JSON headers unless they name their own,
// the service's time limits, and the service's cancel token unless they are host probes;
// every status reaches the caller; a body over 5,242,880 bytes is refused while it arrives.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/http/http_client.h"
#include "app/http/proxy_rule.h"

namespace zelk::app {

class ServiceHttp {
 public:
  static constexpr size_t kMaxBodyBytes = 5242880;

  struct Options {
    std::function<std::string()> browserUserAgent;
    // The proxy directive for a URL (the embedded proxy's choice); direct when unset.
    std::function<std::string(const std::string& url)> findProxy;
    // The certificate rule's view of the proxy state.
    ProxyStateReader reader;
  };

  explicit ServiceHttp(Options options);

  // hostProbe: the request is not bound to the service's cancel token.
  ui::Task<ui::Result<HttpResponse>> Send(HttpRequest request, bool hostProbe = false);

  CancelToken& cancelToken() { return *token_; }
  // Cancels the current token (its requests fail as cancelled) and starts a new one.
  void ResetCancelToken();

 private:
  Options options_;
  std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();
  HttpClient client_;
};

}  // namespace zelk::app
