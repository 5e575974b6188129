// The TLS engine's handshake message and extension parsers over arbitrary bodies (the first
// byte picks the parser). Checked: whatever parses re-encodes to bytes that parse to the same
// encoding again.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "kernel/component/tls/engine/messages.h"

namespace tls = zelk::tls;

namespace {

// Compares the first encoding with the second, not with the input, so a body that parses but is
// not in the form the marshaller writes still passes. Both callables must return something
// testable and dereferenceable, since a refused parse or a failed encode is told apart that way.
template <class Parse, class Marshal>
void RoundTrip(tls::ByteView body, Parse parse, Marshal marshal) {
  auto m = parse(body);
  // Refusing the body is a valid outcome for arbitrary bytes; the checks below bind only what was
  // accepted.
  if (!m) return;
  auto wire = marshal(*m);
  ZELK_FUZZ_CHECK(wire.has_value(), "a parsed message encodes");
  // The marshaller puts the handshake header, one type byte and a three-byte length, before the
  // body, while the parsers take the body alone.
  auto again = parse(tls::ByteView(*wire).subspan(4));
  ZELK_FUZZ_CHECK(again.has_value(), "an encoded message parses");
  ZELK_FUZZ_CHECK(*marshal(*again) == *wire, "the encoding is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte must exist; an input of one byte goes on and gives the parser an empty body.
  if (size == 0) return 0;
  tls::ByteView body(data + 1, size - 1);
  // Selector 23 leaves 11 and lands in the default case, the only remainder without a label of its
  // own.
  switch (data[0] % 12) {
    case 0:
      RoundTrip(body, tls::ParseClientHello, tls::MarshalClientHello);
      break;
    case 1:
      RoundTrip(body, tls::ParseServerHello, tls::MarshalServerHello);
      break;
    case 2:
      RoundTrip(body, tls::ParseEncryptedExtensions, tls::MarshalEncryptedExtensions);
      break;
    case 3:
      // The flag must be the same on both sides, or the second parse would read another layout.
      RoundTrip(
          body, [](tls::ByteView b) { return tls::ParseCertificate(b, true); },
          [](const tls::CertificateMsg& m) { return tls::MarshalCertificate(m, true); });
      break;
    case 4:
      RoundTrip(
          body, [](tls::ByteView b) { return tls::ParseCertificate(b, false); },
          [](const tls::CertificateMsg& m) { return tls::MarshalCertificate(m, false); });
      break;
    case 5:
      RoundTrip(body, tls::ParseCertificateVerify, tls::MarshalCertificateVerify);
      break;
    case 6:
      RoundTrip(body, tls::ParseNewSessionTicket, tls::MarshalNewSessionTicket);
      break;
    case 7:
      RoundTrip(body, tls::ParseServerKeyExchange, tls::MarshalServerKeyExchange);
      break;
    case 8:
      RoundTrip(body, tls::ParseKeyUpdate, tls::MarshalKeyUpdate);
      break;
    case 9:
      RoundTrip(body, tls::ParseFinished, tls::MarshalFinished);
      break;
    // Both decoders see the same body, and whatever they accept must encode to the input itself, a
    // stricter check than RoundTrip's.
    case 10: {
      if (auto shares = tls::DecodeClientKeyShares(body)) {
        ZELK_FUZZ_CHECK(tls::EncodeClientKeyShares(*shares) == tls::Bytes(body.begin(), body.end()),
                        "key shares re-encode exactly");
      }
      if (auto alpn = tls::DecodeALPN(body)) {
        auto again = tls::EncodeALPN(*alpn);
        ZELK_FUZZ_CHECK(again && *again == tls::Bytes(body.begin(), body.end()), "ALPN re-encodes exactly");
      }
      break;
    }
    // The three discarded results are run only for how the decoders cope with the bytes.
    default: {
      (void)tls::DecodeServerName(body);
      (void)tls::DecodeSupportedVersions(body);
      (void)tls::DecodeServerKeyShare(body);
      if (auto list = tls::DecodeU16List(body)) {
        ZELK_FUZZ_CHECK(tls::EncodeU16List(*list) == tls::Bytes(body.begin(), body.end()), "lists re-encode exactly");
      }
      // The pair's sum is where the id ends, which may equal the body's size.
      if (auto sid = tls::SessionIdSpan(body)) {
        ZELK_FUZZ_CHECK(sid->first + sid->second <= body.size(), "the session id lies inside the message");
      }
      break;
    }
  }
  return 0;
}
