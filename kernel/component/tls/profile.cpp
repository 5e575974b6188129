#include "kernel/component/tls/profile.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <vector>

#include "kernel/common/log/log.h"

namespace zelk::tlsclient {
namespace {

uint64_t FreshSeed() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

Profile Named(std::string_view client, std::string_view version) {
  return Profile{std::string(client), std::string(version), std::nullopt, std::nullopt};
}

std::vector<std::pair<std::string_view, Profile>> BuildProfileTable() {
  Profile randomized{std::string(kRandomizedClient), "", FreshSeed(), DefaultRandomWeights()};
  return {
      {"chrome", Named("Chrome", "133")},
      {"firefox", Named("Firefox", "120")},
      {"safari", Named("Safari", "16.0")},
      {"ios", Named("iOS", "14")},
      {"android", Named("Android", "11")},
      {"edge", Named("Edge", "85")},
      {"360", Named("360Browser", "7.5")},
      {"qq", Named("QQBrowser", "11.1")},
      {"chrome120", Named("Chrome", "120")},
      {"firefox120", Named("Firefox", "120")},
      {"safari16", Named("Safari", "16.0")},
      {"chrome_psk", Named("Chrome", "100_PSK")},
      {"chrome_psk_shuffle", Named("Chrome", "106")},
      {"chrome_padding_psk_shuffle", Named("Chrome", "114_PSK")},
      {"chrome_pq", Named("Chrome", "115_PQ")},
      {"chrome_pq_psk", Named("Chrome", "115_PQ_PSK")},
      {"randomized", std::move(randomized)},
  };
}

const Profile* Lookup(std::string_view name) {
  for (const auto& [n, p] : FingerprintTable())
    if (n == name) return &p;
  return nullptr;
}

// The process's answer for "random", drawn at its first use.
const Profile& RandomChoice() {
  static std::once_flag once;
  static const Profile* chosen = nullptr;
  std::call_once(once, [] {
    struct Weighted {
      std::string_view name;
      int weight;
    };
    static constexpr std::array<Weighted, 4> kChoices = {{{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}}};
    std::random_device rd;
    int r = static_cast<int>(rd() % 12);
    std::string_view name;
    for (const auto& c : kChoices) {
      if (r < c.weight) {
        name = c.name;
        break;
      }
      r -= c.weight;
    }
    log::Debugln("initial random HelloID:{}", name);
    chosen = Lookup(name);
  });
  return *chosen;
}

// splitmix64: a small generator whose sequence is the same on every platform, so one seed
// gives one layout.
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  bool Coin(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Next() % i]);
  }

 private:
  uint64_t state_;
};

}  // namespace

RandomWeights DefaultRandomWeights() {
  RandomWeights w;
  w.TLSVersMaxTLS13 = 1.0;
  w.FirstKeyShareP256 = 0.0;
  return w;
}

std::span<const std::pair<std::string_view, Profile>> FingerprintTable() {
  static const auto table = BuildProfileTable();
  return table;
}

std::pair<Profile, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {Profile{}, false};
  if (name == "random") {
    const Profile& p = RandomChoice();
    log::Debugln("use initial random HelloID:{}", p.Client);
    return {p, true};
  }
  const Profile* p = Lookup(name);
  if (p == nullptr) {
    log::Warnln("wrong clientFingerprint:{}", name);
    return {Profile{}, false};
  }
  log::Debugln("use specified fingerprint:{}", p->Client);
  return {*p, true};
}

HelloLayout RandomizedLayout(uint64_t seed, const RandomWeights& w) {
  SeededRandom rng(seed);
  HelloLayout l;
  l.client = kRandomizedClient;
  const bool grease = rng.Coin(w.UseGrease);
  const bool tls13 = rng.Coin(w.TLSVersMaxTLS13);

  std::vector<uint16_t> tls13Suites = {0x1301, 0x1302, 0x1303};
  if (rng.Coin(w.ShuffleTLS13Ciphers)) rng.Shuffle(tls13Suites);
  std::vector<uint16_t> tls12Suites = {0xC02B, 0xC02F};  // always offered
  for (uint16_t s : {0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035})
    if (!rng.Coin(w.DropTLS12Cipher)) tls12Suites.push_back(s);
  rng.Shuffle(tls12Suites);
  if (grease) l.cipher_suites.push_back(kGrease);
  if (tls13) l.cipher_suites.insert(l.cipher_suites.end(), tls13Suites.begin(), tls13Suites.end());
  l.cipher_suites.insert(l.cipher_suites.end(), tls12Suites.begin(), tls12Suites.end());

  const bool pq = tls13 && rng.Coin(w.OfferX25519MLKEM768);
  if (grease) l.supported_groups.push_back(kGrease);
  if (pq) l.supported_groups.push_back(group::kX25519MLKEM768);
  l.supported_groups.insert(l.supported_groups.end(), {group::kX25519, group::kP256, group::kP384});
  if (tls13) {
    if (grease) l.key_shares.push_back(kGrease);
    if (rng.Coin(w.FirstKeyShareP256)) l.key_shares.push_back(group::kP256);
    if (pq) l.key_shares.push_back(group::kX25519MLKEM768);
    // A hybrid share already carries an X25519 key; a separate one is offered half the time.
    if (!pq || rng.Coin(0.5)) l.key_shares.push_back(group::kX25519);
    if (rng.Coin(w.SecondKeyShareP256) &&
        std::find(l.key_shares.begin(), l.key_shares.end(), group::kP256) == l.key_shares.end())
      l.key_shares.push_back(group::kP256);
    l.supported_versions = {0x0304, 0x0303};
    if (grease) l.supported_versions.insert(l.supported_versions.begin(), kGrease);
  }
  l.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

  std::vector<uint16_t> exts = {ext::kServerName,      ext::kExtendedMasterSecret, ext::kRenegotiationInfo,
                                ext::kSupportedGroups, ext::kECPointFormats,       ext::kSignatureAlgorithms};
  if (tls13) exts.insert(exts.end(), {ext::kKeyShare, ext::kPSKModes, ext::kSupportedVersions});
  if (rng.Coin(w.AppendALPN)) {
    exts.push_back(ext::kALPN);
    if (rng.Coin(w.ALPNHTTP11Only))
      l.alpn = {"http/1.1"};
    else
      l.alpn = {"h2", "http/1.1"};
  }
  if (rng.Coin(w.SessionTicket)) exts.push_back(ext::kSessionTicket);
  if (rng.Coin(w.StatusRequest)) exts.push_back(ext::kStatusRequest);
  if (rng.Coin(w.SCT)) exts.push_back(ext::kSCT);
  if (rng.Coin(w.CertCompression)) {
    exts.push_back(ext::kCompressCertificate);
    l.cert_compression = {2};
  }
  rng.Shuffle(exts);
  if (grease) exts.insert(exts.begin(), kGrease);
  if (grease) exts.push_back(kGreaseTail);
  if (rng.Coin(w.Padding)) {
    exts.push_back(ext::kPadding);
    l.padding = PaddingRule::kTo512;
  }
  l.extensions = std::move(exts);
  l.session_id_length = tls13 ? 32 : 0;
  return l;
}

std::shared_ptr<const HelloLayout> LayoutOf(const Profile& profile) {
  if (profile.Seed) {
    return std::make_shared<const HelloLayout>(
        RandomizedLayout(*profile.Seed, profile.Weights.value_or(DefaultRandomWeights())));
  }
  const HelloLayout* l = FindHelloLayout(profile.Client, profile.Version);
  if (l == nullptr) return nullptr;
  return std::shared_ptr<const HelloLayout>(l, [](const HelloLayout*) {});
}

}  // namespace zelk::tlsclient
