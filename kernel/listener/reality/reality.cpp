/*
 * Turns the text settings of an inbound into a checked server configuration, then wraps TCP
 * listeners so that connections go through the REALITY handshake. Build stops at the first bad
 * setting, the private key before the short IDs. The resulting Builder shares one read-only
 * configuration with every listener it wraps, including the dialer that carries fallback traffic
 * through the tunnel.
 */
#include "kernel/listener/reality/reality.h"

#include <fmt/format.h>

#include "kernel/common/convert/base64.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/listener.h"
#include "kernel/listener/inner/inner.h"

namespace zelk::listener::reality {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits fill the array from the left and the rest stays zero: "a1b2" gives a1 b2 followed by six
// zero bytes, and empty text gives eight zeros.
Result<std::array<uint8_t, 8>> ParseShortID(size_t index, const std::string& text) {
  if (text.size() > 16) return Failf("invalid short_id[{}]: {}", index, text);
  std::array<uint8_t, 8> id{};
  // An even length is what makes reading text[i + 1] in the loop below valid.
  if (text.size() % 2 != 0) return Failf("decode short_id[{}] '{}': encoding/hex: odd length hex string", index, text);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? text[i] : text[i + 1];
      return Failf("decode short_id[{}] '{}': encoding/hex: invalid byte: U+{:04X} '{}'", index, text,
                   static_cast<unsigned>(static_cast<unsigned char>(bad)), bad);
    }
    id[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Text that does not split into host and port gives an empty address, not an error; a port that is
// not a number becomes 0.
netio::Addr DestAddr(const std::string& dest) {
  auto split = netio::SplitHostPort(dest);
  if (!split) return {};
  const auto port = static_cast<uint16_t>(std::atoi(split->second.c_str()));
  if (auto ip = netio::ParseIP(split->first)) return netio::Addr::FromIP("tcp", *ip, port);
  return netio::Addr::FromFqdn("tcp", split->first, port);
}

}  // namespace

Result<std::shared_ptr<Builder>> Config::Build(api::TunnelPtr tunnel) const {
  auto config = std::make_shared<realityserver::Config>();
  config->Target = DestAddr(Dest);
  config->ServerNames = std::set<std::string>(ServerNames.begin(), ServerNames.end());
  auto key = convert::DecodeBase64(PrivateKey, convert::Alphabet::kURL, false);
  if (!key) return Failf("decode private key: {}", key.error());
  // The destination array has a fixed size, so the length must match before the copy.
  if (key->size() != config->PrivateKey.size()) return Fail(Error("invalid private key"));
  std::copy(key->begin(), key->end(), config->PrivateKey.begin());
  // The server's clock check works in whole seconds.
  config->MaxTimeDiff = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::microseconds(MaxTimeDifference));
  // The cast truncates: 500000 microseconds would become 0 seconds, which means unchecked, so a
  // nonzero setting below one second is raised to one.
  if (MaxTimeDifference != 0 && config->MaxTimeDiff.count() == 0) config->MaxTimeDiff = std::chrono::seconds(1);
  for (size_t i = 0; i < ShortID.size(); ++i) {
    auto id = ParseShortID(i, ShortID[i]);
    if (!id) return Fail(id.error());
    config->ShortIDs.push_back(*id);
  }
  config->LimitUpload = LimitFallbackUpload;
  config->LimitDownload = LimitFallbackDownload;
  config->Dial = inner::TunnelDialer(std::move(tunnel), Proxy);
  return std::make_shared<Builder>(std::move(config));
}

std::shared_ptr<netio::TcpListener> Builder::NewListener(std::shared_ptr<netio::TcpListener> listener) const {
  return net::NewHandleContextListener(
      Context::Background(), std::move(listener),
      [config = config_](Context ctx, netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
        // Closing the raw connection on cancellation ends a handshake that is still waiting on its
        // client.
        const AfterFuncGuard stop(ctx.AfterFunc([raw] { (void)raw->Close(); }));
        auto conn = co_await realityserver::Serve(raw, config);
        // Disarmed before the connection is handed on, so that the end of the handshake's context
        // does not close an accepted client.
        stop();
        if (!conn) co_return Fail(conn.error());
        co_return netio::ConnPtr(std::make_shared<RealityConnWrapper>(std::move(*conn)));
      },
      [](const Error& fault) { log::Errorln("reality server panic: {}", fault.Message()); });
}

}  // namespace zelk::listener::reality
