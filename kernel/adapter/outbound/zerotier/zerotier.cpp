#include "kernel/adapter/outbound/zerotier/zerotier.h"

#include <openssl/sha.h>

#include <charconv>
#include <set>

#include "kernel/adapter/outbound/tunneldns/tunneldns.h"
#include "kernel/api/path.h"
#include "kernel/component/ca/certificate.h"

namespace zelk::outbound {
namespace {

constexpr int kMinMTU = 1280, kMaxMTU = 10000;
constexpr int kMinPhysicalMTU = 510, kMaxPhysicalMTU = 10324;
constexpr uint32_t kMaxTraceLevel = 30;

std::optional<uint64_t> Hex(std::string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool HexOfLength(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "zerotier/<network>-<first 6 bytes of SHA-256(name) in hex>".
std::string DefaultStateDir(const ZeroTierOption& o) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(o.Name.data()), o.Name.size(), digest);
  return fmt::format("zerotier/{}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", o.Network, digest[0], digest[1], digest[2],
                     digest[3], digest[4], digest[5]);
}

Result<void> CheckTransport(const ZeroTierOption& o) {
  if (o.PrimaryPort < 0 || o.PrimaryPort > 65535) return Fail(Error("ZeroTier primary port must be between 0 and 65535"));
  if (o.SecondaryPort < -1 || o.SecondaryPort > 65535)
    return Fail(Error("ZeroTier secondary port must be between -1 and 65535"));
  if (o.PrimaryPort != 0 && o.PrimaryPort == o.SecondaryPort)
    return Fail(Error("ZeroTier primary and secondary ports must differ"));
  if (!o.TCPFallbackRelay.empty()) {
    auto hp = netio::SplitHostPort(o.TCPFallbackRelay);
    if (!hp) return Failf("invalid ZeroTier TCP fallback relay: {}", Errorf("address {}: missing port in address", o.TCPFallbackRelay));
    uint32_t port = 0;
    auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
    if (hp->first.empty() || ec != std::errc() || end != hp->second.data() + hp->second.size() || port == 0 || port > 65535)
      return Failf("invalid ZeroTier TCP fallback relay: {}", Error("relay host and port must be non-zero"));
  }
  return {};
}

}  // namespace

namespace zerotier {

Result<uint64_t> ParseNetworkID(std::string_view text) {
  auto v = Hex(text, 16);
  const bool adhoc = v && (*v >> 56) == 0xff;
  if (!v || *v == 0 || (!adhoc && *v <= 0xffffff)) return Failf("invalid ZeroTier network ID \"{}\"", text);
  return *v;
}

Result<uint64_t> ParseNodeAddress(std::string_view text) {
  auto v = Hex(text, 10);
  if (!v || *v == 0 || (*v >> 32) == 0xff) return Failf("invalid ZeroTier node address \"{}\"", text);
  return *v;
}

Result<IdentityText> ParseIdentity(std::string_view text) {
  // address ":0:" public key (64 bytes in hex) [":" private key (64 bytes in hex)]
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (parts.size() < 3 || parts.size() > 4 || parts[1] != "0") return Fail(Error("invalid ZeroTier identity"));
  auto address = ParseNodeAddress(parts[0]);
  if (!address) return Fail(Error("invalid ZeroTier identity: bad address"));
  if (!HexOfLength(parts[2], 128)) return Fail(Error("invalid ZeroTier identity: bad public key"));
  IdentityText out{*address, parts.size() == 4};
  if (out.hasPrivate && !HexOfLength(parts[3], 128)) return Fail(Error("invalid ZeroTier identity: bad private key"));
  return out;
}

Error ErrNoNodeLibrary() { return Error("zerotier: the ZeroTier node library is not available in this build"); }

}  // namespace zerotier

ZeroTier::ZeroTier(BaseOption base, ZeroTierOption option) : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.NewDialer(DialOptions());
}

ZeroTier::~ZeroTier() { (void)Close(); }

Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption o) {
  auto network = zerotier::ParseNetworkID(o.Network);
  if (!network) return Fail(network.error());
  if (!o.IdentitySecret.empty()) {
    auto id = zerotier::ParseIdentity(o.IdentitySecret);
    if (!id) return Failf("parse ZeroTier identity-secret: {}", id.error());
    if (!id->hasPrivate)
      return Failf("ZeroTier identity-secret must contain private keys: {}", Error("ZeroTier identity has no private key"));
  }
  if (o.MTU != 0 && (o.MTU < kMinMTU || o.MTU > kMaxMTU)) return Failf("ZeroTier MTU must be between {} and {}", kMinMTU, kMaxMTU);
  if (o.PhysicalMTU != 0 && (o.PhysicalMTU < kMinPhysicalMTU || o.PhysicalMTU > kMaxPhysicalMTU))
    return Failf("ZeroTier physical MTU must be between {} and {}", kMinPhysicalMTU, kMaxPhysicalMTU);
  if (!o.Planet.empty()) {
    o.Planet = api::Path().Resolve(o.Planet);
    if (!api::Path().IsSafePath(o.Planet)) return Fail(api::Path().ErrNotSafePath(o.Planet));
    auto planet = ca::ReadFile(o.Planet);
    if (!planet) return Failf("read ZeroTier planet: {}", planet.error());
  }
  std::set<uint64_t> worlds;
  for (const auto& orbit : o.Orbit) {
    auto world = Hex(orbit.World, 16);
    if (!world || *world == 0) return Failf("invalid ZeroTier world ID \"{}\"", orbit.World);
    if (auto seed = zerotier::ParseNodeAddress(orbit.Seed); !seed) return Fail(seed.error());
    if (!worlds.insert(*world).second) return Failf("duplicate ZeroTier orbit world {:016x}", *world);
  }
  if (o.TCPFallbackMode.empty()) o.TCPFallbackMode = "auto";
  if (o.TCPFallbackMode != "auto" && o.TCPFallbackMode != "force" && o.TCPFallbackMode != "disable")
    return Failf("invalid ZeroTier TCP fallback mode \"{}\"; expected auto, force, or disable", o.TCPFallbackMode);
  o.IPStack.normalize();
  if (auto v = o.IPStack.validate(); !v) return Fail(v.error());
  if (!o.RemoteTraceTarget.empty() && !zerotier::ParseNodeAddress(o.RemoteTraceTarget))
    return Fail(Error("ZeroTier remote trace target must be a 10-digit node ID"));
  if (o.RemoteTraceLevel > kMaxTraceLevel)
    return Failf("ZeroTier remote trace level must be between {} and {}", 0, kMaxTraceLevel);
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    if (auto parsed = tunneldns::ParseNameServers(o.Dns); !parsed) return Fail(parsed.error());
  }
  o.StateDir = api::Path().Resolve(o.StateDir.empty() ? DefaultStateDir(o) : o.StateDir);
  if (!api::Path().IsSafePath(o.StateDir)) return Fail(api::Path().ErrNotSafePath(o.StateDir));
  if (auto r = CheckTransport(o); !r) return Fail(r.error());
  auto base = BaseOptionOf(o, o.Name, o.Network, api::AdapterType::ZeroTier, o.UDP);
  base.TFO = base.MPTCP = false;
  auto z = std::make_shared<ZeroTier>(std::move(base), std::move(o));
  z->networkID_ = *network;
  return z;
}

Result<void> ZeroTier::start() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("ZeroTier outbound closed"));
  // Checked before the state directory is made, so a failed start leaves nothing on disk.
  return Fail(zerotier::ErrNoNodeLibrary());
}

netio::Task<Result<api::ConnPtr>> ZeroTier::DialContext(Context, api::MetadataPtr) {
  if (auto r = start(); !r) co_return Fail(std::move(r.error()));
  co_return Fail(Error("ZeroTier stack is not ready"));
}

netio::Task<Result<api::PacketConnPtr>> ZeroTier::ListenPacketContext(Context, api::MetadataPtr) {
  if (auto r = start(); !r) co_return Fail(std::move(r.error()));
  co_return Fail(Error("ZeroTier stack is not ready"));
}

api::ProxyInfo ZeroTier::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> ZeroTier::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

}  // namespace zelk::outbound
