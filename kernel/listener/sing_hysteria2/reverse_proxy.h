// The "http" and "https" masquerades of the Hysteria 2 inbound: every request that is not a
// client's is forwarded to the site of the URL, through the kernel's tunnel as an in-process
// connection (the rules pick the route), and the site's answer is relayed. The request keeps
// the Host the client sent; its path is joined to the URL's and the queries are concatenated.
// A site that cannot be reached gives 502 with an empty body.
#pragma once

#include <memory>
#include <string>

#include "kernel/api/tunnel.h"
#include "kernel/common/convert/url.h"
#include "kernel/transport/hysteria2/server.h"

namespace zelk::listener::sing_hysteria2 {

// Answers larger than this are cut there: a masquerade answers whole.
inline constexpr int64_t kMaxProxiedBody = 8 << 20;

struct ProxySite {
  convert::URL url;
  api::TunnelPtr tunnel;
};

// The upstream URL of a request target ("/path?query") on the site.
std::string UpstreamURL(const convert::URL& site, const std::string& target);

netio::Task<hysteria2::MasqueradeResponse> ServeProxied(std::shared_ptr<const ProxySite> site,
                                                        quic::http3::ServerRequest request);

}  // namespace zelk::listener::sing_hysteria2
