/*
 * Answers address lookups with getaddrinfo and raw DNS queries with res_nsend, and finds ECH
 * configs through the exchange of whichever resolver it is handed. The resolver object holds no
 * state: each call packs its arguments into a closure and gives it to RunBlockingUnder together
 * with the context. The ECH path builds an HTTPS query, sends it through ExchangeContext and walks
 * the answer records until one yields the parameter.
 */
#include "kernel/component/resolver/system.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kernel/component/resolver/blocking.h"

namespace zelk::resolver {
namespace {

Result<std::vector<IPAddr>> GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Fixing the socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // These two codes mean that the name has no address, so the error wraps ErrIPNotFound for
    // callers to test; other failures keep only the system's text.
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return Fail(Error::Wrap(fmt::format("{}: {}", ErrIPNotFound().Message(), host), ErrIPNotFound()));
    }
    return Failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<IPAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IPAddr ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      ip = boost::asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope stays part of the address, so the same link-local address on two interfaces
      // counts as two entries.
      ip = boost::asio::ip::address_v6(b, sa->sin6_scope_id);
    } else {
      continue;
    }
    // Drops duplicates while keeping the order that getaddrinfo chose.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) {
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrIPNotFound().Message(), host), ErrIPNotFound()));
  }
  return out;
}

Result<Bytes> SendQuery(const Bytes& query) {
  // Each call has its own zeroed resolver state, so parallel queries on the pool share nothing;
  // res_nclose must follow once res_ninit has succeeded.
  struct __res_state st {};
  if (::res_ninit(&st) != 0) return Fail(Error("system resolver: no configuration"));
  // 65,535 bytes is the largest DNS message, since TCP gives its length in 16 bits.
  Bytes answer(65535);
  const int n = ::res_nsend(&st, reinterpret_cast<const unsigned char*>(query.data()), static_cast<int>(query.size()),
                            reinterpret_cast<unsigned char*>(answer.data()), static_cast<int>(answer.size()));
  ::res_nclose(&st);
  if (n < 0) return Fail(Error("system resolver: no answer"));
  answer.resize(static_cast<size_t>(n));
  return answer;
}

class SystemResolverImpl final : public Resolver {
 public:
  void ClearCache() override {}
  Task<Result<Bytes>> ExchangeContext(Context ctx, Bytes query) override {
    // The closure owns the query because the blocking call may still run after the caller has
    // returned on an ended context.
    co_return co_await detail::RunBlockingUnder<Bytes>(std::move(ctx),
                                                       [query = std::move(query)] { return SendQuery(query); });
  }
  // True stands for usable, so lookups do not pass this resolver over.
  bool Invalid() const override { return true; }
  Task<Result<std::vector<IPAddr>>> LookupIP(Context ctx, std::string host) override {
    return Lookup(std::move(ctx), std::move(host), AF_UNSPEC);
  }
  Task<Result<std::vector<IPAddr>>> LookupIPv4(Context ctx, std::string host) override {
    return Lookup(std::move(ctx), std::move(host), AF_INET);
  }
  Task<Result<std::vector<IPAddr>>> LookupIPv6(Context ctx, std::string host) override {
    return Lookup(std::move(ctx), std::move(host), AF_INET6);
  }
  void ResetConnection() override {}
  Task<Result<Bytes>> ResolveECH(Context ctx, std::string host) override {
    return ResolveECHByExchange(*this, std::move(ctx), std::move(host));
  }

 private:
  // Being static, it ties the blocking work to no object; host moves into the closure for the same
  // reason as the query above.
  static Task<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string host, int family) {
    co_return co_await detail::RunBlockingUnder<std::vector<IPAddr>>(
        std::move(ctx), [host = std::move(host), family] { return GetAddrInfo(host, family); });
  }
};

constexpr int kTypeHTTPS = 65;
constexpr uint16_t kParamECH = 5;

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The "ech" value of one HTTPS record's data: priority, target name (never compressed),
// then key/length/value parameters.
std::optional<Bytes> EchParam(const unsigned char* p, size_t len) {
  // Starts after the two priority bytes and steps over the target's labels. With the 18 bytes 0 1,
  // 0, 0 1 0 3 + 3 bytes, 0 5 0 4 + 4 bytes, i goes to 3, reads key 1 and length 3, moves on to
  // 10, reads key 5 and returns bytes 14 to 17.
  size_t i = 2;
  while (i < len && p[i] != 0) i += 1 + p[i];
  i += 1;
  while (i + 4 <= len) {
    const uint16_t key = Be16(p + i);
    const uint16_t n = Be16(p + i + 2);
    i += 4;
    // A value that runs past the record ends the search, so the copy below stays within len.
    if (i + n > len) return std::nullopt;
    if (key == kParamECH) {
      const auto* b = reinterpret_cast<const std::byte*>(p + i);
      return Bytes(b, b + n);
    }
    i += n;
  }
  return std::nullopt;
}

}  // namespace

// The static is built once, on first use and thread-safely, and shared by all callers.
ResolverPtr SystemResolver() {
  static const ResolverPtr r = std::make_shared<SystemResolverImpl>();
  return r;
}

// r is held by reference across the suspension, so it must outlive the returned task.
Task<Result<Bytes>> ResolveECHByExchange(Resolver& r, Context ctx, std::string host) {
  // The final dot makes the name absolute; an empty host becomes ".", the root.
  if (host.empty() || host.back() != '.') host += '.';
  Bytes query(NS_PACKETSZ);
  const int qlen = ::res_mkquery(ns_o_query, host.c_str(), ns_c_in, kTypeHTTPS, nullptr, 0, nullptr,
                                 reinterpret_cast<unsigned char*>(query.data()), static_cast<int>(query.size()));
  if (qlen < 0) co_return Failf("invalid domain name: {}", host);
  query.resize(static_cast<size_t>(qlen));
  auto answer = co_await r.ExchangeContext(std::move(ctx), std::move(query));
  if (!answer) co_return Fail(answer.error());
  ns_msg msg;
  // A reply that cannot be parsed ends in the same error as one without the parameter.
  if (::ns_initparse(reinterpret_cast<const unsigned char*>(answer->data()), static_cast<int>(answer->size()), &msg) ==
      0) {
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
      // Other record types, such as a CNAME ahead of the HTTPS record, are passed over, and so is
      // an HTTPS record without ech.
      if (ns_rr_type(rr) != kTypeHTTPS) continue;
      if (auto ech = EchParam(ns_rr_rdata(rr), ns_rr_rdlen(rr))) co_return std::move(*ech);
    }
  }
  co_return Fail(Error("no ECH config found in DNS records"));
}

}  // namespace zelk::resolver
