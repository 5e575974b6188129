/*
 * Turns ZeroTier IDs and identities from text into values and back, and answers small questions
 * about them: whether a prefix holds an address, whether an event still fits a state, which MAC a
 * node gets. The ID parsers share one strict hex reader that demands an exact digit count, and
 * each then refuses its own reserved values. Identity parsing and the check of an already filled
 * identity go through the same address and key tests, so both accept the same forms. Nothing is
 * kept between calls, and bad input comes back as an error in the Result.
 */
#include "kernel/adapter/outbound/zerotiernode/types.h"

#include <charconv>

#include "kernel/common/netio/addr.h"

namespace zelk::outbound::zerotier {
namespace {

// The length is tested first, so short IDs are not padded and at most 16 digits reach the 64-bit
// value. from_chars stops at the first character that is not hex, as in "12g4", without an error;
// comparing end with the end of the text catches that.
std::optional<uint64_t> Hex(std::string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Looks at characters only, because a 128-digit key fits no integer type.
bool HexOfLength(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

constexpr size_t kKeyHexDigits = 128;  // two 32-byte keys

}  // namespace

Result<uint64_t> ParseNetworkID(std::string_view text) {
  auto v = Hex(text, 16);
  // v is tested first because the later tests dereference it. 0000000000ffffff is refused and
  // 0000000001000000 is the lowest ID that passes.
  if (!v || *v == 0 || (!IsAdHoc(*v) && *v <= 0xffffff)) return Failf("invalid ZeroTier network ID \"{}\"", text);
  return *v;
}

bool IsAdHoc(uint64_t networkID) { return (networkID >> 56) == 0xff; }

Result<NodeAddress> ParseNodeAddress(std::string_view text) {
  auto v = Hex(text, 10);
  // Ten digits are 40 bits, so the shift by 32 leaves the first byte: ff00000001 gives ff and is
  // refused.
  if (!v || *v == 0 || (*v >> 32) == 0xff) return Failf("invalid ZeroTier node address \"{}\"", text);
  return *v;
}

Result<uint64_t> ParseWorldID(std::string_view text) {
  auto v = Hex(text, 16);
  if (!v || *v == 0) return Failf("invalid ZeroTier world ID \"{}\"", text);
  return *v;
}

// The zero padding lets ParseNodeAddress read the result back: 1 becomes "0000000001".
std::string AddressText(NodeAddress a) { return fmt::format("{:010x}", a); }

// Call this only when a private key is present. Without one the text ends in a bare colon, which
// ParseIdentity refuses as an empty private key.
std::string Identity::Text() const { return PublicText() + ":" + privateKey; }
std::string Identity::PublicText() const { return AddressText(address) + ":0:" + publicKey; }

Result<Identity> ParseIdentity(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    // Empty fields are kept, so "a::b" gives three parts and a trailing colon gives one more empty
    // part.
    const size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  // The count is tested before parts[1] is read, since text without a colon has a single part.
  if (parts.size() < 3 || parts.size() > 4 || parts[1] != "0") return Fail(Error("invalid ZeroTier identity"));
  auto address = ParseNodeAddress(parts[0]);
  if (!address) return Fail(Error("invalid ZeroTier identity: bad address"));
  if (!HexOfLength(parts[2], kKeyHexDigits)) return Fail(Error("invalid ZeroTier identity: bad public key"));
  Identity id{*address, std::string(parts[2]), parts.size() == 4 ? std::string(parts[3]) : std::string()};
  if (parts.size() == 4 && !HexOfLength(parts[3], kKeyHexDigits))
    return Fail(Error("invalid ZeroTier identity: bad private key"));
  return id;
}

Result<void> ValidateIdentity(const Identity& id) {
  // The address is printed and parsed again to apply the parser's rules. A value above 40 bits
  // prints as more than ten digits and fails on length.
  if (!ParseNodeAddress(AddressText(id.address))) return Fail(Error("invalid ZeroTier identity: bad address"));
  if (!HexOfLength(id.publicKey, kKeyHexDigits)) return Fail(Error("invalid ZeroTier identity: bad public key"));
  if (id.HasPrivate() && !HexOfLength(id.privateKey, kKeyHexDigits))
    return Fail(Error("invalid ZeroTier identity: bad private key"));
  return {};
}

Error ErrNoPrivateKey() { return Error("ZeroTier identity has no private key"); }
Error ErrIdentityCollision() { return Error("ZeroTier identity collision"); }

// Addresses of different families never match, and bits of 0 matches every address of the same
// family because the loop does not run. bits must not exceed 128, as it decides how far the
// 16-byte arrays are read.
bool Prefix::Contains(const netio::IPAddr& ip) const {
  if (ip.is_v4() != addr.is_v4()) return false;
  auto bytesOf = [](const netio::IPAddr& a) {
    std::array<uint8_t, 16> out{};
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    } else {
      out = a.to_v6().to_bytes();
    }
    return out;
  };
  const auto a = bytesOf(addr), b = bytesOf(ip);
  int left = bits;
  for (size_t i = 0; left > 0; ++i, left -= 8) {
    // For a /20, left is 20, 12 and 4, which gives the masks ff, ff and f0; the cast drops the
    // bits shifted above the byte.
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string PrefixText(const Prefix& p) { return fmt::format("{}/{}", p.addr.to_string(), p.bits); }

Result<std::string> LoginURL(const AuthInfo& auth) {
  if (auth.version == 1) return Fail(Error("ZeroTier SSO v1 OIDC authentication is unsupported"));
  if (auth.authenticationURL.empty()) return Fail(Error("ZeroTier authentication URL is unavailable"));
  const std::string& url = auth.authenticationURL;
  const size_t scheme = url.find("://");
  // A URL without "://" gets an empty name and fails the next test, so scheme + 3 below is
  // computed only from a real position. The comparison is case-sensitive.
  const std::string_view name =
      scheme == std::string::npos ? std::string_view() : std::string_view(url).substr(0, scheme);
  if (name != "http" && name != "https") return Fail(Error("invalid ZeroTier authentication URL"));
  const std::string_view rest = std::string_view(url).substr(scheme + 3);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Skips user information: "u@h:80" leaves "h:80". What remains may not be empty or start with a
  // colon, which would be a port without a host.
  const std::string_view hostOnly = host.substr(host.find('@') == std::string_view::npos ? 0 : host.find('@') + 1);
  if (hostOnly.empty() || hostOnly.front() == ':') return Fail(Error("invalid ZeroTier authentication URL"));
  return url;
}

std::string_view RoleName(PeerRole r) {
  switch (r) {
    case PeerRole::Leaf:
      return "leaf";
    case PeerRole::Moon:
      return "moon";
    case PeerRole::Planet:
      return "planet";
  }
  return "leaf";
}

std::string EndpointText(const Endpoint& e) {
  if (!e.ip) return fmt::format(":{}", e.port);
  return netio::JoinHostPort(e.ip->to_string(), e.port);
}

bool EventMatchesState(const Event& e, const std::optional<NetworkState>& state) {
  // False when there is no state, so a status event for a network the node no longer knows counts
  // as outdated.
  auto status = [&](NetworkStatus s) { return state && state->status == s; };
  switch (static_cast<EventKind>(e.kind)) {
    case EventKind::NetworkConfigReady:
    case EventKind::NetworkConfigChanged:
      return status(NetworkStatus::OK);
    case EventKind::NetworkAccessDenied:
      return status(NetworkStatus::AccessDenied);
    case EventKind::NetworkNotFound:
      return status(NetworkStatus::NotFound);
    case EventKind::NetworkAuthRequired:
      // The status alone is not enough: a newer login request keeps the same status but carries
      // other login data, which makes the older event outdated.
      return status(NetworkStatus::AuthenticationRequired) && state->auth == e.auth;
    case EventKind::NetworkLeft:
      return !state.has_value();
    // Node and peer events, NetworkConfigPending and unknown numbers are not tied to a status and
    // pass.
    default:
      return true;
  }
}

MAC MACFor(uint64_t networkID, NodeAddress node) {
  // First octet from the network (locally administered, never multicast), then the node's
  // 40 bits mixed with the network's so that one node has a different MAC on each network.
  const uint64_t first = ((networkID & 0xfe) | 0x02) & 0xff;
  // Folds the upper bits of the network ID into the low 40. For network 8056c2e21c000001 the low
  // 40 bits of mix are 624a42b4df, and node 1122334455 gets the MAC 02736871f08a.
  const uint64_t mix = networkID ^ (networkID >> 24) ^ (networkID >> 40);
  // The mask keeps the mixed bits out of the first octet. Since XOR can be undone, two nodes on
  // one network never share a MAC.
  return (first << 40) | ((node ^ mix) & 0xffffffffffULL);
}

}  // namespace zelk::outbound::zerotier
