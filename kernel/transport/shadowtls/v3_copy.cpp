/*
 * Relays TLS records one whole frame at a time, one function for each direction. Towards the
 * client, application data is masked, tagged and lengthened by four bytes, while other records
 * pass unchanged. Towards the handshake server, records pass unchanged until one proves to be the
 * first of the client's data chain, whose payload is returned.
 */
#include "kernel/transport/shadowtls/v3_copy.h"

#include <algorithm>

#include "kernel/transport/shadowtls/v3_auth.h"

namespace zelk::shadowtls {

netio::Task<Result<void>> copyByFrameWithModification(netio::ConnPtr src, netio::ConnPtr dst, std::string password,
                                                      Bytes serverRandom, std::shared_ptr<Hmac> handshakeChain) {
  auto key = kdf(password, serverRandom);
  for (;;) {
    auto frame = co_await readFrame(src);
    if (!frame) co_return Failf("shadow-tls: read server record: {}", frame.error());
    if ((*frame)[0] != kApplicationData) {
      if (auto w = co_await WriteFrame(dst, *frame); !w)
        co_return Failf("shadow-tls: write server record: {}", w.error());
      continue;
    }
    auto payload = std::span(*frame).subspan(kHeaderLen);
    Mask(payload, key);
    // The chain takes the masked bytes, as streamWrapper does on the other end, and the tag is not
    // fed back. Swapping this with Mask would make every tag fail there.
    handshakeChain->Write(payload);
    auto sum = handshakeChain->Sum();
    // The version bytes are kept; a 300-byte payload gets the length 304, sent as 0x01 0x30.
    std::array<uint8_t, kHeaderLen> header = {kApplicationData, (*frame)[1], (*frame)[2],
                                              uint8_t((payload.size() + kTagLen) >> 8),
                                              uint8_t(payload.size() + kTagLen)};
    if (auto w = co_await WriteParts(dst, header, std::span(sum).first(kTagLen), payload); !w) {
      co_return Failf("shadow-tls: write modified server record: {}", w.error());
    }
  }
}

netio::Task<Result<Bytes>> copyByFrameUntilHMACMatches(netio::ConnPtr src, netio::ConnPtr dst,
                                                       std::shared_ptr<Hmac> clientChain, std::function<void()> reset) {
  for (;;) {
    auto frame = co_await readFrame(src);
    if (!frame) co_return Failf("shadow-tls: read client record: {}", frame.error());
    if (frame->size() > kHeaderLen + kTagLen && (*frame)[0] == kApplicationData) {
      auto payload = std::span<const uint8_t>(*frame).subspan(kHeaderLen + kTagLen);
      auto tag = std::span<const uint8_t>(*frame).subspan(kHeaderLen, kTagLen);
      // Each candidate is tried as the chain's first record, so payloads of forwarded records must
      // not stay in it.
      reset();
      clientChain->Write(payload);
      auto sum = clientChain->Sum();
      if (std::equal(tag.begin(), tag.end(), sum.begin())) {
        // Seed, payload, tag: the state that the client's writeRecord leaves after its first
        // record, from which the next one is checked.
        reset();
        clientChain->Write(payload);
        clientChain->Write(tag);
        co_return Bytes(payload.begin(), payload.end());
      }
    }
    if (auto w = co_await WriteFrame(dst, *frame); !w)
      co_return Failf("shadow-tls: write client record: {}", w.error());
  }
}

}  // namespace zelk::shadowtls
