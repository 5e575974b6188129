// The Restls server: it relays a freshly accepted connection's TLS handshake to the real site
// it imitates and, for a client whose ClientHello carries the password's proof, watches for
// the client's first record of ours; then it leaves the site and returns the inner stream.
// Anyone else is relayed to the site untouched (and throttled to the rate limit), so a probe
// only ever talks to the site; the call then ends with "restls: connection relayed to
// fallback".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/restls/script.h"

namespace zelk::restls {

using DialContextFunc =
    std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, std::string network, std::string address)>;

struct ServerConfig {
  std::string Dest;  // host:port of the real site
  std::string Password;
  std::shared_ptr<const Script> RecordScript;
  size_t MinRecordLen = 0;  // unscripted records to the client are padded up to this length
  uint64_t RateLimit = 0;   // bits per second of a relay to the site, 0 = unlimited
  DialContextFunc DialContext;
};

// Errors: "restls: dest is required", "restls: invalid dest address %s", "restls: password is
// required", the script parser's, "restls: min-record-len %d is out of range (0-16384)",
// "restls: dial context is required".
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(std::string dest, std::string password, std::string script,
                                                            int64_t minRecordLen, uint64_t rateLimit,
                                                            DialContextFunc dialContext);

// Serves one accepted connection; the caller closes conn on an error.
netio::Task<Result<netio::ConnPtr>> Server(Context ctx, netio::ConnPtr conn,
                                           std::shared_ptr<const ServerConfig> config);

// The end of a connection that was served as a relay to the site.
Error ErrConnectionRelayed();

}  // namespace zelk::restls
