// The kernel's own HTTP downloads (subscriptions, rule sets, geo databases, the web UI,
// updates): one request per call over a fresh connection, through a named proxy or the
// kernel's direct dialer, HTTPS over that connection, redirects followed (at most 10).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/ca.h"

namespace zelk::http {

// Header values under their canonical keys ("If-None-Match"); a key may have several.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type".
std::string CanonicalKey(std::string_view key);
// The first value of the key, "" when there is none.
std::string HeaderGet(const Header& h, std::string_view key);

using DialFunc =
    std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, std::string network, std::string address)>;

struct Option {
  // Proxy or group that carries the request instead of the direct dialer.
  std::string SpecialProxy;
  // Replaces every other way of connecting when set.
  DialFunc Dialer;
  // How HTTPS servers are verified; the zero record checks against the kernel's pool.
  ca::Option CAOption;
  // Hands a redirect back as the answer instead of following it (a reverse proxy).
  bool KeepRedirects = false;
};
using OptionFunc = std::function<void(Option&)>;
OptionFunc WithSpecialProxy(std::string name);
OptionFunc WithDialer(DialFunc dial);
OptionFunc WithCAOption(ca::Option option);
OptionFunc WithoutRedirects();

// The User-Agent of requests that bring none (the `global-ua` setting).
void SetUA(std::string ua);
std::string UA();

// An answer whose body is still on the wire. Dropping it closes the connection.
class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int StatusCode() const;
  // Code and reason phrase, "404 Not Found".
  std::string Status() const;
  const http::Header& Header() const;
  // The body, at most `limit` bytes when limit > 0 (a longer body is cut there, no error).
  netio::Task<Result<std::string>> ReadBody(int64_t limit = 0);
  // The next part of the body as it arrives, for bodies too large to hold whole; the empty
  // text once the body has ended.
  netio::Task<Result<std::string>> ReadChunk();
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request; the caller's context bounds everything until the response is dropped. A
// "Host" in `header` replaces the URL's host in the request's Host field.
netio::Task<Result<Response>> HttpRequest(Context ctx, std::string url, std::string method, Header header,
                                          std::string body, std::vector<OptionFunc> options = {});

}  // namespace zelk::http
