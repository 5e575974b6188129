// The matchers built from one loaded geo list, which the GEOSITE and GEOIP rules query on
// every connection. Built once in one task, then read by any number of tasks without a lock.
//
//   succinct group: Domain and Full patterns in a succinct domain set, keywords and regular
//                   expressions tried one by one after it; letter case left to the set.
//   mph group:      every pattern in a minimal-perfect-hash group (strmatcher); the domain is
//                   lower-cased first.
//   GeoIP matcher:  the blocks merged into an IP CIDR set.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/cidr/ip_cidr_set.h"
#include "kernel/component/geodata/router/messages.h"
#include "kernel/component/geodata/strmatcher/matchers.h"
#include "kernel/component/geodata/strmatcher/mph_matcher.h"
#include "kernel/component/trie/domain_set.h"

namespace zelk::geodata::router {

class DomainMatcher : public api::DomainMatcher {
 public:
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // The number of Domain entries the matcher was built from.
  virtual int Count() const = 0;
  bool MatchDomain(const std::string& host) const final { return ApplyDomain(host); }
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher : public api::IpMatcher {
 public:
  virtual bool Match(const netio::IPAddr& ip) const = 0;
  // The number of CIDR entries the matcher was built from (not of merged ranges).
  virtual int Count() const = 0;
  bool MatchIp(const netio::IPAddr& ip) const final { return Match(ip); }
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// The string matcher kind of a Domain entry's type; false for a type outside the four.
bool MatcherType(Domain_Type type, strmatcher::Type& out);

class succinctDomainMatcher final : public DomainMatcher {
 public:
  succinctDomainMatcher(trie::DomainSetPtr set, std::vector<strmatcher::MatcherPtr> others, int count)
      : set_(std::move(set)), other_matchers_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override;
  int Count() const override { return count_; }

 private:
  trie::DomainSetPtr set_;  // null for a list without Domain and Full entries
  std::vector<strmatcher::MatcherPtr> other_matchers_;
  int count_;
};

class v2rayDomainMatcher final : public DomainMatcher {
 public:
  v2rayDomainMatcher(std::unique_ptr<const strmatcher::IndexMatcher> matcher, int count)
      : matchers_(std::move(matcher)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override;
  int Count() const override { return count_; }

 private:
  std::unique_ptr<const strmatcher::IndexMatcher> matchers_;
  int count_;
};

class geoIPMatcher final : public IPMatcher {
 public:
  geoIPMatcher(cidr::IpCidrSet set, int count) : cidr_set_(std::move(set)), count_(count) {}
  bool Match(const netio::IPAddr& ip) const override { return cidr_set_.IsContain(ip); }
  int Count() const override { return count_; }

 private:
  cidr::IpCidrSet cidr_set_;
  int count_;
};

class notDomainMatcher final : public DomainMatcher {
 public:
  explicit notDomainMatcher(DomainMatcherPtr inner) : inner_(std::move(inner)) {}
  bool ApplyDomain(std::string_view domain) const override { return !inner_->ApplyDomain(domain); }
  int Count() const override { return inner_->Count(); }

 private:
  DomainMatcherPtr inner_;
};

class notIPMatcher final : public IPMatcher {
 public:
  explicit notIPMatcher(IPMatcherPtr inner) : inner_(std::move(inner)) {}
  bool Match(const netio::IPAddr& ip) const override { return !inner_->Match(ip); }
  int Count() const override { return inner_->Count(); }

 private:
  IPMatcherPtr inner_;
};

// A regular expression that does not compile, or a Domain or Full value that the domain set
// refuses, ends the build with that error; entries of an unknown type are skipped.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
// "unsupported domain type <n>" for an entry of an unknown type; a regular expression that
// does not compile ends the build with its error.
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);
// "error when loading GeoIP: invalid IP: <bytes>" for an address that is neither 4 nor 16
// bytes, "error when loading GeoIP: not valid ipcidr range: <prefix>" for a length beyond the
// family's width.
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);

// The negations; they report the inner matcher's count.
DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr inner);
IPMatcherPtr NewNotIPMatcher(IPMatcherPtr inner);

}  // namespace zelk::geodata::router
