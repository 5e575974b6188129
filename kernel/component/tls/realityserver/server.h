// The server side of REALITY: reads the first ClientHello, and when its session id opens under
// the key agreed with the client's X25519 share (a known short id, a fresh time) answers with
// a temporary Ed25519 certificate marked with that key; any other client is relayed, byte for
// byte, to the real site.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/engine/messages.h"
#include "kernel/component/tls/reality_auth.h"

namespace zelk::realityserver {

// Opens the connection to the real site (network, "host:port").
using DialFunc =
    std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, std::string network, std::string address)>;

// Throttle of one direction of the relay to the real site: the first AfterBytes pass freely,
// the rest at BytesPerSec with bursts of up to BurstBytesPerSec (0: BytesPerSec). A zero
// BytesPerSec leaves the direction unthrottled.
struct FallbackLimit {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

struct Config {
  x25519::Key PrivateKey{};
  std::vector<std::array<uint8_t, 8>> ShortIDs;
  std::chrono::seconds MaxTimeDiff{60};  // zero: the client's time is not checked
  netio::Addr Target;                    // the real site
  // Accepted server names; empty accepts any. A hello naming another goes to the real site.
  std::set<std::string> ServerNames;
  DialFunc Dial;                // unset: a direct TCP connection to Target
  FallbackLimit LimitUpload;    // client to real site
  FallbackLimit LimitDownload;  // real site to client
};

struct Client {
  tlsclient::reality::AuthKey authKey{};
  std::array<uint8_t, 8> shortID{};
  uint64_t unixTime = 0;
};

// Checks the token of a ClientHello (the parsed hello and its handshake message as sent).
Result<Client> Authenticate(const tls::ClientHello& hello, tls::ByteView message, const Config& config,
                            std::chrono::system_clock::time_point now);

// Serves one connection. An authenticated client gets the TLS connection; another is relayed
// to the target until either side ends, and the result is "REALITY: relayed to the target".
netio::Task<Result<std::shared_ptr<tls::Conn>>> Serve(netio::ConnPtr raw, std::shared_ptr<const Config> config);

}  // namespace zelk::realityserver
