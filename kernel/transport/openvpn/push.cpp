/*
 * Turns the zero-terminated text messages of the control stream into PushReply records and errors.
 * takePushReply cuts a byte buffer with splitControlMessages, parses the push and auth-pending
 * messages in it, folds them together through mergePushReply and hands back the unterminated tail
 * for the next read. controlMessageError looks at the same bytes for messages that end the session
 * and consumes nothing; it has to run before takePushReply, which drops the complete messages and
 * skips malformed replies without reporting them. No state is kept here, so the caller carries the
 * buffer and the accumulated reply between calls.
 */
#include "kernel/transport/openvpn/push.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "kernel/common/structure/scalar.h"
#include "kernel/common/utils/text.h"
#include "kernel/component/cidr/ip_prefix.h"

namespace zelk::transport::openvpn {
namespace {

std::string_view TrimNUL(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Stream extraction skips runs of whitespace, so no field is empty and a blank input gives an
// empty vector.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

Result<netio::IPAddr> ParseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return Failf("ParseAddr({}): unable to parse IP", utils::Quote(s));
  return a;
}

std::optional<int> MaskSize(const boost::asio::ip::address_v4& m) {
  const uint32_t v = m.to_uint();
  int ones = 0;
  bool zero = false;
  for (int i = 31; i >= 0; --i) {
    if (v >> i & 1) {
      if (zero) return std::nullopt;
      ++ones;
    } else {
      zero = true;
    }
  }
  return ones;
}

Result<IPPrefix> ParsePrefix(std::string_view s) {
  auto p = cidr::ParsePrefix(s);
  if (!p) return Fail(std::move(p.error()));
  return IPPrefix{p->Addr, p->Bits};
}

bool Plain4(const netio::IPAddr& a) { return a.is_v4(); }

// Tries the trimmed text as it stands, then once more with padding added: "dXNlcg" has 6
// characters, so (4 - 6 % 4) % 4 = 2 signs are appended and it decodes to "user".
Result<std::string> DecodeTokenUser(std::string_view text) {
  const std::string t(utils::TrimSpace(text));
  if (auto d = structure::DecodeBase64(t)) return *d;
  std::string padded = t;
  // A remainder of 1 leaves a lone character with 6 bits, less than one byte, which no padding can
  // complete. Text that already contains '=' gets no second try either.
  if (t.find('=') == std::string::npos && t.size() % 4 != 1)
    padded.append((4 - t.size() % 4) % 4, '=');
  else
    return Failf("illegal base64 data at input byte {}", t.size());
  return structure::DecodeBase64(padded);
}

// Older entries come first, then those of newer that are not yet present. out may be the same
// vector as newer, as in mergePushReply, because the result is built in merged and moved over
// after newer has been read. When older is empty, out stays untouched, so it must already hold the
// newer entries.
template <class T>
void AppendNew(std::vector<T>& out, const std::vector<T>& older, const std::vector<T>& newer) {
  if (older.empty()) return;
  std::vector<T> merged = older;
  for (const auto& e : newer)
    if (std::find(merged.begin(), merged.end(), e) == merged.end()) merged.push_back(e);
  out = std::move(merged);
}

}  // namespace

std::string IPPrefix::String() const { return addr.to_string() + "/" + std::to_string(bits); }

// The flag depends on the token alone; the user may be empty while it is true.
std::tuple<std::string, std::string, bool> PushReply::AuthToken() const {
  if (AuthTokenPass.empty()) return {"", "", false};
  return {AuthTokenUser, AuthTokenPass, true};
}

std::vector<std::string> splitPushOptions(std::string_view message) {
  message = TrimNUL(message);
  std::vector<std::string> out;
  bool first = true;
  for (size_t at = 0; at <= message.size();) {
    // Without a further comma the end is clamped to the message size, so the last piece is still
    // taken and at then steps past the end, which stops the loop.
    const size_t end = std::min(message.find(',', at), message.size());
    const auto piece = message.substr(at, end - at);
    at = end + 1;
    // The header is dropped in first place only; the same word further on is kept as an option.
    if (first && piece == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    const auto t = utils::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Result<IPPrefix> parseIPv4Ifconfig(std::string_view addr, std::string_view second) {
  auto a = ParseIP(addr);
  if (!a) return Failf("parse pushed ipv4 address {}: {}", utils::Quote(addr), a.error());
  auto m = ParseIP(second);
  if (!m) return Failf("parse pushed ipv4 mask {}: {}", utils::Quote(second), m.error());
  if (!Plain4(*a) || !Plain4(*m)) return Fail(Error("openvpn ifconfig requires ipv4 address and mask"));
  if (auto bits = MaskSize(m->to_v4())) return IPPrefix{*a, *bits};
  return IPPrefix{*a, 32};
}

// Stricter than parseIPv4Ifconfig: a mask with a gap is an error here. The network address is kept
// as sent, with no host bits cleared.
Result<IPPrefix> parseIPv4Route(std::string_view network, std::string_view mask) {
  auto a = ParseIP(network);
  if (!a) return Failf("parse route network {}: {}", utils::Quote(network), a.error());
  auto m = ParseIP(mask);
  if (!m) return Failf("parse route mask {}: {}", utils::Quote(mask), m.error());
  if (!Plain4(*a) || !Plain4(*m)) return Fail(Error("openvpn route requires ipv4 address and mask"));
  auto bits = MaskSize(m->to_v4());
  if (!bits) return Failf("invalid route mask {}", utils::Quote(mask));
  return IPPrefix{*a, *bits};
}

// Options apply in order, so lists grow and a repeated single value such as cipher keeps its last
// setting. A bad route or DNS address costs just that entry, but a bad ifconfig, ifconfig-ipv6,
// peer-id, auth-token-user or push-continuation fails the whole reply. Unknown options are passed
// over, and so are known ones with too few arguments, apart from push-continuation, which insists
// on exactly one.
Result<PushReply> parsePushReplyInner(std::string_view message) {
  message = TrimNUL(message);
  if (!message.starts_with("PUSH_REPLY")) return Failf("unexpected openvpn push message {}", utils::Quote(message));
  PushReply r;
  r.Raw = std::string(message);
  r.HasPushReply = true;
  for (const auto& option : splitPushOptions(message)) {
    const auto f = Fields(option);
    if (f.empty()) continue;
    const auto& name = f[0];
    const size_t args = f.size() - 1;
    if (name == "route" && args >= 2) {
      if (auto p = parseIPv4Route(f[1], f[2])) r.Routes.push_back(*p);
    } else if (name == "route-ipv6" && args >= 1) {
      if (auto p = ParsePrefix(f[1])) r.Routes.push_back(*p);
    } else if (name == "ifconfig" && args >= 2) {
      auto p = parseIPv4Ifconfig(f[1], f[2]);
      if (!p) return Fail(std::move(p.error()));
      r.Prefixes.push_back(*p);
    } else if (name == "ifconfig-ipv6" && args >= 1) {
      auto p = ParsePrefix(f[1]);
      if (!p) return Failf("parse pushed ipv6 address {}: {}", utils::Quote(f[1]), p.error());
      r.Prefixes.push_back(*p);
    } else if (name == "dhcp-option" && args >= 2 && f[1] == "DNS") {
      if (auto a = ParseIP(f[2])) r.DNS.push_back(*a);
    } else if (name == "cipher" && args >= 1) {
      r.Cipher = f[1];
    } else if ((name == "data-ciphers" || name == "ncp-ciphers") && args >= 1) {
      std::string_view list = f[1];
      // Empty names between colons are skipped, so ":AES-256-GCM:" adds one entry. A second list
      // option appends to the first.
      for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(':', at), list.size());
        const auto c = utils::TrimSpace(list.substr(at, end - at));
        at = end + 1;
        if (!c.empty()) r.DataCiphers.emplace_back(c);
      }
    } else if (name == "peer-id" && args >= 1) {
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
      // from_chars stops at the first character it can't use, so comparing p with the end rejects
      // "7x". The top value 0xFFFFFF is also the default of PeerID, and mergePushReply therefore
      // treats it as not pushed.
      if (ec != std::errc() || p != f[1].data() + f[1].size() || v > 0xFFFFFF)
        return Failf(
            "parse pushed peer-id {}: {}", utils::Quote(f[1]),
            Errorf("strconv.ParseUint: parsing {}: {}", utils::Quote(f[1]),
                   ec == std::errc() && p == f[1].data() + f[1].size() ? "value out of range" : "invalid syntax"));
      r.PeerID = v;
    } else if (name == "auth-token" && args >= 1) {
      r.AuthTokenPass = f[1];
    } else if (name == "auth-token-user" && args >= 1) {
      auto u = DecodeTokenUser(f[1]);
      if (!u) return Failf("decode auth-token-user: {}", u.error());
      r.AuthTokenUser = std::move(*u);
    } else if (name == "block-ipv6") {
      r.BlockIPv6 = true;
    } else if (name == "redirect-gateway") {
      r.Redirect = true;
    } else if (name == "push-continuation") {
      if (args != 1) return Fail(Error("invalid push-continuation"));
      int v = -1;
      auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
      // Of the accepted values 0 to 2, takePushReply takes 2 to mean that more parts follow.
      if (ec != std::errc() || p != f[1].data() + f[1].size() || v < 0 || v > 2)
        return Failf("invalid push-continuation {}", utils::Quote(f[1]));
      r.PushContinuation = v;
    }
  }
  return r;
}

// Starts at 60 seconds and lets a readable timeout field replace that, capped at 1800. Other
// fields, and numbers with trailing text, leave the value as it is.
Result<PushReply> parseAuthPendingTimeout(std::string_view message) {
  if (!message.starts_with("AUTH_PENDING")) return Fail(Error("not an auth pending message"));
  PushReply r;
  r.AuthPendingTimeout = std::chrono::seconds(60);
  // Kept apart from the duration so that "timeout 0" still counts as a notice in
  // CarriesAuthPending.
  r.hasAuthPending = true;
  std::string_view rest = message.substr(12);
  if (rest.starts_with(',')) rest.remove_prefix(1);
  for (size_t at = 0; at <= rest.size();) {
    const size_t end = std::min(rest.find(',', at), rest.size());
    const auto f = Fields(rest.substr(at, end - at));
    at = end + 1;
    if (f.size() != 2 || f[0] != "timeout") continue;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
    if (ec == std::errc::result_out_of_range) {
      r.AuthPendingTimeout = std::chrono::seconds(1800);
    } else if (ec == std::errc() && p == f[1].data() + f[1].size()) {
      // The cap is applied to the unsigned number before it becomes a duration, so a huge value
      // can't overflow the signed count.
      r.AuthPendingTimeout = std::chrono::seconds(std::min<uint64_t>(v, 1800));
    }
  }
  return r;
}

Error ErrAuthFailed() { return Error("openvpn authentication failed"); }
Error ErrServerTerminated() { return Error("openvpn server terminated the control session"); }

// "A\0B" gives the message "A" and the rest "B". Two zeros in a row give an empty message, which
// matches none of the prefixes the callers test.
SplitMessages splitControlMessages(std::span<const uint8_t> b) {
  SplitMessages s;
  size_t at = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != 0) continue;
    s.messages.emplace_back(reinterpret_cast<const char*>(b.data() + at), i - at);
    at = i + 1;
  }
  s.rest.assign(b.begin() + static_cast<long>(at), b.end());
  return s;
}

// Looks at complete messages; an unterminated tail is ignored until its zero arrives. The first
// pass is separate so that AUTH_FAILED is reported even when a RESTART or a malformed reply stands
// before it.
std::optional<Error> controlMessageError(std::span<const uint8_t> b) {
  const auto s = splitControlMessages(b);
  for (const auto& m : s.messages)
    if (m.starts_with("AUTH_FAILED"))
      return Error::Wrap(ErrAuthFailed().Message() + ": " + std::string(utils::TrimSpace(m)), ErrAuthFailed());
  for (const auto& m : s.messages) {
    if (m.starts_with("RESTART") || m.starts_with("HALT") || m.starts_with("EXIT"))
      return Error::Wrap(ErrServerTerminated().Message() + ": " + std::string(utils::TrimSpace(m)),
                         ErrServerTerminated());
    // The reply is parsed here for its error alone and the record is discarded; takePushReply
    // parses it again.
    if (m.starts_with("PUSH_REPLY"))
      if (auto r = parsePushReplyInner(m); !r) return Errorf("invalid openvpn push reply: {}", r.error());
  }
  return std::nullopt;
}

// The last readable PUSH_REPLY decides whether the reply is complete. An AUTH_PENDING alone yields
// a record with complete still false, and an AUTH_FAILED anywhere discards the record but still
// returns the rest.
TakenPush takePushReply(std::span<const uint8_t> b) {
  auto s = splitControlMessages(b);
  TakenPush t;
  t.rest = std::move(s.rest);
  bool failed = false, seen = false, continued = false;
  for (const auto& m : s.messages) {
    if (m.starts_with("AUTH_FAILED")) {
      failed = true;
    } else if (m.starts_with("AUTH_PENDING")) {
      if (auto r = parseAuthPendingTimeout(m)) t.reply = mergePushReply(t.reply, std::move(*r));
    } else if (m.starts_with("PUSH_REPLY")) {
      auto r = parsePushReplyInner(m);
      if (!r) continue;
      // Read before the record is moved into the merge.
      continued = r->PushContinuation == 2;
      seen = true;
      t.reply = mergePushReply(t.reply, std::move(*r));
    }
  }
  if (failed) {
    t.reply.reset();
    return t;
  }
  t.complete = seen && !continued;
  return t;
}

// Newer values win where they are set; an empty string, false or peer id 0xFFFFFF counts as unset
// and takes the older value. Lists keep the older entries in front. Raw is not merged and stays
// that of the newer record.
std::optional<PushReply> mergePushReply(const std::optional<PushReply>& older, std::optional<PushReply> newer) {
  if (!newer) return older;
  if (!older) return newer;
  PushReply& n = *newer;
  const PushReply& o = *older;
  AppendNew(n.Prefixes, o.Prefixes, n.Prefixes);
  AppendNew(n.Routes, o.Routes, n.Routes);
  AppendNew(n.DNS, o.DNS, n.DNS);
  AppendNew(n.DataCiphers, o.DataCiphers, n.DataCiphers);
  if (n.PeerID == 0xFFFFFF) n.PeerID = o.PeerID;
  if (n.Cipher.empty()) n.Cipher = o.Cipher;
  if (n.AuthTokenPass.empty()) n.AuthTokenPass = o.AuthTokenPass;
  if (n.AuthTokenUser.empty()) n.AuthTokenUser = o.AuthTokenUser;
  n.Redirect = n.Redirect || o.Redirect;
  n.BlockIPv6 = n.BlockIPv6 || o.BlockIPv6;
  // The three fields move together, so a deadline stays with the timeout it was computed from.
  if (!n.CarriesAuthPending()) {
    n.AuthPendingTimeout = o.AuthPendingTimeout;
    n.authPendingUntil = o.authPendingUntil;
    n.hasAuthPending = o.hasAuthPending;
  }
  // Has to come before the next line, which mixes the older flag into HasPushReply. A record made
  // from an AUTH_PENDING alone has PushContinuation 0, which would otherwise wipe out the 2 of an
  // earlier part.
  if (!n.HasPushReply) n.PushContinuation = o.PushContinuation;
  n.HasPushReply = n.HasPushReply || o.HasPushReply;
  return newer;
}

void anchorAuthPendingDeadline(std::optional<PushReply>& reply, std::chrono::steady_clock::time_point anchor) {
  if (!reply || !reply->CarriesAuthPending() || reply->authPendingUntil != std::chrono::steady_clock::time_point{})
    return;
  if (anchor == std::chrono::steady_clock::time_point{}) anchor = std::chrono::steady_clock::now();
  reply->authPendingUntil =
      anchor + std::chrono::duration_cast<std::chrono::steady_clock::duration>(reply->AuthPendingTimeout);
}

Result<void> appendTLSControl(Bytes& buffer, std::span<const uint8_t> more) {
  // Checked before the insert, so a refused append leaves the buffer unchanged. Reaching the limit
  // exactly is allowed.
  if (buffer.size() + more.size() > kTLSControlLimit)
    return Failf("openvpn TLS control buffer exceeds {} bytes", kTLSControlLimit);
  buffer.insert(buffer.end(), more.begin(), more.end());
  return {};
}

}  // namespace zelk::transport::openvpn
