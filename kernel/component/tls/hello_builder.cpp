#include "kernel/component/tls/hello_builder.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "kernel/common/mlkem/mlkem.h"
#include "kernel/common/utils/random.h"

namespace zelk::tlsclient {
namespace {

// One GREASE value per slot kind, chosen per ClientHello; the two GREASE extensions differ.
struct GreaseValues {
  uint16_t cipher, group, ext1, ext2, version;

  static GreaseValues Draw() {
    std::array<uint8_t, 5> r{};
    utils::RandomBytes(r.data(), r.size());
    auto value = [](uint8_t b) { return static_cast<uint16_t>(((b & 0xF0) | 0x0A) * 0x101); };
    GreaseValues g{value(r[0]), value(r[1]), value(r[2]), value(r[3]), value(r[4])};
    if (g.ext1 == g.ext2) g.ext2 ^= 0x1010;
    return g;
  }
};

bool IsIPLiteral(const std::string& host) {
  std::array<uint8_t, 16> buf{};
  return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

std::vector<uint16_t> WithGrease(const std::vector<uint16_t>& list, uint16_t grease) {
  std::vector<uint16_t> out = list;
  for (auto& v : out)
    if (v == kGrease) v = grease;
  return out;
}

void PutU16(tls::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

tls::Bytes CompressCertificateBody(const std::vector<uint16_t>& algorithms) {
  tls::Bytes b{static_cast<uint8_t>(algorithms.size() * 2)};
  for (uint16_t a : algorithms) PutU16(b, a);
  return b;
}

tls::Bytes ApplicationSettingsBody(const std::vector<std::string_view>& protocols) {
  tls::Bytes list;
  for (auto p : protocols) {
    list.push_back(static_cast<uint8_t>(p.size()));
    list.insert(list.end(), p.begin(), p.end());
  }
  tls::Bytes b;
  PutU16(b, static_cast<uint16_t>(list.size()));
  b.insert(b.end(), list.begin(), list.end());
  return b;
}

// An ECH extension that looks like a real outer one (RFC 9849 GREASE): HKDF-SHA256 with
// AES-128-GCM, a random config id, a random X25519 encapsulated key and a random payload.
tls::Bytes GreaseECHBody(const std::vector<uint16_t>& payloadLengths) {
  const uint16_t payload = payloadLengths[utils::RandomBelow(static_cast<uint32_t>(payloadLengths.size()))];
  tls::Bytes b = {0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  utils::RandomBytes(&b[5], 1);
  PutU16(b, 32);
  size_t at = b.size();
  b.resize(at + 32);
  utils::RandomBytes(&b[at], 32);
  PutU16(b, payload);
  at = b.size();
  b.resize(at + payload);
  utils::RandomBytes(&b[at], payload);
  return b;
}

// The ML-KEM-768 half of a hybrid share.
class KemKey final : public tls::KemDecapsulator {
 public:
  KemKey() : pair_(mlkem::GenerateKey()) {}
  tls::ByteView EncapsulationKey() const override { return pair_.EncapsulationKey; }
  Result<tls::SecretBytes> Decapsulate(tls::ByteView ciphertext) override {
    auto s = mlkem::Decapsulate(pair_.DecapsulationKey, ciphertext);
    if (!s) return Fail(s.error());
    tls::SecretBytes out(tls::Bytes(s->begin(), s->end()));
    OPENSSL_cleanse(s->data(), s->size());
    return out;
  }

 private:
  mlkem::KeyPair pair_;
};

// A fresh share of the group; X25519 private keys (also the hybrid's half) are kept aside.
Result<std::unique_ptr<tls::KeyShare>> NewShare(uint16_t grp, HelloState& s) {
  if (grp == group::kX25519MLKEM768) {
    auto x = tls::EcdheShare::New(group::kX25519);
    if (!x) return Fail(x.error());
    auto priv = (*x)->PrivateKey();
    if (!priv) return Fail(priv.error());
    s.x25519_keys.emplace_back(grp, std::move(*priv));
    return tls::NewHybridShare(std::make_unique<KemKey>(), std::move(*x));
  }
  if (!tls::IsEcdheGroup(grp)) return Failf("unsupported key share group {:#x}", grp);
  auto share = tls::EcdheShare::New(grp);
  if (!share) return Fail(share.error());
  if (grp == group::kX25519) {
    auto priv = (*share)->PrivateKey();
    if (!priv) return Fail(priv.error());
    s.x25519_keys.emplace_back(grp, std::move(*priv));
  }
  return std::unique_ptr<tls::KeyShare>(std::move(*share));
}

Result<tls::Extension> BuildExtension(uint16_t slot, const HelloLayout& l, const HelloParams& p, const GreaseValues& g,
                                      HelloState& s, bool& skip) {
  skip = false;
  tls::Extension e{slot, {}};
  switch (slot) {
    case kGrease:
      e.type = g.ext1;
      break;
    case kGreaseTail:
      e.type = g.ext2;
      e.data = {0};
      break;
    case ext::kServerName:
      if (p.server_name.empty() || IsIPLiteral(p.server_name))
        skip = true;
      else
        e.data = tls::EncodeServerName(p.server_name);
      break;
    case ext::kExtendedMasterSecret:
    case ext::kSessionTicket:
    case ext::kSCT:
    case ext::kChannelID:
      break;
    case ext::kRenegotiationInfo:
      e.data = {0};
      break;
    case ext::kSupportedGroups:
      e.data = tls::EncodeU16List(WithGrease(l.supported_groups, g.group));
      break;
    case ext::kECPointFormats:
      e.data = tls::EncodeU8List({0});
      break;
    case ext::kALPN: {
      std::vector<std::string> protocols = p.alpn;
      if (protocols.empty())
        for (auto a : l.alpn) protocols.emplace_back(a);
      if (protocols.empty()) {
        skip = true;
        break;
      }
      auto body = tls::EncodeALPN(protocols);
      if (!body) return Fail(body.error());
      e.data = std::move(*body);
      break;
    }
    case ext::kStatusRequest:
      e.data = {1, 0, 0, 0, 0};  // OCSP, no responder ids, no extensions
      break;
    case ext::kSignatureAlgorithms:
      e.data = tls::EncodeU16List(l.signature_algorithms);
      break;
    case ext::kDelegatedCredentials:
      e.data = tls::EncodeU16List(l.delegated_credential_algorithms);
      break;
    case ext::kKeyShare: {
      std::vector<tls::KeyShareEntry> shares;
      for (uint16_t grp : l.key_shares) {
        if (grp == kGrease) {
          shares.push_back({g.group, {0}});
          continue;
        }
        auto share = NewShare(grp, s);
        if (!share) return Fail(share.error());
        auto pub = (*share)->Public();
        shares.push_back({grp, tls::Bytes(pub.begin(), pub.end())});
        s.shares.push_back(std::move(*share));
      }
      e.data = tls::EncodeClientKeyShares(shares);
      break;
    }
    case ext::kPSKModes:
      e.data = tls::EncodeU8List({1});  // psk_dhe_ke
      break;
    case ext::kSupportedVersions:
      e.data = tls::EncodeSupportedVersions(WithGrease(l.supported_versions, g.version));
      break;
    case ext::kCompressCertificate:
      e.data = CompressCertificateBody(l.cert_compression);
      break;
    case ext::kApplicationSettings:
    case ext::kApplicationSettingsNew:
      e.data = ApplicationSettingsBody(l.alps);
      break;
    case ext::kRecordSizeLimit:
      PutU16(e.data, l.record_size_limit);
      break;
    case ext::kEncryptedClientHello:
      e.data = GreaseECHBody(l.ech_payload_lengths);
      break;
    case ext::kPadding:       // placed by Rebuild
    case ext::kPreSharedKey:  // only with a session to resume, which this client never keeps
      skip = true;
      break;
    default:
      return Failf("unsupported extension {} in ClientHello layout", slot);
  }
  return e;
}

// Chrome's permutation: the extensions between the pinned ones change places.
std::vector<uint16_t> ShuffledSlots(const HelloLayout& l) {
  std::vector<uint16_t> order = l.extensions;
  if (!l.shuffle_extensions) return order;
  std::vector<size_t> movable;
  for (size_t i = 0; i < order.size(); ++i)
    if (!IsPinnedExtension(order[i])) movable.push_back(i);
  std::vector<uint16_t> values;
  for (size_t i : movable) values.push_back(order[i]);
  for (size_t i = values.size(); i > 1; --i)
    std::swap(values[i - 1], values[utils::RandomBelow(static_cast<uint32_t>(i))]);
  for (size_t k = 0; k < movable.size(); ++k) order[movable[k]] = values[k];
  return order;
}

}  // namespace

const tls::SecretBytes* HelloState::X25519Key(uint16_t grp) const {
  for (const auto& [g, key] : x25519_keys)
    if (g == grp) return &key;
  return nullptr;
}

std::optional<size_t> PaddingBodyLength(size_t length) {
  if (length <= 0xFF || length >= 0x200) return std::nullopt;
  size_t pad = 0x200 - length;
  return pad >= 4 + 1 ? pad - 4 : 1;
}

Result<HelloState> BuildHello(std::shared_ptr<const HelloLayout> layout, const HelloParams& params) {
  if (!layout) return Failf("no ClientHello layout");
  const HelloLayout& l = *layout;
  HelloState s;
  s.layout = layout;
  const GreaseValues g = GreaseValues::Draw();
  s.hello.legacy_version = tls::kVersionTLS12;
  utils::RandomBytes(s.hello.random.data(), s.hello.random.size());
  s.hello.session_id.resize(l.session_id_length);
  if (!s.hello.session_id.empty()) utils::RandomBytes(s.hello.session_id.data(), s.hello.session_id.size());
  s.hello.cipher_suites = WithGrease(l.cipher_suites, g.cipher);
  s.hello.compression_methods = {0};
  for (uint16_t slot : ShuffledSlots(l)) {
    bool skip = false;
    auto e = BuildExtension(slot, l, params, g, s, skip);
    if (!e) return Fail(e.error());
    if (!skip) s.hello.extensions.push_back(std::move(*e));
  }
  if (auto r = Rebuild(s); !r) return Fail(r.error());
  return s;
}

Result<void> Rebuild(HelloState& s) {
  auto& exts = s.hello.extensions;
  std::erase_if(exts, [](const tls::Extension& e) { return e.type == ext::kPadding; });
  // Drop private halves whose shares are gone.
  std::vector<uint16_t> offered;
  if (const auto* ks = tls::FindExtension(exts, ext::kKeyShare)) {
    auto shares = tls::DecodeClientKeyShares(ks->data);
    if (!shares) return Fail(shares.error());
    for (const auto& sh : *shares) offered.push_back(sh.group);
  }
  auto gone = [&](uint16_t grp) { return std::find(offered.begin(), offered.end(), grp) == offered.end(); };
  std::erase_if(s.shares, [&](const auto& k) { return gone(k->Group()); });
  std::erase_if(s.x25519_keys, [&](const auto& k) { return gone(k.first); });
  auto raw = tls::MarshalClientHello(s.hello);
  if (!raw) return Fail(raw.error());
  const bool padded =
      s.layout && s.layout->padding == PaddingRule::kTo512 &&
      std::find(s.layout->extensions.begin(), s.layout->extensions.end(), ext::kPadding) != s.layout->extensions.end();
  if (padded) {
    // The padding extension adds its own 4-byte header to the message.
    if (auto n = PaddingBodyLength(raw->size() + (exts.empty() ? 2 : 0))) {
      auto it =
          std::find_if(exts.begin(), exts.end(), [](const tls::Extension& e) { return e.type == ext::kPreSharedKey; });
      exts.insert(it, tls::Extension{ext::kPadding, tls::Bytes(*n, 0)});
      raw = tls::MarshalClientHello(s.hello);
      if (!raw) return Fail(raw.error());
    }
  }
  s.raw = std::move(*raw);
  return {};
}

Result<void> SetALPN(HelloState& s, const std::vector<std::string>& protocols) {
  auto body = tls::EncodeALPN(protocols);
  if (!body) return Fail(body.error());
  if (auto* e = tls::FindExtension(s.hello.extensions, ext::kALPN)) {
    e->data = std::move(*body);
  } else {
    // Appended after the others, but ahead of the GREASE tail and padding like a browser.
    auto& exts = s.hello.extensions;
    auto it = std::find_if(exts.begin(), exts.end(), [](const tls::Extension& x) {
      return x.type == ext::kPadding || x.type == ext::kPreSharedKey;
    });
    exts.insert(it, tls::Extension{ext::kALPN, std::move(*body)});
  }
  return Rebuild(s);
}

Result<void> RemoveGroup(HelloState& s, uint16_t grp) {
  if (auto* e = tls::FindExtension(s.hello.extensions, ext::kSupportedGroups)) {
    auto groups = tls::DecodeU16List(e->data);
    if (!groups) return Fail(groups.error());
    std::erase(*groups, grp);
    e->data = tls::EncodeU16List(*groups);
  }
  if (auto* e = tls::FindExtension(s.hello.extensions, ext::kKeyShare)) {
    auto shares = tls::DecodeClientKeyShares(e->data);
    if (!shares) return Fail(shares.error());
    std::erase_if(*shares, [&](const tls::KeyShareEntry& k) { return k.group == grp; });
    e->data = tls::EncodeClientKeyShares(*shares);
  }
  return Rebuild(s);
}

}  // namespace zelk::tlsclient
