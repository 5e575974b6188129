/*
 * Picks the HTTP client by an exact one-entry protocol list, and empties bodies nobody wants to
 * read.
 */
#include "kernel/transport/xhttp/transport.h"

#include <array>

namespace zelk::xhttp {

RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, DialQUICFunc quic, std::vector<std::string> alpn,
                             std::chrono::seconds keepAlive) {
  if (alpn.size() == 1 && alpn.front() == "h3") return NewH3Transport(std::move(quic));
  if (alpn.size() == 1 && alpn.front() == "http/1.1") return NewH1Transport(std::move(dial), std::move(wrap));
  // Only HTTP/2 uses the interval: 0 becomes 45000 ms, -1 becomes 0 (no pings) and 30 becomes
  // 30000 ms.
  std::chrono::milliseconds ping = keepAlive.count() == 0  ? std::chrono::seconds(45)
                                   : keepAlive.count() < 0 ? std::chrono::milliseconds(0)
                                                           : std::chrono::milliseconds(keepAlive);
  return NewH2Transport(std::move(dial), std::move(wrap), ping);
}

netio::Task<void> DrainAndClose(netio::ConnPtr body) {
  if (!body) co_return;
  std::array<std::byte, 4096> scratch;
  for (;;) {
    // Only a failed read ends the loop; what was read is dropped.
    auto n = co_await body->Read(scratch);
    if (!n) break;
  }
  (void)body->Close();
}

}  // namespace zelk::xhttp
