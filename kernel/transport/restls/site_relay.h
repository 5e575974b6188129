// The server's two copiers while a proven client's handshake runs against the real site:
// whole records both ways, so that the server can leave the site at a record boundary. The
// site's ServerHello gives the record keys; the client's first application-data records are
// tried under them, and the first that opens ends the relay without being forwarded. When none
// of those the handshake allows opens, the client is not one of ours and the relay goes on to
// its end at the rate limit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/jls/rate_limit.h"
#include "kernel/transport/restls/keys.h"
#include "kernel/transport/shadowtls/record.h"

namespace zelk::restls {

// Shared by the two copiers of one connection, which run on its strand.
struct SiteRelayState {
  std::string password;
  std::vector<uint8_t> clientRandom;
  uint64_t rateLimit = 0;  // bits per second once throttled; 0 = unlimited

  std::shared_ptr<const TrafficKeys> keys;  // set by the site's ServerHello
  bool tls13 = false;
  int tried = 0;           // client application-data records tried under the keys
  bool throttled = false;  // the client is not ours
  std::unique_ptr<jls::BitRateLimiter> up, down;

  // Set when the client's record opened: its cipher (at the next sequence number) and data.
  std::unique_ptr<tls::RecordCipher> clientCipher;
  std::vector<uint8_t> firstData;

  bool Authenticated() const { return clientCipher != nullptr; }
  void Throttle();
};

// site to client. Ends with an empty result at the site's end of stream, else with the error
// (the server stops it by closing the site).
netio::Task<Result<shadowtls::Bytes>> copySiteRecords(Context ctx, netio::ConnPtr site, netio::ConnPtr client,
                                                      std::shared_ptr<SiteRelayState> state);

// client to site. Ends with an empty result at the client's end of stream or once the
// client's record opened (state->Authenticated()), else with the error.
netio::Task<Result<shadowtls::Bytes>> copyClientRecords(Context ctx, netio::ConnPtr client, netio::ConnPtr site,
                                                        std::shared_ptr<SiteRelayState> state);

}  // namespace zelk::restls
