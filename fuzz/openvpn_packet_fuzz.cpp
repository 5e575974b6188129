// OpenVPN control packets as a server might send them: unprotected, whatever decodes encodes
// back to the same bytes (the format has one spelling per packet), and every opcode's plain
// body decoder takes the same bytes without crashing; under tls-auth and tls-crypt, whatever
// opens wraps back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "kernel/transport/openvpn/control_crypt.h"
#include "kernel/transport/openvpn/packet.h"

namespace ovpn = zelk::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto d = ovpn::DecodeControlPacket(nullptr, in)) {
    ZELK_FUZZ_CHECK(d->packet.ackIDs.size() <= ovpn::kMaxAcks, "at most 8 acknowledgements");
    auto again = ovpn::Encode(d->packet, nullptr, 0, 0);
    ZELK_FUZZ_CHECK(again.has_value(), "a decoded packet encodes");
    ZELK_FUZZ_CHECK(std::equal(again->begin(), again->end(), in.begin(), in.end()), "the same bytes come back");
  }
  for (int op = 0; op < 32; ++op) (void)ovpn::DecodeControlPlain(static_cast<ovpn::Opcode>(op), in);

  static const ovpn::Bytes key(256, 0x5a);
  static const auto auth = *ovpn::TLSAuth::New(key, "", "SHA1");
  static const auto crypt = *ovpn::TLSCrypt::New(key, false);
  for (ovpn::ControlCryptor* c :
       {static_cast<ovpn::ControlCryptor*>(auth.get()), static_cast<ovpn::ControlCryptor*>(crypt.get())}) {
    if (auto u = c->Unwrap(in)) {
      auto again = c->Wrap(u->header, u->packetID, u->netTime, u->plain);
      ZELK_FUZZ_CHECK(again.has_value(), "an opened packet wraps");
      ZELK_FUZZ_CHECK(std::equal(again->begin(), again->end(), in.begin(), in.end()), "it wraps to the same bytes");
    }
    (void)ovpn::DecodeControlPacket(c, in);
  }
  return 0;
}
