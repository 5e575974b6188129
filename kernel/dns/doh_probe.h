// The choice between HTTP/3 and the TCP versions of a DNS over HTTPS upstream, made each time
// its transport is made: the server's address is resolved once (HTTP/3 keeps using it), then,
// when the TCP versions are allowed too, a QUIC handshake races a TLS handshake and HTTP/3 is
// used unless TLS won. A TLS handshake that fails leaves HTTP/3 to be used at once.
#pragma once

#include "kernel/common/context/context.h"
#include "kernel/common/convert/url.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::dns {

// The address HTTP/3 is to use, or why HTTP/3 is not to be used.
netio::Task<Result<netio::Addr>> probeH3(Context ctx, UpstreamDialerPtr dialer, convert::URL url,
                                         std::shared_ptr<const ca::TLSConfig> tls, bool tcpAllowed);

}  // namespace zelk::dns
