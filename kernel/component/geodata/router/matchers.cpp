/*
 * Builds the matchers that answer whether a domain or an address belongs to one geo list. Each
 * builder walks the decoded entries once, stops at the first entry it has to refuse, and otherwise
 * hands the finished structure to a const matcher behind a shared pointer. The two domain builders
 * differ in how they store patterns and in what they do with an unknown type; the address builder
 * chooses the family from the byte length of each entry. The negating matchers wrap a matcher that
 * is already built.
 */
#include "kernel/component/geodata/router/matchers.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "kernel/component/trie/domain.h"

namespace zelk::geodata::router {

bool MatcherType(Domain_Type type, strmatcher::Type& out) {
  switch (type) {
    case Domain_Type::Plain:
      out = strmatcher::Type::Substr;
      return true;
    case Domain_Type::Regex:
      out = strmatcher::Type::Regex;
      return true;
    case Domain_Type::Domain:
      out = strmatcher::Type::Domain;
      return true;
    case Domain_Type::Full:
      out = strmatcher::Type::Full;
      return true;
  }
  return false;
}

bool succinctDomainMatcher::ApplyDomain(std::string_view domain) const {
  // The set lookup goes first, so a hit there saves the linear scan over the keywords and
  // expressions.
  if (trie::Has(set_, domain)) return true;
  for (const auto& m : other_matchers_) {
    if (m->Match(domain)) return true;
  }
  return false;
}

bool v2rayDomainMatcher::ApplyDomain(std::string_view domain) const {
  // Match gives back the patterns that hit; only whether there are any counts here.
  return !matchers_->Match(trie::ToLowerUnicode(domain)).empty();
}

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  trie::DomainSetBuilder builder;
  std::vector<strmatcher::MatcherPtr> others;
  for (const Domain& d : domains) {
    switch (d.Type) {
      case Domain_Type::Plain:
      case Domain_Type::Regex: {
        strmatcher::Type kind{};
        // The result needs no check: both types that reach this case are known to MatcherType.
        MatcherType(d.Type, kind);
        auto m = strmatcher::New(kind, d.Value);
        if (!m) return Fail(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case Domain_Type::Domain:
        // The "+." prefix makes the set cover the name and everything below it: "a.test" goes in
        // as "+.a.test" and then matches "a.test" and "b.a.test", but not "ba.test".
        if (auto ok = builder.Insert("+." + d.Value); !ok) return Fail(ok.error());
        break;
      case Domain_Type::Full:
        if (auto ok = builder.Insert(d.Value); !ok) return Fail(ok.error());
        break;
      default:
        break;
    }
  }
  return std::make_shared<const succinctDomainMatcher>(builder.Build(), std::move(others),
                                                       static_cast<int>(domains.size()));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto group = std::make_unique<strmatcher::MphMatcherGroup>();
  for (const Domain& d : domains) {
    strmatcher::Type kind{};
    if (!MatcherType(d.Type, kind)) {
      return Failf("unsupported domain type {}", static_cast<int32_t>(d.Type));
    }
    if (auto id = group->AddPattern(d.Value, kind); !id) return Fail(id.error());
  }
  // Build has to follow the last AddPattern; after it the group is only reachable through a const
  // pointer.
  group->Build();
  return std::make_shared<const v2rayDomainMatcher>(std::move(group), static_cast<int>(domains.size()));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  cidr::IpCidrSet set;
  for (const CIDR& c : cidrs) {
    netio::IPAddr ip;
    if (c.Ip.size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(c.Ip.begin(), c.Ip.end(), b.begin());
      ip = boost::asio::ip::address_v4(b);
    } else if (c.Ip.size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(c.Ip.begin(), c.Ip.end(), b.begin());
      ip = boost::asio::ip::address_v6(b);
    } else {
      return Failf("error when loading GeoIP: invalid IP: {}", c.Ip);
    }
    const int width = ip.is_v4() ? 32 : 128;
    // A length past the width is kept as written in the message, not cut to an int.
    const cidr::IpPrefix prefix{ip, c.Prefix > static_cast<uint32_t>(width) ? -1 : static_cast<int>(c.Prefix)};
    if (auto ok = set.AddIpCidr(prefix); !ok) {
      if (prefix.Bits < 0) {
        return Failf("error when loading GeoIP: {}", Errorf("not valid ipcidr range: {}/{}", ip.to_string(), c.Prefix));
      }
      return Failf("error when loading GeoIP: {}", ok.error());
    }
  }
  if (auto ok = set.Merge(); !ok) return Fail(ok.error());
  return std::make_shared<const geoIPMatcher>(std::move(set), static_cast<int>(cidrs.size()));
}

// Shares ownership of `inner`, which the caller may go on using by itself. It must not be null,
// since each query dereferences it.
DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr inner) {
  return std::make_shared<const notDomainMatcher>(std::move(inner));
}

IPMatcherPtr NewNotIPMatcher(IPMatcherPtr inner) { return std::make_shared<const notIPMatcher>(std::move(inner)); }

}  // namespace zelk::geodata::router
