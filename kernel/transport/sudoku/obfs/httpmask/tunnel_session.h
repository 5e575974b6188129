// The client half of the tunnel's session modes ("stream", "poll"): the authorisation that
// opens a session (the handshake may ride in it), the reply it gets, the URLs of the
// session's pulls, uploads and control requests, those control requests (fin, close), the
// readiness of a new session connection, and the client that serves all connections of one
// proxy node.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_http.h"

namespace zelk::sudoku::httpmask {

// The request headers of a session request: a browser's (drawn per request), no caching,
// the Host and the tunnel's mode.
void applyTunnelHeaders(ws::Header& h, std::string_view host, std::string_view mode);

struct authorizeResponse {
  std::string token;
  std::vector<std::byte> earlyPayload;
};
// The authorisation reply's body: "token=", an optional "ed=" (the early answer) and
// "cap=upload-seq".
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body);
// The trimmed rest of the first line starting with prefix; "" when none does.
std::string findAuthorizeField(std::string_view body, std::string_view prefix);

// The push URL with "seq" added, the query's keys in sorted order.
Result<std::string> uploadURL(std::string_view pushURL, uint64_t seq);

struct sessionDialInfo {
  std::shared_ptr<tunnelHTTPClient> client;
  // The client of a one-shot dial, closed with its connection; none for a shared client.
  std::shared_ptr<tunnelHTTPClient> owner;
  std::string pushURL, pullURL, finURL, closeURL;
  std::string headerHost;
};

// Authorises one session over the client, with the early handshake's payload when there is
// one, and hands the early answer to it. While the authorisation is in flight the client
// pre-dials preconnect connections for the session's first requests.
netio::Task<Result<sessionDialInfo>> dialSessionWithClient(Context ctx, std::shared_ptr<tunnelHTTPClient> client,
                                                           std::string mode, int preconnect, httpClientTarget target,
                                                           const TunnelDialOptions& opts);
// Pre-dialled connections per authorisation of a shared client.
inline constexpr int kSessionPreconnects = 3;
netio::Task<Result<sessionDialInfo>> dialSession(Context ctx, std::string serverAddress, std::string mode,
                                                 const TunnelDialOptions& opts);

// A fin or close request: at most 3 attempts within 5 s; 200, 403, 404 and 410 all mean the
// session has ended as asked.
netio::Task<Result<void>> sendSessionControl(std::shared_ptr<tunnelHTTPClient> client, std::string url,
                                             std::string host, std::string mode);

// Raised once the first pull was answered 200 and the first upload succeeded.
class tunnelReadiness {
 public:
  void markPullReady() { pull_->Close(); }
  void markPushReady() { push_->Close(); }
  // The context's error, the closed error when closed comes first, else success.
  netio::Task<Result<void>> wait(Context ctx, std::shared_ptr<notify::Signal> closed, std::function<Error()> closedErr);

 private:
  std::shared_ptr<notify::Signal> pull_ = notify::Signal::Make();
  std::shared_ptr<notify::Signal> push_ = notify::Signal::Make();
};

// The client of one proxy node: every dial through it shares its target and dialer.
class TunnelClient {
 public:
  TunnelClient(std::shared_ptr<tunnelHTTPClient> client, httpClientTarget target)
      : client_(std::move(client)), target_(std::move(target)) {}
  // Only Mode, EarlyHandshake, Upgrade and PathRoot of the options matter here.
  netio::Task<Result<netio::ConnPtr>> DialTunnel(Context ctx, TunnelDialOptions opts);
  // Closes the pre-dialled connections and an HTTP/2 connection no request uses. The client
  // stays usable.
  void CloseIdleConnections() {
    if (client_) client_->clearIdle();
  }
  const std::shared_ptr<tunnelHTTPClient>& httpClient() const { return client_; }
  // Also stops pre-dialling for good; tunnel connections already open go on.
  void Close() {
    if (client_) client_->close();
  }

 private:
  std::shared_ptr<tunnelHTTPClient> client_;
  httpClientTarget target_;
};
Result<std::shared_ptr<TunnelClient>> NewTunnelClient(std::string_view serverAddress, bool tls,
                                                      std::string_view hostOverride, DialFunc dial);

// The bound of an "auto" dial's stream attempt: the caller's deadline, else 20 s.
std::pair<Context, CancelFunc> autoProbeContext(const Context& ctx);
// "auto": stream under the probe bound, then poll; both causes when both fail.
using ModeDialFunc = std::function<netio::Task<Result<netio::ConnPtr>>(Context, std::string mode)>;
netio::Task<Result<netio::ConnPtr>> dialAuto(Context ctx, ModeDialFunc dial);

}  // namespace zelk::sudoku::httpmask
