// WireGuard's handshake messages over arbitrary bytes, as a peer might send them: an
// initiation to our identity, a response and a cookie reply to a pending initiation, a
// transport message to a session. Checked: nothing crashes, a response that opens gives keys
// for the pending index only, and a transport message that opens fits inside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/wireguard/session.h"

namespace wg = zelk::transport::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wg::Key a{}, b{};
  a.fill(1);
  b.fill(2);
  static const wg::Identity self = wg::Identity::FromPrivate(a);
  static const wg::Identity peer = wg::Identity::FromPrivate(b);
  std::vector<uint8_t> m(data, data + size);
  const auto now = std::chrono::steady_clock::now();
  (void)wg::CheckMac1(self.publicKey, m);
  if (auto in = wg::OpenInitiation(self, m)) {
    std::array<uint8_t, wg::kResponseSize> out{};
    (void)wg::Respond(*in, wg::Key{}, 1, out);
  }
  wg::Initiator init;
  std::array<uint8_t, wg::kInitiationSize> m1{};
  init.Create(self, peer.publicKey, wg::Key{}, 42, wg::Tai64n(std::chrono::system_clock::now()), m1);
  wg::CookieJar jar(peer.publicKey);
  jar.Stamp(m1, now);
  (void)jar.ConsumeReply(m, now);
  if (auto keys = init.Consume(self, m)) ZELK_FUZZ_CHECK(keys->localIndex == 42, "keys for the pending index");
  wg::Session s(wg::SessionKeys{a, b, 1, 2}, true, now);
  if (auto plain = s.Open(m, now))
    ZELK_FUZZ_CHECK(plain->size() + wg::kMinTransportSize == m.size(), "plaintext inside the message");
  return 0;
}
