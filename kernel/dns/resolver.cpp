/*
 * Answers DNS queries and host lookups from a cache, and from upstream clients when the cache has
 * no entry. ExchangeContext serves a hit at once, even an expired one, and sends a miss to
 * exchangeWithoutCache, which merges identical questions through the singleflight group. The
 * merged run, Exchange::Run, picks the upstreams by policy, or through ipExchange for address
 * questions, and stores cacheable replies; the lookup methods build a query, go the same way and
 * extract the addresses. Background tasks hold a shared_ptr to the resolver, so a Resolver has to
 * be owned by one before it is asked anything.
 */
#include "kernel/dns/resolver.h"

#include <array>

#include <fmt/chrono.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/utils/random.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

constexpr int kMaxRelaunch = 3;

// Tells a caller that ran out of time or was cancelled from an upstream that failed;
// ExchangeContext starts a background refresh only for the former.
bool EndedByContext(const Error& e) { return e.Is(ErrorKind::kDeadlineExceeded) || e.Is(ErrorKind::kCanceled); }

// A group exchange running in a task of its own, awaited later (or never).
struct Pending {
  singleflight::Latch done;
  // Filled before the latch is released. The bool tells whether the reply may be cached.
  std::optional<Result<std::pair<Msg, bool>>> result;
};

std::shared_ptr<Pending> asyncExchange(const boost::asio::any_io_executor& ex, Context ctx,
                                       std::vector<ClientPtr> clients, Msg query) {
  auto p = std::make_shared<Pending>();
  // The lambda has no captures on purpose: it is a temporary that dies with this statement, while
  // its parameters are moved into the coroutine's frame and live as long as the task.
  singleflight::Spawn(
      ex, [](std::shared_ptr<Pending> p, Context ctx, std::vector<ClientPtr> clients, Msg query) -> Task<void> {
        p->result.emplace(co_await batchExchange(std::move(ctx), std::move(clients), std::move(query)));
        p->done.Release();
      }(p, std::move(ctx), std::move(clients), std::move(query)));
  return p;
}

Task<Result<std::pair<Msg, bool>>> Await(std::shared_ptr<Pending> p) {
  co_await p->done.AsyncWait();
  if (!p->result) co_return Fail(ErrCanceled());
  // The result is moved out, so a Pending can be awaited just once.
  co_return std::move(*p->result);
}

Msg BuildQuery(std::string host, uint16_t qtype) {
  // Names are sent fully qualified: "a.example" becomes "a.example.", and an empty host becomes
  // the root ".".
  if (host.empty() || host.back() != '.') host += '.';
  Msg q;
  q.header.id = NewTransactionID();
  q.header.recursion_desired = true;
  q.question.push_back({std::move(host), qtype, message::kClassINET});
  return q;
}

}  // namespace

// From the kernel's generator, not a seeded engine: an off-path attacker who can guess the
// next id can forge the answer to it.
uint16_t NewTransactionID() {
  std::array<uint8_t, 2> b{};
  utils::TakeIdBytes(b);
  // The first byte is the high one: 0x12 and 0x34 give 0x1234.
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// What one run of the exchange function gives: a reply, or a failure with the count of
// failures before it.
struct Resolver::Outcome {
  // Run sets either reply or err, never both; failures has a meaning only beside err.
  std::optional<Msg> reply;
  std::optional<Error> err;
  int failures = 0;
};

// The exchange function of one exchangeWithoutCache call, run (and re-run) under its key.
class Resolver::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Resolver> r, Msg query, std::string key)
      : r_(std::move(r)), query_(std::move(query)), key_(std::move(key)) {}

  singleflight::Chan<std::shared_ptr<Outcome>> Start(const boost::asio::any_io_executor& ex) {
    // When a run under this key is already in flight the call joins it and this object's own Run
    // is not used. The captured self keeps the exchange alive after its caller has left.
    return r_->group_->DoChan(ex, key_, [self = shared_from_this()] { return self->Run(); });
  }

  // Relaunches a failure nobody shared, a few times at most, with nobody waiting.
  void Settle(const boost::asio::any_io_executor& ex, const singleflight::Result<std::shared_ptr<Outcome>>& got) {
    // Nothing is relaunched when other callers shared the failure, when there is no outcome, after
    // a reply, or once three failures came before this one. The new run's channel is dropped, so
    // its reply reaches later callers through the cache or by their joining the run.
    if (got.Shared || !got.Val || got.Val->reply || got.Val->failures >= kMaxRelaunch) return;
    (void)Start(ex);
  }

 private:
  // An upstream failure is returned as a value, an Outcome with err set, so that the failure count
  // travels with it to Settle.
  Task<Result<std::shared_ptr<Outcome>>> Run() {
    const auto& q = query_.question.front();
    // A caller that missed the cache just before an earlier run under this key filled it and
    // ended finds no run to join: that run's answer is its answer, with no new question.
    if (auto fresh = getFreshMsgFromCache(*r_->cache_, q)) {
      auto out = std::make_shared<Outcome>();
      out->reply = std::move(*fresh);
      co_return out;
    }
    // The context has no parent because the run may serve several callers: one of them giving up
    // must not cancel it for the others. The timeout is then its only bound.
    auto [ctx, cancel] = WithTimeout(Context(), resolver::DNSQueryTimeout);
    Result<std::pair<Msg, bool>> got = Fail(Error(""));
    // Only address questions can use the fallback group. Other types go to the clients of the
    // first matching policy, else to the main group.
    if (isIPRequest(q)) {
      got = co_await r_->ipExchange(ctx, query_);
    } else {
      auto clients = r_->matchPolicy(query_);
      got = co_await batchExchange(ctx, clients.empty() ? r_->main_ : clients, query_);
    }
    // Besides releasing the timer, this signals the end to a fallback exchange that ipExchange
    // started and did not wait for.
    cancel();
    auto out = std::make_shared<Outcome>();
    if (!got) {
      out->err = got.error();
      // fetch_add returns the count before the addition, so the first failure carries 0.
      out->failures = failures_.fetch_add(1);
      co_return out;
    }
    // Caching has to come before the next line, which moves the reply away.
    if (got->second) putMsgToCache(*r_->cache_, q, got->first);
    out->reply = std::move(got->first);
    co_return out;
  }

  std::shared_ptr<Resolver> r_;
  Msg query_;
  std::string key_;
  std::atomic<int> failures_{0};
};

std::vector<ClientPtr> domainMatcherPolicy::Match(const std::string& domain) const {
  // A policy without a matcher applies to no domain.
  if (matcher_ && matcher_->MatchDomain(domain)) return dns_clients_;
  return {};
}

std::vector<ClientPtr> domainTriePolicy::Match(const std::string& domain) const {
  if (const auto* node = trie_.Search(domain)) return node->Data();
  return {};
}

// Without a cache in the options the resolver creates its own, since the other methods use cache_
// with no null check.
Resolver::Resolver(Options o)
    : ipv6_timeout_(o.ipv6Timeout),
      main_(std::move(o.main)),
      fallback_(std::move(o.fallback)),
      fallback_domain_filters_(std::move(o.fallbackDomainFilters)),
      fallback_ip_filters_(std::move(o.fallbackIPFilters)),
      fallback_lazy_query_(o.fallbackLazyQuery),
      group_(std::make_shared<singleflight::Group<std::shared_ptr<Outcome>>>()),
      cache_(o.cache ? std::move(o.cache) : newCache("", 0)),
      policy_(std::move(o.policy)),
      default_resolver_(std::move(o.defaultResolver)) {}

Task<Result<Msg>> Resolver::ExchangeContext(Context ctx, Msg query) {
  // The code from here on, including the singleflight key and Run, takes the first question
  // without checking that there is one.
  if (query.question.empty()) co_return Fail(Error("should have one question at least"));
  auto ex = co_await boost::asio::this_coro::executor;
  const auto& q = query.question.front();
  if (auto hit = getMsgFromCache(*cache_, q)) {
    auto& [reply, expiry] = *hit;
    const auto now = std::chrono::system_clock::now();
    if (log::detail::Reaches(log::LogLevel::Debug)) {
      log::Debugln("[DNS] cache hit {} --> {}, expire at {:%Y-%m-%d %H:%M:%S}", msgToDomain(query),
                   msgToLogString(reply), fmt::localtime(std::chrono::system_clock::to_time_t(expiry)));
    }
    // An expired entry is still returned, with a TTL of 1 so that the client soon asks again,
    // while a background exchange renews the cache.
    if (expiry <= now) {
      setMsgTTL(reply, 1);
      startRefresh(ex, query);
    } else {
      // The remaining time is rounded down so that the client does not keep the answer longer than
      // the cache does: 90.4 seconds left become 90.
      updateMsgTTL(reply, static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(expiry - now).count()));
    }
    co_return std::move(reply);
  }
  auto got = co_await exchangeWithoutCache(ctx, query);
  // The caller gets its error, but the question is pursued under a fresh timeout so that a later
  // query can find the answer in the cache.
  if (!got && EndedByContext(got.error())) startRefresh(ex, std::move(query));
  co_return got;
}

// The reply is discarded; the exchange is run for its effect on the cache. It joins a run already
// in flight for the same question.
void Resolver::startRefresh(const boost::asio::any_io_executor& ex, Msg query) {
  singleflight::Spawn(ex, [](std::shared_ptr<Resolver> self, Msg query) -> Task<void> {
    auto [ctx, cancel] = WithTimeout(Context(), resolver::DNSQueryTimeout);
    (void)co_await self->exchangeWithoutCache(ctx, std::move(query));
  }(shared_from_this(), std::move(query)));
}

Task<Result<Msg>> Resolver::exchangeWithoutCache(Context ctx, Msg query) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The key is built from the question alone, so queries that differ only in id or flags share one
  // exchange and its reply.
  std::string key = QuestionString(query.question.front());
  auto exchange = std::make_shared<Exchange>(shared_from_this(), query, std::move(key));
  auto ch = exchange->Start(ex);
  std::optional<singleflight::Result<std::shared_ptr<Outcome>>> got;
  // A context that can never end needs no race against it, which saves the waker and the helper
  // task.
  if (!ctx.CanEnd()) {
    got = co_await ch.Receive();
  } else {
    // Two events can end the wait: the helper task wakes with 0 when the exchange has a result,
    // the context with 1 when it ends.
    auto waker = notify::Waker::Make();
    singleflight::Spawn(
        ex, [](singleflight::Chan<std::shared_ptr<Outcome>> ch, std::shared_ptr<notify::Waker> w) -> Task<void> {
          (void)co_await ch.Receive();
          w->Wake(0);
        }(ch, waker));
    auto stop = ctx.AfterFunc([waker] { waker->Wake(1); });
    (void)co_await waker->Wait();
    stop();
    // The channel decides, not the waker's value, so a result that arrives just as the context
    // ends is still used. This relies on the helper's Receive leaving the value readable for other
    // holders of the channel.
    got = ch.TryReceive();
    if (!got) {
      // The caller gave up first: the exchange goes on and may still be relaunched.
      singleflight::Spawn(ex,
                          [](std::shared_ptr<Exchange> e, boost::asio::any_io_executor ex,
                             singleflight::Chan<std::shared_ptr<Outcome>> ch) -> Task<void> {
                            auto r = co_await ch.Receive();
                            e->Settle(ex, r);
                          }(exchange, ex, ch));
      co_return Fail(ctx.Err().value_or(ErrCanceled()));
    }
  }
  // Settling comes before the returns below, because a failed outcome is what may need the
  // relaunch.
  exchange->Settle(ex, *got);
  if (got->Err) co_return Fail(*got->Err);
  if (!got->Val) co_return Fail(ErrCanceled());
  if (got->Val->err) co_return Fail(*got->Val->err);
  co_return *got->Val->reply;  // a private copy: the outcome may be shared
}

// The upstreams for an address question are chosen in order: a matching policy decides alone, then
// a fallback domain filter sends the question to the fallback group alone, and otherwise the main
// group is asked with the fallback group behind it.
Task<Result<std::pair<Msg, bool>>> Resolver::ipExchange(Context ctx, Msg query) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto clients = matchPolicy(query); !clients.empty()) {
    co_return co_await Await(asyncExchange(ex, ctx, std::move(clients), query));
  }
  if (shouldOnlyQueryFallback(query)) co_return co_await batchExchange(ctx, fallback_, query);
  auto mainRun = asyncExchange(ex, ctx, main_, query);
  if (fallback_.empty()) co_return co_await Await(mainRun);
  std::shared_ptr<Pending> fallbackRun;
  // Started now, the fallback runs alongside the main group and costs no extra wait if needed. In
  // lazy mode it is asked only after the main reply has been rejected.
  if (!fallback_lazy_query_) fallbackRun = asyncExchange(ex, ctx, fallback_, query);
  auto got = co_await Await(mainRun);
  if (got) {
    auto ips = msgToIP(got->first);
    // The main reply is kept only if it has at least one address and no filter matches any of
    // them; one match among several addresses is enough to reject it.
    bool trusted = !ips.empty();
    for (const auto& ip : ips) {
      if (shouldIPFallback(ip)) trusted = false;
    }
    if (trusted) co_return got;
  }
  // From here the fallback's result is final, even if it is an error and the main group did reply.
  if (!fallbackRun) fallbackRun = asyncExchange(ex, ctx, fallback_, query);
  co_return co_await Await(fallbackRun);
}

std::vector<ClientPtr> Resolver::matchPolicy(const Msg& query) const {
  if (!policy_ || policy_->empty()) return {};
  const std::string domain = msgToDomain(query);
  if (domain.empty()) return {};
  for (const auto& p : *policy_) {
    // The first policy that yields clients wins, so the order of the list matters; one that yields
    // none passes the domain on to the next.
    if (auto c = p->Match(domain); !c.empty()) return c;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& query) const {
  // With no fallback clients the filters must not apply, or ipExchange would send the question to
  // an empty group.
  if (fallback_.empty() || fallback_domain_filters_.empty()) return false;
  const std::string domain = msgToDomain(query);
  if (domain.empty()) return false;
  for (const auto& f : fallback_domain_filters_) {
    if (f->MatchDomain(domain)) return true;
  }
  return false;
}

bool Resolver::shouldIPFallback(const netio::IPAddr& ip) const {
  for (const auto& f : fallback_ip_filters_) {
    if (f->MatchIp(ip)) return true;
  }
  return false;
}

void Resolver::ClearCache() { cache_->Clear(); }

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  if (default_resolver_) default_resolver_->ResetConnection();
}

Task<Result<resolver::Bytes>> Resolver::ExchangeContext(Context ctx, resolver::Bytes query) {
  auto q = message::Parse(query);
  if (!q) co_return Fail(q.error());
  auto reply = co_await ExchangeContext(std::move(ctx), std::move(*q));
  if (!reply) co_return Fail(reply.error());
  co_return message::Pack(*reply);
}

Task<Result<std::vector<netio::IPAddr>>> Resolver::lookupIP(Context ctx, std::string host, uint16_t qtype) {
  // An address literal is answered without a DNS query.
  if (auto ip = netio::ParseIP(host)) {
    netio::IPAddr a = *ip;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    // Both sides are false for an IPv6 address in an AAAA lookup, so this one comparison covers
    // both matching pairs.
    if (a.is_v4() == (qtype == message::type::A)) co_return std::vector<netio::IPAddr>{a};
    co_return Fail(resolver::ErrIPVersion());
  }
  auto reply = co_await ExchangeContext(std::move(ctx), BuildQuery(std::move(host), qtype));
  if (!reply) co_return Fail(reply.error());
  auto ips = msgToIP(*reply);
  // A reply that arrived but holds no address is reported as a failure, so callers never get an
  // empty list from here.
  if (ips.empty()) co_return Fail(resolver::ErrIPNotFound());
  co_return ips;
}

Task<Result<std::vector<netio::IPAddr>>> Resolver::LookupIPv4(Context ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), message::type::A);
}

Task<Result<std::vector<netio::IPAddr>>> Resolver::LookupIPv6(Context ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), message::type::AAAA);
}

Task<Result<std::vector<netio::IPAddr>>> Resolver::LookupIP(Context ctx, std::string host) {
  return lookupBoth(std::move(ctx), std::move(host), false);
}

Task<Result<std::vector<netio::IPAddr>>> Resolver::LookupIPPrimaryIPv4(Context ctx, std::string host) {
  return lookupBoth(std::move(ctx), std::move(host), true);
}

// Runs the AAAA lookup in its own task and the A lookup in this one, then decides how long to wait
// for AAAA. With primary4 an A result is returned at once and AAAA matters only if A failed;
// otherwise both lists are joined, A first.
Task<Result<std::vector<netio::IPAddr>>> Resolver::lookupBoth(Context ctx, std::string host, bool primary4) {
  struct Slot {
    std::mutex mu;
    std::optional<std::vector<netio::IPAddr>> ips;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto slot = std::make_shared<Slot>();
  auto waker = notify::Waker::Make();
  singleflight::Spawn(ex,
                      [](std::shared_ptr<Resolver> self, Context ctx, std::string host, std::shared_ptr<Slot> slot,
                         std::shared_ptr<notify::Waker> w) -> Task<void> {
                        auto got = co_await self->lookupIP(std::move(ctx), std::move(host), message::type::AAAA);
                        if (got) {
                          // The addresses are stored before the wake, so the waiter finds them
                          // once it has been woken with 0. The slot stays empty if the lookup
                          // failed.
                          std::lock_guard lock(slot->mu);
                          slot->ips = std::move(*got);
                        }
                        w->Wake(0);
                      }(shared_from_this(), ctx, host, slot, waker));
  auto v4 = co_await lookupIP(ctx, host, message::type::A);
  if (primary4 && v4) co_return v4;
  std::optional<AfterFuncStop> stop;
  std::optional<CancelFunc> cancelTimer;
  // The grace period for AAAA begins only after the A lookup has ended. With primary4 there is no
  // timer, since a failed A leaves AAAA as the only source.
  if (!primary4) {
    auto [timer, cancel] = WithTimeout(
        Context(), ipv6_timeout_.count() > 0 ? Duration(ipv6_timeout_) : Duration(std::chrono::milliseconds(100)));
    stop = timer.AfterFunc([waker] { waker->Wake(1); });
    cancelTimer.emplace(std::move(cancel));
  }
  // AAAA may have finished while the A lookup was still running, so the wake can come before this
  // wait.
  const int won = co_await waker->Wait();
  if (stop) (*stop)();
  std::optional<std::vector<netio::IPAddr>> v6;
  {
    std::lock_guard lock(slot->mu);
    v6 = slot->ips;
  }
  // The timer came first, so AAAA is left out of the result; its lookup goes on and can still fill
  // the cache.
  if (won == 1) co_return v4 ? std::move(*v4) : std::vector<netio::IPAddr>{};
  if (!v6 && !v4) co_return Fail(resolver::ErrIPNotFound());
  std::vector<netio::IPAddr> out = v4 ? std::move(*v4) : std::vector<netio::IPAddr>{};
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  co_return out;
}

Task<Result<resolver::Bytes>> Resolver::ResolveECH(Context ctx, std::string host) {
  auto reply = co_await ExchangeContext(std::move(ctx), BuildQuery(std::move(host), message::type::HTTPS));
  if (!reply) co_return Fail(reply.error());
  // The first HTTPS record whose parameters parse and include an ECH config wins. Other record
  // types, such as a CNAME in the same answer, and records without raw data are skipped.
  for (const auto& rr : reply->answer) {
    if (rr.rtype != message::type::HTTPS) continue;
    const auto* raw = std::get_if<message::RawData>(&rr.data);
    if (!raw) continue;
    if (auto p = ParseSvcParams(raw->bytes); p && p->ech) co_return std::move(*p->ech);
  }
  co_return Fail(Error("no ECH config found in DNS records"));
}

void Resolvers::ClearCache() {
  // The proxy-server and direct resolvers are optional, so null entries are skipped.
  for (const auto& r : {Main, ProxyResolver, DirectResolver}) {
    if (r) r->ClearCache();
  }
}

void Resolvers::ResetConnection() {
  for (const auto& r : {Main, ProxyResolver, DirectResolver}) {
    if (r) r->ResetConnection();
  }
}

}  // namespace zelk::dns
