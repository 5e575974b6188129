/*
 * Turns the common part of a listener entry into what an inbound opens its sockets with. Base::New
 * validates the listen address and the port list and expands them into one address string per
 * port; the accessors then hand out those addresses, the metadata additions and the listen
 * configuration. Separate helpers build the user store and merge several errors into one.
 */
#include "kernel/listener/typed/base.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kernel/component/auth/auth.h"

namespace zelk::listener::typed {
namespace {

constexpr size_t kMaxRanges = 28;

// Text made up only of the given characters yields an empty view.
std::string_view Trim(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

// Takes one bound of a range and reports errors with the whole part, so "10-x" is named in full
// rather than just "x". Digits must fill the text after spaces and brackets are stripped; the
// 64-bit value lets 70000 be parsed and then refused instead of wrapping.
Result<uint16_t> ParsePort(std::string_view text, std::string_view part) {
  const std::string_view digits = Trim(text, "[ ]");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return Failf("invalid range: {}", part);
  }
  return static_cast<uint16_t>(value);
}

// Returns at least one piece and keeps empty ones: "1//2" gives "1", "" and "2". The pieces are
// views into the input, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<std::vector<PortRange>> ParsePortList(std::string_view text) {
  // An own copy, since the separators are rewritten below and the parts point into it until the
  // loop ends.
  std::string list(Trim(text, " \t\r\n\v\f"));
  std::vector<PortRange> ranges;
  if (list.empty() || list == "*") return ranges;
  std::replace(list.begin(), list.end(), ',', '/');
  const auto parts = Split(list, '/');
  // Counted before empty pieces are skipped, so those use up the limit too.
  if (parts.size() > kMaxRanges) {
    return Failf("{}, too many ranges to use, maximum support 28 ranges", Error("intRanges error"));
  }
  for (std::string_view raw : parts) {
    if (raw.empty()) continue;
    const std::string_view part = Trim(raw, " \t\r\n\v\f");
    const auto bounds = Split(part, '-');
    if (bounds.size() > 2) return Failf("invalid range: {}", part);
    auto start = ParsePort(bounds[0], part);
    if (!start) return Fail(start.error());
    PortRange range{*start, *start};
    if (bounds.size() == 2) {
      auto end = ParsePort(bounds[1], part);
      if (!end) return Fail(end.error());
      range.End = *end;
      // "7895-7893" becomes 7893-7895; Base::New counts upwards and would produce no address for a
      // reversed range.
      if (range.End < range.Start) std::swap(range.Start, range.End);
    }
    ranges.push_back(range);
  }
  return ranges;
}

Result<netio::IPAddr> ParseIPText(std::string_view text) {
  auto ip = netio::ParseIP(text);
  if (!ip) return Failf("invalid IP address: {}", text);
  return *ip;
}

// Both fields are checked before a Base is built. The default listen address is written first, so
// it stays in the option even when the port list is then refused.
Result<Base> Base::New(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = ParseIPText(option.Listen);
  if (!ip) return Fail(ip.error());
  auto ranges = ParsePortList(option.Port);
  if (!ranges) return Fail(ranges.error());
  Base b;
  b.name_ = option.NameStr;
  b.special_rules_ = option.SpecialRules;
  b.special_proxy_ = option.SpecialProxy;
  b.routing_mark_ = option.RoutingMark;
  const std::string text = ip->to_string();
  // Only IPv6 text contains a colon, so "::1" becomes "[::1]" and the port can be appended
  // unambiguously.
  const std::string host = text.find(':') != std::string::npos ? "[" + text + "]" : text;
  if (ranges->empty()) b.addresses_.push_back(host + ":0");
  for (const PortRange& r : *ranges) {
    // The counter is wider than the port type: a 16-bit one would wrap from 65535 to 0 and never
    // leave the loop when the range ends at 65535.
    for (uint32_t port = r.Start; port <= r.End; ++port) b.addresses_.push_back(fmt::format("{}:{}", host, port));
  }
  return b;
}

std::string Base::RawAddress() const { return fmt::format("{}", fmt::join(addresses_, ",")); }

zelk::listener::inbound::Additions Base::Additions() const {
  return {zelk::listener::inbound::WithInName(name_), zelk::listener::inbound::WithSpecialRules(special_rules_),
          zelk::listener::inbound::WithSpecialProxy(special_proxy_)};
}

std::shared_ptr<zelk::listener::inbound::ListenConfig> Base::ListenConfig(
    const boost::asio::any_io_executor& ex) const {
  return zelk::listener::inbound::NewListenConfig(ex, routing_mark_);
}

listener::auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return listener::auth::Default();
  std::vector<zelk::auth::AuthUser> table;
  table.reserve(users->size());
  // Order and repeated names are kept, leaving it to the authenticator which password counts.
  for (const AuthUser& u : *users) table.push_back({u.Username, u.Password});
  return listener::auth::NewAuthStore(zelk::auth::NewAuthenticator(table));
}

Result<void> JoinErrors(std::vector<Error> errors) {
  if (errors.empty()) return {};
  std::vector<std::string> texts;
  for (const Error& e : errors) texts.push_back(e.Message());
  // The texts are copies, so moving the errors within the same call can't affect the joined
  // message.
  return Fail(Error::Wrap(fmt::format("{}", fmt::join(texts, "\n")), std::move(errors)));
}

}  // namespace zelk::listener::typed
