// The HTTP client of the tunnel's session modes: where the requests go (URL host, Host
// header, dialled address, TLS name), over connections of the client's pre-dialling dialer
// (preconnect.h), parked ones first. Over TLS it offers HTTP/2 first: once a handshake picked
// "h2" every request of the client is a stream of that one connection (the server's front
// keeps it open). Otherwise, and over plain TCP, each request is HTTP/1.1 on a connection of
// its own, since the server closes every session request's connection after answering.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/transport/sudoku/obfs/httpmask/http_body.h"
#include "kernel/transport/sudoku/obfs/httpmask/preconnect.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"

namespace zelk::mux {
class H2Session;
}

namespace zelk::sudoku::httpmask {

using httpDialTarget = TunnelDialTarget;  // scheme "http" or "https"
// The server address must have a port.
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);

// How long a request waits for its reply head once it has been written.
inline constexpr auto kResponseHeaderTimeout = std::chrono::seconds(20);
// What a request whose reply head did not come in time fails with (a time-out, so retried).
Error errAwaitingResponseHeaders();
// Runs expire (which ends the exchange) when the reply head is not in within
// kResponseHeaderTimeout; stop() says whether it ran, and it never runs after.
class headTimer {
 public:
  explicit headTimer(std::function<void()> expire) : timer_(AfterFunc(kResponseHeaderTimeout, std::move(expire))) {}
  ~headTimer() { (void)stop(); }
  headTimer(const headTimer&) = delete;
  headTimer& operator=(const headTimer&) = delete;
  bool stop() {
    if (!stopped_) {
      stopped_ = true;
      expired_ = !timer_.Stop();
    }
    return expired_;
  }

 private:
  TimerHandle timer_;
  bool stopped_ = false;
  bool expired_ = false;
};

struct httpClientTarget {
  std::string scheme, urlHost, headerHost;
};

struct HTTPRequest {
  std::string method;
  std::string url;  // scheme://host/path?query
  std::string host;
  ws::Header header;
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  std::string statusText;  // "200 OK"
  ws::Header header;
  netio::ConnPtr body;  // closing it ends the exchange
  // The named trailer field once the body has ended ("" when absent).
  std::function<std::string(std::string_view)> trailer;
  std::string Trailer(std::string_view name) const { return trailer ? trailer(name) : std::string(); }
};

class tunnelHTTPClient : public std::enable_shared_from_this<tunnelHTTPClient> {
 public:
  tunnelHTTPClient(httpDialTarget target, std::shared_ptr<preconnectDialer> dialer)
      : target_(std::move(target)), dialer_(std::move(dialer)) {}
  ~tunnelHTTPClient();
  // Sends the request and returns once the reply head is in; the context bounds the whole
  // exchange, body included, until the body is closed. Failures to connect are dial errors.
  netio::Task<Result<HTTPResponse>> Do(Context ctx, HTTPRequest req);
  const httpDialTarget& Target() const { return target_; }
  const std::shared_ptr<preconnectDialer>& dialer() const { return dialer_; }
  // Closes the HTTP/2 connection when no request uses it, so that the next request dials a
  // new one (what a retry does after a failure: a middle box may have dropped it).
  void closeIdle();
  // closeIdle and closes the parked connections; close also stops parking any for good, and
  // closes the HTTP/2 connection once its last request is over.
  void close();
  void clearIdle();
  // Whether requests now go over a live HTTP/2 connection (then nothing needs pre-dialling).
  bool usesHTTP2() const;

 private:
  std::shared_ptr<mux::H2Session> liveH2() const;
  // Runs conn as this client's HTTP/2 connection, or closes it when another one already is.
  Result<std::shared_ptr<mux::H2Session>> adoptH2(netio::ConnPtr conn, const boost::asio::any_io_executor& ex);
  netio::Task<Result<HTTPResponse>> doH2(Context ctx, std::shared_ptr<mux::H2Session> session, HTTPRequest req,
                                         std::string target);
  // One exchange less on session, when it still is the client's HTTP/2 connection.
  void releaseH2(const std::shared_ptr<mux::H2Session>& session);

  httpDialTarget target_;
  std::shared_ptr<preconnectDialer> dialer_;
  mutable std::mutex mu_;
  std::shared_ptr<mux::H2Session> h2_;
  int h2_active_ = 0;  // exchanges open on h2_
  bool closed_ = false;
};

Result<std::pair<std::shared_ptr<tunnelHTTPClient>, httpClientTarget>> newHTTPClient(std::string_view serverAddress,
                                                                                     bool tls,
                                                                                     std::string_view hostOverride,
                                                                                     DialFunc dial);
// The same over the given limiter of pre-dialled connections.
Result<std::pair<std::shared_ptr<tunnelHTTPClient>, httpClientTarget>> newHTTPClient(
    std::string_view serverAddress, bool tls, std::string_view hostOverride, DialFunc dial,
    std::shared_ptr<preconnectLimiter> limiter);

}  // namespace zelk::sudoku::httpmask
