/*
 * Builds DNS clients that wrap another client and change its queries or replies, plus one that
 * answers with a fixed code and no upstream. The wrap functions read a string parameter map and
 * return the client unchanged when their settings are absent or unusable. A wrapped exchange
 * passes inward through the type filter, then the subnet step, to the real client, and the reply
 * comes back through the filter. rewrapClient strips existing layers before it applies a new map.
 */
#include <charconv>

#include "kernel/common/log/log.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

constexpr uint16_t kOptionClientSubnet = 8;

// Just the exact text "true" counts; "1", "True" and a missing key are all false.
bool IsTrue(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

// An address without a slash stands for itself alone, with length 32 or 128. Scoped IPv6 addresses
// are refused, as the subnet option has no place for a zone.
std::optional<IPPrefix> ParsePrefix(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) {
    auto ip = netio::ParseIP(text);
    if (!ip || (ip->is_v6() && ip->to_v6().scope_id() != 0)) return std::nullopt;
    return IPPrefix{*ip, ip->is_v4() ? 32 : 128};
  }
  auto ip = netio::ParseIP(text.substr(0, slash));
  if (!ip || (ip->is_v6() && ip->to_v6().scope_id() != 0)) return std::nullopt;
  const std::string bits = text.substr(slash + 1);
  int n = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // The number must use up all the text after the slash, so "24x" and an empty length fail, as
  // does 33 for IPv4. from_chars accepts a minus sign, hence the test for negatives.
  if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty() || n < 0 || n > (ip->is_v4() ? 32 : 128)) {
    return std::nullopt;
  }
  return IPPrefix{*ip, n};
}

// The option's data (RFC 7871 6): family, source and scope prefix lengths, and the address
// cut to the bytes the source length covers, the bits past the prefix zero.
std::vector<std::byte> SubnetOption(const IPPrefix& p, uint8_t scope) {
  std::vector<uint8_t> addr;
  if (p.addr.is_v4()) {
    auto b = p.addr.to_v4().to_bytes();
    addr.assign(b.begin(), b.end());
  } else {
    auto b = p.addr.to_v6().to_bytes();
    addr.assign(b.begin(), b.end());
  }
  const size_t keep = (static_cast<size_t>(p.bits) + 7) / 8;
  addr.resize(keep);
  // For /20, three bytes are kept and the last is masked with 0xF0. A /0 keeps no bytes, but 0 % 8
  // is 0, so back() is not called on the empty vector.
  if (p.bits % 8 != 0) addr.back() &= static_cast<uint8_t>(0xFF << (8 - p.bits % 8));
  const uint16_t family = p.addr.is_v4() ? 1 : 2;
  std::vector<std::byte> out{static_cast<std::byte>(family >> 8), static_cast<std::byte>(family),
                             static_cast<std::byte>(p.bits), static_cast<std::byte>(scope)};
  for (uint8_t b : addr) out.push_back(static_cast<std::byte>(b));
  return out;
}

bool InTypes(const std::set<uint16_t>& types, uint16_t t) { return types.contains(t); }

void DropTypes(std::vector<message::RR>& rrs, const std::set<uint16_t>& types) {
  std::erase_if(rrs, [&](const message::RR& rr) { return InTypes(types, rr.rtype); });
}

}  // namespace

// The query itself becomes the reply, which keeps its question and id; nothing is sent.
Task<Result<Msg>> rcodeClient::ExchangeContext(Context, Msg query) {
  Msg r = std::move(query);
  r.header.response = true;
  r.SetRcode(rcode_);
  co_return r;
}

Result<ClientPtr> newRCodeClient(const std::string& name) {
  static const std::pair<const char*, uint16_t> kCodes[] = {{"success", 0},         {"format_error", 1},
                                                            {"server_failure", 2},  {"name_error", 3},
                                                            {"not_implemented", 4}, {"refused", 5}};
  for (const auto& [n, code] : kCodes) {
    if (name == n) return std::make_shared<rcodeClient>(code, "rcode://" + name);
  }
  return Failf("unsupported RCode type: {}", name);
}

// Returns whether the query was changed. A subnet already present wins unless override is set, and
// then its data is replaced in place instead of adding a second option.
bool setEdns0Subnet(Msg& query, const IPPrefix& prefix, bool override) {
  message::EdnsOption* existing = nullptr;
  if (query.edns) {
    for (auto& o : query.edns->options) {
      if (o.code == kOptionClientSubnet) {
        existing = &o;
        break;
      }
    }
  }
  if (existing && !override) return false;
  if (!query.edns) query.edns = message::Edns0{};
  uint8_t scope = 0;
  if (!existing) {
    query.edns->options.push_back({kOptionClientSubnet, {}});
    // Taken after push_back, because growing the vector may move its elements and leave an earlier
    // pointer dangling.
    existing = &query.edns->options.back();
  } else if (existing->data.size() >= 4) {
    // Byte 3 is the scope length; the old value is carried over, and data too short to have one
    // leaves it 0.
    scope = std::to_integer<uint8_t>(existing->data[3]);
  }
  existing->data = SubnetOption(prefix, scope);
  return true;
}

Task<Result<Msg>> clientWithEdns0Subnet::ExchangeContext(Context ctx, Msg query) {
  // The result is ignored because the query goes on either way, with its own subnet or with ours.
  setEdns0Subnet(query, ecs_prefix_, ecs_override_);  // query is our own copy
  co_return co_await c_->ExchangeContext(std::move(ctx), std::move(query));
}

Task<Result<Msg>> clientWithDisableTypes::ExchangeContext(Context ctx, Msg query) {
  for (const auto& q : query.question) {
    // One disabled question is enough to answer locally. This must run before the query is moved
    // into the inner client.
    if (InTypes(disable_types_, q.qtype)) co_return handleMsgWithEmptyAnswer(query);
  }
  auto reply = co_await c_->ExchangeContext(std::move(ctx), std::move(query));
  if (!reply) co_return reply;
  // Records of a disabled type can also arrive in the reply to a permitted question, so all three
  // sections are filtered.
  DropTypes(reply->answer, disable_types_);
  DropTypes(reply->authority, disable_types_);
  DropTypes(reply->additional, disable_types_);
  co_return reply;
}

ClientPtr wrapClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  auto prefix = ParsePrefix(it->second);
  if (!prefix) {
    log::Warnln("DNS [{}] config with invalid ecs: {}", c->Address(), it->second);
    return c;
  }
  log::Debugln("DNS [{}] config with ecs: {}/{}", c->Address(), prefix->addr.to_string(), prefix->bits);
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), *prefix, IsTrue(params, "ecs-override"));
}

ClientPtr wrapClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params) {
  std::set<uint16_t> types;
  if (IsTrue(params, "disable-ipv4")) types.insert(message::type::A);
  if (IsTrue(params, "disable-ipv6")) types.insert(message::type::AAAA);
  constexpr std::string_view kPrefix = "disable-qtype-";
  for (const auto& [k, v] : params) {
    if (!k.starts_with(kPrefix) || v != "true") continue;
    const std::string_view num = std::string_view(k).substr(kPrefix.size());
    unsigned n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The range test comes before the narrowing cast, without which 65537 would wrap to 1 and
    // disable A records. A bad or unknown number is skipped and the other keys still count.
    if (num.empty() || ec != std::errc() || end != num.data() + num.size() || n > 0xFFFF ||
        !KnownType(static_cast<uint16_t>(n))) {
      continue;
    }
    types.insert(static_cast<uint16_t>(n));
  }
  if (types.empty()) return c;
  return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

// Unwrapping to the innermost client keeps layers from piling up over repeated calls. The type
// filter goes outermost, so a disabled question is answered before any subnet work.
ClientPtr rewrapClient(ClientPtr c, const std::map<std::string, std::string>& params) {
  while (auto inner = c->Unwrap()) c = std::move(inner);
  return wrapClientWithDisableTypes(wrapClientWithEdns0Subnet(std::move(c), params), params);
}

}  // namespace zelk::dns
