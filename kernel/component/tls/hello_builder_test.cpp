// Every profile's ClientHello, read back byte by byte, against its layout in the table.
#include "kernel/component/tls/hello_builder.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "kernel/component/tls/engine/constants.h"
#include "kernel/component/tls/profile.h"

namespace zelk::tlsclient {
namespace {

// A reader of its own, so the check does not lean on the codec that wrote the bytes.
struct Bytes {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  uint32_t Take(size_t n) {
    EXPECT_LE(pos + n, b.size());
    if (pos + n > b.size()) throw std::runtime_error("short");
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[pos++];
    return v;
  }
  std::vector<uint8_t> Slice(size_t n) {
    if (pos + n > b.size()) throw std::runtime_error("short");
    std::vector<uint8_t> out(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
    pos += n;
    return out;
  }
};

std::vector<uint16_t> U16s(const std::vector<uint8_t>& body, size_t lenBytes) {
  std::vector<uint8_t> copy = body;
  Bytes r{copy};
  size_t n = r.Take(lenBytes);
  EXPECT_EQ(n + lenBytes, body.size());
  std::vector<uint16_t> out;
  for (size_t i = 0; i < n / 2; ++i) out.push_back(static_cast<uint16_t>(r.Take(2)));
  return out;
}

std::vector<std::string> Protocols(const std::vector<uint8_t>& body, size_t lenBytes = 2) {
  Bytes r{body};
  size_t n = r.Take(lenBytes);
  EXPECT_EQ(n + lenBytes, body.size());
  std::vector<std::string> out;
  while (r.pos < body.size()) {
    auto p = r.Slice(r.Take(1));
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

// The layout's list with GREASE markers: equal apart from GREASE positions, which hold valid
// GREASE values.
void ExpectList(const std::vector<uint16_t>& want, const std::vector<uint16_t>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == kGrease)
      EXPECT_TRUE(tls::IsGrease(got[i])) << what << " at " << i;
    else
      EXPECT_EQ(want[i], got[i]) << what << " at " << i;
  }
}

size_t ShareLength(uint16_t g) {
  switch (g) {
    case group::kX25519:
      return 32;
    case group::kP256:
      return 65;
    case group::kP384:
      return 97;
    case group::kX25519MLKEM768:
      return 1216;
    default:
      return 1;  // GREASE
  }
}

struct Parsed {
  std::vector<uint16_t> suites;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> exts;
  size_t sessionIdLength = 0;
  const std::vector<uint8_t>* Find(uint16_t t) const {
    for (const auto& [type, body] : exts)
      if (type == t) return &body;
    return nullptr;
  }
};

Parsed Parse(const std::vector<uint8_t>& raw) {
  Parsed p;
  Bytes r{raw};
  EXPECT_EQ(r.Take(1), 1u);              // client_hello
  EXPECT_EQ(r.Take(3), raw.size() - 4);  // length
  EXPECT_EQ(r.Take(2), 0x0303u);         // legacy_version
  r.Slice(32);                           // random
  p.sessionIdLength = r.Take(1);
  r.Slice(p.sessionIdLength);
  size_t suites = r.Take(2);
  for (size_t i = 0; i < suites / 2; ++i) p.suites.push_back(static_cast<uint16_t>(r.Take(2)));
  EXPECT_EQ(r.Take(1), 1u);  // one compression method:
  EXPECT_EQ(r.Take(1), 0u);  // null
  size_t extLen = r.Take(2);
  EXPECT_EQ(r.pos + extLen, raw.size());
  while (r.pos < raw.size()) {
    uint16_t type = static_cast<uint16_t>(r.Take(2));
    p.exts.emplace_back(type, r.Slice(r.Take(2)));
  }
  return p;
}

// Checks one built hello against its layout; returns the extension order without GREASE
// values (as markers) for the shuffling checks.
std::vector<uint16_t> Check(const HelloLayout& l, const HelloState& s, const std::string& sni,
                            const std::string& name) {
  const Parsed p = Parse(s.raw);
  EXPECT_EQ(p.sessionIdLength, l.session_id_length) << name;
  ExpectList(l.cipher_suites, p.suites, name + " cipher suites");

  // Extension order: GREASE values valid, the first empty, the tail one a zero byte, and the
  // two different.
  std::vector<uint16_t> order;
  std::vector<uint16_t> greaseTypes;
  for (const auto& [type, body] : p.exts) {
    if (tls::IsGrease(type)) {
      greaseTypes.push_back(type);
      order.push_back(body.empty() ? kGrease : kGreaseTail);
      if (!body.empty()) EXPECT_EQ(body, std::vector<uint8_t>{0}) << name;
    } else {
      order.push_back(type);
    }
  }
  if (greaseTypes.size() == 2) EXPECT_NE(greaseTypes[0], greaseTypes[1]) << name;

  // The layout's slots that appear on the wire: padding only by the size rule, no PSK
  // without a session.
  std::vector<uint16_t> want;
  for (uint16_t t : l.extensions)
    if (t != ext::kPadding && t != ext::kPreSharedKey) want.push_back(t);
  const auto* pad = p.Find(ext::kPadding);
  const size_t unpadded = s.raw.size() - (pad ? pad->size() + 4 : 0);
  const bool wantPad = l.padding == PaddingRule::kTo512 &&
                       std::count(l.extensions.begin(), l.extensions.end(), ext::kPadding) && unpadded > 0xFF &&
                       unpadded < 0x200;
  EXPECT_EQ(pad != nullptr, wantPad) << name << " unpadded length " << unpadded;
  if (wantPad) {
    EXPECT_TRUE(std::all_of(pad->begin(), pad->end(), [](uint8_t b) { return b == 0; })) << name;
    EXPECT_EQ(s.raw.size(), unpadded < 508 ? 512u : unpadded + 5) << name;
    EXPECT_EQ(order.back(), ext::kPadding) << name;
  }
  std::vector<uint16_t> got = order;
  std::erase(got, ext::kPadding);
  if (l.shuffle_extensions) {
    EXPECT_EQ(std::multiset<uint16_t>(want.begin(), want.end()), std::multiset<uint16_t>(got.begin(), got.end()))
        << name;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i)
      if (IsPinnedExtension(want[i])) EXPECT_EQ(got[i], want[i]) << name << " pinned slot " << i;
  } else {
    EXPECT_EQ(want, got) << name;
  }

  if (const auto* b = p.Find(ext::kServerName)) {
    // list length, host_name type, name length, name
    EXPECT_EQ(b->size(), sni.size() + 5) << name;
    EXPECT_EQ(std::string(b->begin() + 5, b->end()), sni) << name;
  }
  if (const auto* b = p.Find(ext::kSupportedGroups)) ExpectList(l.supported_groups, U16s(*b, 2), name + " groups");
  if (const auto* b = p.Find(ext::kSignatureAlgorithms)) EXPECT_EQ(U16s(*b, 2), l.signature_algorithms) << name;
  if (const auto* b = p.Find(ext::kSupportedVersions))
    ExpectList(l.supported_versions, U16s(*b, 1), name + " versions");
  if (const auto* b = p.Find(ext::kDelegatedCredentials))
    EXPECT_EQ(U16s(*b, 2), l.delegated_credential_algorithms) << name;
  if (const auto* b = p.Find(ext::kCompressCertificate)) EXPECT_EQ(U16s(*b, 1), l.cert_compression) << name;
  if (const auto* b = p.Find(ext::kRecordSizeLimit))
    EXPECT_EQ(*b, (std::vector<uint8_t>{uint8_t(l.record_size_limit >> 8), uint8_t(l.record_size_limit)}));
  if (const auto* b = p.Find(ext::kALPN)) {
    std::vector<std::string> alpn(l.alpn.begin(), l.alpn.end());
    EXPECT_EQ(Protocols(*b), alpn) << name;
  }
  for (uint16_t t : {ext::kApplicationSettings, ext::kApplicationSettingsNew})
    if (const auto* b = p.Find(t)) {
      std::vector<std::string> alps(l.alps.begin(), l.alps.end());
      EXPECT_EQ(Protocols(*b), alps) << name;
    }
  if (const auto* b = p.Find(ext::kEncryptedClientHello)) {
    Bytes r{*b};
    EXPECT_EQ(r.Take(1), 0u);  // outer
    EXPECT_EQ(r.Take(2), 1u);  // HKDF-SHA256
    EXPECT_EQ(r.Take(2), 1u);  // AES-128-GCM
    r.Take(1);                 // config id
    EXPECT_EQ(r.Take(2), 32u);
    r.Slice(32);
    size_t payload = r.Take(2);
    EXPECT_NE(std::find(l.ech_payload_lengths.begin(), l.ech_payload_lengths.end(), payload),
              l.ech_payload_lengths.end())
        << name;
    EXPECT_EQ(r.pos + payload, b->size());
  }
  if (const auto* b = p.Find(ext::kKeyShare)) {
    Bytes r{*b};
    size_t n = r.Take(2);
    EXPECT_EQ(n + 2, b->size());
    std::vector<uint16_t> groups;
    std::vector<uint16_t> groupList = U16s(*p.Find(ext::kSupportedGroups), 2);
    while (r.pos < b->size()) {
      uint16_t g = static_cast<uint16_t>(r.Take(2));
      size_t len = r.Take(2);
      r.Slice(len);
      EXPECT_EQ(len, ShareLength(g)) << name << " share " << g;
      if (tls::IsGrease(g)) EXPECT_EQ(g, groupList.front()) << name << " GREASE share = GREASE group";
      groups.push_back(g);
    }
    ExpectList(l.key_shares, groups, name + " key shares");
  } else {
    EXPECT_TRUE(l.key_shares.empty()) << name;
  }
  return order;
}

TEST(HelloBuilder, EveryProfileSendsItsLayout) {
  for (const auto& [name, profile] : FingerprintTable()) {
    auto layout = LayoutOf(profile);
    ASSERT_NE(layout, nullptr) << name;
    // A short and a long name: small hellos take the padding rule, big ones do not.
    for (std::string sni : {std::string("a.io"), std::string(120, 'x') + ".example.com"}) {
      auto s = BuildHello(layout, {sni, {}});
      ASSERT_TRUE(s) << name << ": " << s.error().Message();
      Check(*layout, *s, sni, std::string(name));
      EXPECT_EQ(s->shares.size(), std::count_if(layout->key_shares.begin(), layout->key_shares.end(),
                                                [](uint16_t g) { return g != kGrease; }));
    }
  }
}

TEST(HelloBuilder, PaddingRuleFillsToFiveHundredTwelve) {
  EXPECT_EQ(PaddingBodyLength(255), std::nullopt);
  EXPECT_EQ(PaddingBodyLength(256), 252u);
  EXPECT_EQ(PaddingBodyLength(507), 1u);
  EXPECT_EQ(PaddingBodyLength(508), 1u);
  EXPECT_EQ(PaddingBodyLength(511), 1u);
  EXPECT_EQ(PaddingBodyLength(512), std::nullopt);
}

TEST(HelloBuilder, IPLiteralSendsNoServerName) {
  auto s = BuildHello(LayoutOf(GetFingerprint("chrome").first), {"192.0.2.1", {}});
  ASSERT_TRUE(s);
  EXPECT_EQ(Parse(s->raw).Find(ext::kServerName), nullptr);
}

// Shuffling profiles: over many hellos (1,200 in all) the pinned slots stay, every order is a
// permutation of the same set, and the orders really vary.
TEST(HelloBuilder, ShufflingProfilesKeepTheirInvariants) {
  for (const auto& [name, profile] : FingerprintTable()) {
    auto layout = LayoutOf(profile);
    if (!layout->shuffle_extensions) continue;
    std::set<std::vector<uint16_t>> orders;
    std::set<uint16_t> firstMovable;
    for (int i = 0; i < 200; ++i) {
      auto s = BuildHello(layout, {"www.example.com", {}});
      ASSERT_TRUE(s);
      auto order = Check(*layout, *s, "www.example.com", std::string(name));
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.front(), kGrease) << name;
      firstMovable.insert(order[1]);
      orders.insert(order);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(orders.size(), 190u) << name;
    EXPECT_GT(firstMovable.size(), 10u) << name;
  }
}

TEST(HelloBuilder, FixedProfilesNeverReorder) {
  auto layout = LayoutOf(GetFingerprint("firefox").first);
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 50; ++i) {
    auto s = BuildHello(layout, {"www.example.com", {}});
    ASSERT_TRUE(s);
    orders.insert(Check(*layout, *s, "www.example.com", "firefox"));
  }
  EXPECT_EQ(orders.size(), 1u);
}

TEST(HelloBuilder, GreaseValuesVaryBetweenHellos) {
  auto layout = LayoutOf(GetFingerprint("chrome").first);
  std::set<uint16_t> suites;
  for (int i = 0; i < 200; ++i) suites.insert(Parse(BuildHello(layout, {"a.io", {}})->raw).suites[0]);
  EXPECT_GT(suites.size(), 8u);
}

TEST(HelloBuilder, SetALPNReplacesOrAppends) {
  auto s = BuildHello(LayoutOf(GetFingerprint("chrome").first), {"a.io", {}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(SetALPN(*s, {"http/1.1"}));
  const Parsed chrome = Parse(s->raw);
  EXPECT_EQ(Protocols(*chrome.Find(ext::kALPN)), std::vector<std::string>{"http/1.1"});

  RandomWeights noALPN = DefaultRandomWeights();
  noALPN.AppendALPN = 0;
  auto layout = std::make_shared<const HelloLayout>(RandomizedLayout(7, noALPN));
  auto r = BuildHello(layout, {"a.io", {}});
  ASSERT_TRUE(r);
  ASSERT_EQ(Parse(r->raw).Find(ext::kALPN), nullptr);
  ASSERT_TRUE(SetALPN(*r, {"http/1.1"}));
  const Parsed appended = Parse(r->raw);
  const auto* alpn = appended.Find(ext::kALPN);
  ASSERT_NE(alpn, nullptr);
  EXPECT_EQ(Protocols(*alpn), std::vector<std::string>{"http/1.1"});
}

TEST(HelloBuilder, RemoveGroupDropsTheHybridGroupAndItsShare) {
  auto s = BuildHello(LayoutOf(GetFingerprint("chrome").first), {"a.io", {}});
  ASSERT_TRUE(s);
  ASSERT_NE(s->X25519Key(group::kX25519MLKEM768), nullptr);
  ASSERT_TRUE(RemoveGroup(*s, group::kX25519MLKEM768));
  const Parsed p = Parse(s->raw);
  auto groups = U16s(*p.Find(ext::kSupportedGroups), 2);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), group::kX25519MLKEM768), 0);
  auto shares = tls::DecodeClientKeyShares(*p.Find(ext::kKeyShare));
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 2u);  // GREASE and X25519
  EXPECT_EQ((*shares)[1].group, group::kX25519);
  ASSERT_EQ(s->shares.size(), 1u);
  EXPECT_EQ(s->shares[0]->Group(), group::kX25519);
  EXPECT_EQ(s->X25519Key(group::kX25519MLKEM768), nullptr);
  EXPECT_NE(s->X25519Key(group::kX25519), nullptr);
  // The padding rule is applied again to the smaller hello.
  const auto* pad = p.Find(ext::kPadding);
  const size_t unpadded = s->raw.size() - (pad ? pad->size() + 4 : 0);
  EXPECT_EQ(pad != nullptr, unpadded > 0xFF && unpadded < 0x200) << unpadded;

  auto f = BuildHello(LayoutOf(GetFingerprint("firefox").first), {"a.io", {}});
  ASSERT_TRUE(f);
  const auto before = f->raw;
  ASSERT_TRUE(RemoveGroup(*f, group::kX25519MLKEM768));
  EXPECT_EQ(f->raw, before);
}

}  // namespace
}  // namespace zelk::tlsclient
