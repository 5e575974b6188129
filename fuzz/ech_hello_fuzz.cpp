// The ECH server's reading of a sealed ClientHello. The input is sealed, as the encoded inner
// hello, to a fixed key inside a fixed outer hello (so the decrypted bytes are the fuzzer's),
// and is also tried as the outer hello's ECH extension itself. Checked beyond "no crash": an
// inner hello that opens carries its marker and the outer hello's session id, and its message
// parses back to it; a refusal is one of the reader's texts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/hpke/hpke.h"
#include "kernel/component/ech/handshake/hello.h"

namespace {

namespace hs = zelk::ech::handshake;
namespace ep = zelk::ech::echparser;
namespace tls = zelk::tls;

struct Fixture {
  zelk::ech::ECHKeys keys;
  ep::ECHConfig config;
  tls::ClientHello outer;
};

const Fixture& Fixed() {
  static const Fixture f = [] {
    Fixture f;
    const std::vector<uint8_t> ikm(32, 0x33);
    auto kp = *zelk::hpke::DeriveKeyPair(zelk::hpke::kKemX25519HkdfSha256, ikm);
    f.config.Version = ep::kVersion;
    f.config.ConfigID = 5;
    f.config.KemID = zelk::hpke::kKemX25519HkdfSha256;
    f.config.PublicKey = kp.Public;
    f.config.SymmetricCipherSuite = {{1, 1}};
    f.config.PublicName = {'p', '.', 't'};
    f.config.raw = *ep::MarshalECHConfig(f.config);
    f.keys.resize(1);
    f.keys[0].Config = f.config.raw;
    f.keys[0].PrivateKey = kp.Private;
    f.outer.random.fill(7);
    f.outer.session_id.assign(32, 9);
    f.outer.cipher_suites = {0x1301, 0x1302};
    f.outer.extensions = {{0, tls::EncodeServerName("p.t")},
                          {10, tls::EncodeU16List({29, 23})},
                          {43, tls::EncodeSupportedVersions({0x0304})},
                          {51, tls::Bytes(38, 0x44)}};
    return f;
  }();
  return f;
}

tls::Bytes Ech(const zelk::hpke::Sender& s, tls::ByteView payload) {
  tls::Bytes out = {0, 0, 1, 0, 1, 5};
  tls::Writer w(out);
  w.Vec16(s.Enc);
  w.Vec16(payload);
  return out;
}

bool KnownRefusal(const zelk::Error& e) {
  const std::string& m = e.Message();
  return m == "ech: malformed inner ClientHello" || m == "ech: inner ClientHello without its marker" ||
         m == "ech: malformed ECH extension";
}

void Check(const zelk::Result<std::optional<hs::OpenedClientHello>>& r, const tls::ClientHello& outer) {
  if (!r) {
    ZELK_FUZZ_CHECK(KnownRefusal(r.error()), "a refusal is one of the reader's texts");
    return;
  }
  if (!r->has_value()) return;
  const auto& opened = **r;
  ZELK_FUZZ_CHECK(opened.inner.session_id == outer.session_id, "the inner hello takes the outer session id");
  const auto* marker = tls::FindExtension(opened.inner.extensions, hs::kExtensionECH);
  ZELK_FUZZ_CHECK(marker != nullptr && marker->data == tls::Bytes{1}, "an opened hello has its marker");
  auto again = tls::ParseClientHello(std::span(opened.inner_message).subspan(4));
  ZELK_FUZZ_CHECK(again.has_value() && again->extensions.size() == opened.inner.extensions.size(),
                  "the inner message parses back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = Fixed();
  const std::span<const uint8_t> input(data, size);
  std::vector<uint8_t> info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), f.config.raw.begin(), f.config.raw.end());
  const std::vector<uint8_t> ikmE(32, 0x55);
  auto sender = *zelk::hpke::SetupBaseS({0x20, 1, 1}, f.config.PublicKey, info, ikmE);

  tls::ClientHello outer = f.outer;
  outer.extensions.push_back({hs::kExtensionECH, Ech(sender, tls::Bytes(size + 16, 0))});
  auto aad = *tls::MarshalClientHello(outer);
  aad.erase(aad.begin(), aad.begin() + 4);
  outer.extensions.back().data = Ech(sender, *sender.Ctx.Seal(aad, input));
  Check(hs::OpenClientHello(f.keys, outer), outer);

  tls::ClientHello raw_ext = f.outer;
  raw_ext.extensions.push_back({hs::kExtensionECH, tls::Bytes(input.begin(), input.end())});
  Check(hs::OpenClientHello(f.keys, raw_ext), raw_ext);
  return 0;
}
