/*
 * Seals a client's real hello into an outer one, opens it on the server, and computes the
 * ServerHello bytes that tell the client it was accepted. SealClientHello and OpenClientHello must
 * build identical HPKE info and identical additional data (AAD), or opening fails; Info, HelloBody
 * and OuterExtension serve both for that reason. Both also produce the full inner message, with
 * the session id restored, since the confirmation hashes it. On the server, ConfirmServerHello
 * follows a successful open; on the client, ServerAccepted repeats the same computation from the
 * sealed state.
 */
#include "kernel/component/ech/handshake/hello.h"

#include <algorithm>

#include <openssl/rand.h>

#include "kernel/component/tls/engine/crypto.h"

namespace zelk::ech::handshake {
namespace {

using tls::Bytes;
using tls::ByteView;

constexpr uint8_t kOuter = 0;
// As the inner hello's marker, this byte is the whole content of the ECH extension.
constexpr uint8_t kInner = 1;
constexpr uint16_t kServerName = 0;
constexpr std::size_t kAeadTagSize = 16;  // every HPKE AEAD here

Bytes Info(const echparser::ECHConfig& config) {
  // The explicit size keeps the trailing zero byte, which is part of the label; the text alone has
  // 7 characters.
  constexpr std::string_view kLabel("tls ech\0", 8);
  Bytes info(kLabel.begin(), kLabel.end());
  // The record as received, since encoding it again from its fields could give other bytes than
  // the peer uses.
  info.insert(info.end(), config.raw.begin(), config.raw.end());
  return info;
}

// A marshalled ClientHello without its 4-byte handshake header.
Result<Bytes> HelloBody(const tls::ClientHello& h) {
  auto m = tls::MarshalClientHello(h);
  if (!m) return Fail(m.error());
  // The encoded inner hello and the AAD are both the bare ClientHello structure.
  m->erase(m->begin(), m->begin() + 4);
  return std::move(*m);
}

// Replacing the data in place keeps the extension order. The AAD depends on that: client and
// server each swap the payload in an otherwise unchanged hello.
void SetExtension(tls::ClientHello& h, uint16_t type, Bytes data) {
  if (auto* e = tls::FindExtension(h.extensions, type)) {
    e->data = std::move(data);
  } else {
    h.extensions.push_back({type, std::move(data)});
  }
}

// The outer ECH extension: suite, config id, enc and a payload.
Bytes OuterExtension(const hpke::Suite& s, uint8_t config_id, ByteView enc, ByteView payload) {
  // ParseOuter reads the fields in this same order, and the server encodes them again for the AAD,
  // so both must change together.
  Bytes out;
  tls::Writer w(out);
  w.U8(kOuter);
  w.U16(s.Kdf);
  w.U16(s.Aead);
  w.U8(config_id);
  w.Vec16(enc);
  w.Vec16(payload);
  return out;
}

// enc and payload point into the extension data given to ParseOuter, which must outlive this
// struct.
struct OuterECH {
  hpke::Suite suite;
  uint8_t config_id = 0;
  ByteView enc;
  ByteView payload;
};

Result<OuterECH> ParseOuter(ByteView data) {
  tls::Reader r(data);
  OuterECH o;
  uint8_t type = 0;
  // Trailing bytes are refused, so encoding the parsed fields again reproduces the extension
  // exactly. An empty payload or the inner type byte is malformed here too.
  if (!r.U8(type) || type != kOuter || !r.U16(o.suite.Kdf) || !r.U16(o.suite.Aead) || !r.U8(o.config_id) ||
      !r.Vec16(o.enc) || !r.Vec16(o.payload) || !r.Empty() || o.payload.empty()) {
    return Fail(Error("ech: malformed ECH extension", ErrorKind::kInvalidArgument));
  }
  // The extension does not carry the KEM. This is the one that SealClientHello picks and
  // OpenClientHello requires of a key's config.
  o.suite.Kem = hpke::kKemX25519HkdfSha256;
  return o;
}

// Zero padding so that inner hellos of different server names look alike in length.
std::size_t PaddingFor(const tls::ClientHello& inner, std::size_t encoded_size, uint8_t max_name_length) {
  std::size_t pad = 0;
  if (const auto* sni = tls::FindExtension(inner.extensions, kServerName)) {
    auto name = tls::DecodeServerName(sni->data);
    const std::size_t len = name ? name->size() : 0;
    // A name longer than the configured maximum gets no padding of its own; testing first avoids
    // unsigned wraparound.
    pad = max_name_length > len ? max_name_length - len : 0;
  } else {
    // Stands in for a whole server_name extension, which takes 9 bytes besides the name: type 2,
    // length 2, list length 2, name type 1, name length 2.
    pad = std::size_t{max_name_length} + 9;
  }
  const std::size_t total = encoded_size + pad;
  // Rounds the padded size up to a multiple of 32. With 200 encoded bytes and pad 0, (200 - 1) %
  // 32 is 7, so 24 bytes are added and the result is 224; a size of 224 gets none.
  return pad + 31 - ((total - 1) % 32);
}

Error MalformedInner() { return Error("ech: malformed inner ClientHello", ErrorKind::kInvalidArgument); }

// The inner hello from its encoded form: the ClientHello structure, then zero padding; the
// session id comes from the outer hello and ech_outer_extensions names outer extensions to
// copy in its place.
Result<tls::ClientHello> DecodeInner(ByteView encoded, const tls::ClientHello& outer) {
  tls::Reader r(encoded);
  uint16_t version = 0;
  ByteView random, sid, suites, compression, exts;
  // This first pass only finds where the structure ends and the padding begins. The session id has
  // to be empty, because the real one is taken from the outer hello.
  if (!r.U16(version) || !r.Fixed(32, random) || !r.Vec8(sid) || !r.Vec16(suites) || !r.Vec8(compression) ||
      !r.Vec16(exts) || !sid.empty()) {
    return Fail(MalformedInner());
  }
  for (uint8_t b : r.Rest()) {
    if (b != 0) return Fail(MalformedInner());
  }
  auto inner = tls::ParseClientHello(encoded.first(r.Pos()));
  if (!inner) return Fail(MalformedInner());
  // The client cleared it only in the encoded form; without it the rebuilt message would differ
  // from the client's inner_message and the confirmation would not match.
  inner->session_id = outer.session_id;
  tls::Extensions expanded;
  bool seen_outer_list = false;
  std::size_t next_outer = 0;  // referenced extensions must appear in the outer hello's order
  for (auto& e : inner->extensions) {
    if (e.type != kExtensionECHOuterExtensions) {
      expanded.push_back(std::move(e));
      continue;
    }
    if (seen_outer_list) return Fail(MalformedInner());
    seen_outer_list = true;
    tls::Reader list(e.data);
    ByteView types;
    if (!list.Vec8(types) || !list.Empty() || types.empty() || types.size() % 2 != 0) return Fail(MalformedInner());
    // next_outer only moves forward, so each outer extension is copied at most once and in order.
    // If the outer types are 10, 13, 43, the list {10, 43} takes indexes 0 and 2, while {43, 10}
    // fails because nothing is left after 43.
    for (std::size_t i = 0; i < types.size(); i += 2) {
      const uint16_t type = static_cast<uint16_t>(types[i] << 8 | types[i + 1]);
      // The outer ECH extension holds the sealed payload itself, and the inner hello must bring
      // its own marker.
      if (type == kExtensionECH) return Fail(MalformedInner());
      while (next_outer < outer.extensions.size() && outer.extensions[next_outer].type != type) ++next_outer;
      if (next_outer == outer.extensions.size()) return Fail(MalformedInner());
      expanded.push_back(outer.extensions[next_outer++]);
    }
  }
  // A copied outer extension must not repeat one the inner hello already has.
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    for (std::size_t j = i + 1; j < expanded.size(); ++j) {
      if (expanded[i].type == expanded[j].type) return Fail(MalformedInner());
    }
  }
  inner->extensions = std::move(expanded);
  const auto* marker = tls::FindExtension(inner->extensions, kExtensionECH);
  if (marker == nullptr || marker->data != Bytes{kInner}) {
    return Fail(Error("ech: inner ClientHello without its marker", ErrorKind::kInvalidArgument));
  }
  return std::move(*inner);
}

}  // namespace

Result<SealedClientHello> SealClientHello(std::span<const uint8_t> config_list, const tls::ClientHello& inner_in) {
  auto configs = echparser::ParseECHConfigList(config_list);
  if (!configs) return Fail(configs.error());
  SealedClientHello out;
  bool found = false;
  for (const auto& c : *configs) {
    // Configurations and their suites are tried in the order listed, so the first supported pair
    // wins.
    if (c.KemID != hpke::kKemX25519HkdfSha256) continue;
    for (const auto& s : c.SymmetricCipherSuite) {
      const hpke::Suite suite{c.KemID, s.KDFID, s.AEADID};
      if (hpke::Supported(suite)) {
        out.config = c;
        out.suite = suite;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return Fail(Error("ech: no supported ECH config", ErrorKind::kUnsupported));

  out.inner = inner_in;
  SetExtension(out.inner, kExtensionECH, {kInner});
  // Encoded before the session id is cleared below, since the transcript needs the complete inner
  // hello.
  auto inner_message = tls::MarshalClientHello(out.inner);
  if (!inner_message) return Fail(inner_message.error());
  out.inner_message = std::move(*inner_message);

  tls::ClientHello encoded_hello = out.inner;
  encoded_hello.session_id.clear();
  auto encoded = HelloBody(encoded_hello);
  if (!encoded) return Fail(encoded.error());
  // The padding is zero bytes, which DecodeInner insists on.
  encoded->resize(encoded->size() + PaddingFor(out.inner, encoded->size(), out.config.MaxNameLength), 0);

  auto sender = hpke::SetupBaseS(out.suite, out.config.PublicKey, Info(out.config));
  if (!sender) return Fail(sender.error());

  // Starting from the caller's hello gives the outer one the same session id, which the server
  // copies back into the inner hello.
  out.outer = inner_in;
  if (RAND_bytes(out.outer.random.data(), static_cast<int>(out.outer.random.size())) != 1) {
    return Fail(Error("ech: no randomness"));
  }
  const std::string public_name(out.config.PublicName.begin(), out.config.PublicName.end());
  SetExtension(out.outer, kServerName, tls::EncodeServerName(public_name));
  // The placeholder has the final payload's length, ciphertext plus tag, so the length fields
  // covered by the AAD are already right.
  const Bytes zeros(encoded->size() + kAeadTagSize, 0);
  SetExtension(out.outer, kExtensionECH, OuterExtension(out.suite, out.config.ConfigID, sender->Enc, zeros));
  auto aad = HelloBody(out.outer);
  if (!aad) return Fail(aad.error());
  // The outer hello has to be complete by now: apart from the payload, any later change would
  // alter the AAD and the server could not open it.
  auto payload = sender->Ctx.Seal(*aad, *encoded);
  if (!payload) return Fail(payload.error());
  SetExtension(out.outer, kExtensionECH, OuterExtension(out.suite, out.config.ConfigID, sender->Enc, *payload));
  return out;
}

Result<std::optional<OpenedClientHello>> OpenClientHello(const ECHKeys& keys, const tls::ClientHello& outer) {
  const auto* ext = tls::FindExtension(outer.extensions, kExtensionECH);
  if (ext == nullptr) return std::optional<OpenedClientHello>();
  auto ech = ParseOuter(ext->data);
  if (!ech) return Fail(ech.error());
  // The AAD is the outer hello with the payload zeroed.
  tls::ClientHello zeroed = outer;
  const Bytes zeros(ech->payload.size(), 0);
  // Changes the copy only; ech->payload still points into outer and is needed for opening.
  SetExtension(zeroed, kExtensionECH, OuterExtension(ech->suite, ech->config_id, ech->enc, zeros));
  auto aad = HelloBody(zeroed);
  if (!aad) return Fail(aad.error());
  for (const auto& key : keys) {
    auto parsed = echparser::ParseECHConfig(key.Config);
    // A key whose own config does not parse or does not match is passed over, so it cannot stop
    // the other keys from being tried.
    if (!parsed || parsed->skip || parsed->config.ConfigID != ech->config_id ||
        parsed->config.KemID != hpke::kKemX25519HkdfSha256) {
      continue;
    }
    const auto& suites = parsed->config.SymmetricCipherSuite;
    if (std::find(suites.begin(), suites.end(), echparser::ECHCipher{ech->suite.Kdf, ech->suite.Aead}) ==
        suites.end()) {
      continue;
    }
    auto ctx = hpke::SetupBaseR(ech->suite, ech->enc, key.PrivateKey, Info(parsed->config));
    if (!ctx) continue;
    auto encoded = ctx->Open(*aad, ech->payload);
    if (!encoded) continue;  // another key may share the config id
    auto inner = DecodeInner(*encoded, outer);
    // Once the payload has opened, this was the right key, so a bad inner hello is an error and
    // not a reason to try the next one.
    if (!inner) return Fail(inner.error());
    auto message = tls::MarshalClientHello(*inner);
    if (!message) return Fail(message.error());
    return std::optional<OpenedClientHello>(OpenedClientHello{std::move(*inner), std::move(*message)});
  }
  return std::optional<OpenedClientHello>();
}

tls::Bytes RetryConfigs(const ECHKeys& keys) {
  Bytes records;
  // Each Config is already a complete record, so joining them and adding the 2-byte length makes
  // the list.
  for (const auto& k : keys) records.insert(records.end(), k.Config.begin(), k.Config.end());
  Bytes out;
  tls::Writer w(out);
  w.Vec16(records);
  return out;
}

// The secret comes from the inner random, which travels only inside the sealed payload because the
// outer hello has a fresh one. A server that did not open the inner hello therefore cannot compute
// these bytes.
std::array<uint8_t, 8> AcceptConfirmation(const EVP_MD* md, const tls::ClientHello& inner, tls::ByteView inner_message,
                                          tls::ByteView server_hello_zeroed) {
  Bytes transcript(inner_message.begin(), inner_message.end());
  transcript.insert(transcript.end(), server_hello_zeroed.begin(), server_hello_zeroed.end());
  // A block of zeros as long as the digest, 32 bytes for SHA-256.
  const Bytes zero(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
  const tls::SecretBytes prk = tls::HkdfExtract(md, zero, inner.random);
  const tls::SecretBytes conf =
      tls::HkdfExpandLabel(md, prk.View(), "ech accept confirmation", tls::Hash(md, transcript), 8);
  std::array<uint8_t, 8> out{};
  std::copy(conf.View().begin(), conf.View().end(), out.begin());
  return out;
}

}  // namespace zelk::ech::handshake

namespace zelk::ech::handshake {
namespace {

// Takes sh by value, so zeroing its random leaves the caller's ServerHello alone. When ok is false
// the returned zeros are no confirmation and must not be used.
std::array<uint8_t, 8> ConfirmationOf(const EVP_MD* md, const tls::ClientHello& inner, tls::ByteView inner_message,
                                      tls::ServerHello sh, bool& ok) {
  // The client's ServerHello already contains the confirmation and the server's does not yet;
  // clearing these 8 bytes lets both hash the same message.
  std::fill(sh.random.end() - 8, sh.random.end(), 0);
  auto message = tls::MarshalServerHello(sh);
  ok = message.has_value();
  if (!ok) return {};
  return AcceptConfirmation(md, inner, inner_message, *message);
}

}  // namespace

// Call it once all other ServerHello fields are final: the hash covers them, so a later change
// would make the client see a rejection. On failure sh is left unchanged.
Result<> ConfirmServerHello(const EVP_MD* md, const OpenedClientHello& opened, tls::ServerHello& sh) {
  bool ok = false;
  const auto c = ConfirmationOf(md, opened.inner, opened.inner_message, sh, ok);
  if (!ok) return Fail(Error("ech: cannot confirm the ServerHello"));
  std::copy(c.begin(), c.end(), sh.random.end() - 8);
  return {};
}

bool ServerAccepted(const EVP_MD* md, const SealedClientHello& sealed, const tls::ServerHello& sh) {
  bool ok = false;
  const auto c = ConfirmationOf(md, sealed.inner, sealed.inner_message, sh, ok);
  // ok is tested first, since the zeros of a failed encoding would match a random that ends in
  // eight zero bytes.
  return ok && tls::SecretEqual(c, tls::ByteView(sh.random).last(8));
}

}  // namespace zelk::ech::handshake
