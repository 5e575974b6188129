// Recognising the proxied traffic as TLS: the first packets of both directions are inspected
// for a client or server handshake record, the inner ServerHello's version and cipher suite,
// so that Vision knows whether to pad, when to stop, and whether direct copy is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelk::vision {

// The TLS 1.3 suite's name ("TLS_AES_128_GCM_SHA256", ...); empty for a suite not known here.
std::string_view CipherSuiteName(uint16_t suite);

struct TrafficState {
  int packets_to_filter = 8;
  bool is_tls = false;
  bool is_tls12_or_above = false;
  bool enable_xtls = false;
  uint16_t cipher = 0;
  uint16_t remaining_server_hello = 0;

  // Inspects one packet; the position of the matched handshake pattern (-1 for none), or 0
  // once filtering has ended.
  int FilterTLS(std::span<const std::byte> packet);
};

}  // namespace zelk::vision
