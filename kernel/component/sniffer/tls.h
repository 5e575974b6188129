// The server name of a TLS ClientHello (RFC 6066 server_name, RFC 8446 record layer), read
// from whatever prefix of the client's stream is buffered: a name, a refusal, or the number of
// bytes needed before the parser can go on. Stateless: every call starts from the beginning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kernel/api/sniffer/sniffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/sniffer/base.h"

namespace zelk::sniffer {

// The outcome of parsing one handshake message, without building an error: the data path
// asks again and again while a hello arrives, and the QUIC reader needs the count as a number.
struct HelloParse {
  enum class Kind { kHost, kNeed, kNotClientHello, kNotTLSHeader };
  Kind kind = Kind::kNotClientHello;
  int64_t need = 0;       // kNeed: bytes from the start of the data
  std::string_view host;  // kHost: points into the data (may be empty)

  Result<std::string> ToResult() const;
};

// One handshake message starting at its type byte (no record layer: also QUIC's CRYPTO stream).
HelloParse ParseClientHello(std::span<const std::byte> data);
Result<std::string> ReadClientHello(std::span<const std::byte> data);
// TLS records from the first byte the client sent; a hello split over several records is
// joined (copied only from the second record on).
Result<std::string> SniffTLS(std::span<const std::byte> data);

class TLSSniffer final : public api::sniffer::Sniffer, public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), api::NetWork::TCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const std::byte> bytes) const override { return SniffTLS(bytes); }
  api::NetWork SupportNetwork() const override { return SupportNetworkType(); }
  bool SupportPort(uint16_t port) const override { return BaseSniffer::SupportPort(port); }
};

}  // namespace zelk::sniffer
