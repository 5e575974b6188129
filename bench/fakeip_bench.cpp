// Fake-IP lookups and the local DNS server's answers, each set beside a baseline doing the
// least the same work needs in the same run:
// - Lookup of a known host against a std::unordered_map behind a std::mutex (the same
//   lower-casing of the name first): the price of the two LRU orders of use;
// - LookBack of an address against the same kind of map keyed by address;
// - allocation for new hosts (the range cycling, old holders evicted) against the map's insert;
// - one UDP request served from the fake-IP stage, and one answered from the resolver's
//   cache (parse, chain, pack), against the codec's parse and pack of the same request alone:
//   the price of the chain, the cache and the reply step.
//
//   build/bench/fakeip_bench
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kernel/component/fakeip/pool.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/server/codec_server.h"
#include "kernel/dns/server/service.h"
#include "kernel/dns/testing_clients.h"

namespace {

using namespace zelk;
using IPAddr = netio::IPAddr;
constexpr int kHosts = 1000;

std::vector<std::string> Hosts(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i) + ".Example.com");
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

fakeip::PoolPtr Pool() { return *fakeip::New(*fakeip::Prefix::Parse("198.18.0.1/16"), kHosts, false); }

void BM_PoolLookupKnown(benchmark::State& state) {
  auto pool = Pool();
  auto hosts = Hosts("h", kHosts);
  for (const auto& h : hosts) pool->Lookup(h);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup(hosts[i++ % hosts.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineMapLookup(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, IPAddr> m;
  auto hosts = Hosts("h", kHosts);
  uint32_t n = 0;
  for (const auto& h : hosts) m[Lower(h)] = boost::asio::ip::address_v4(++n);
  size_t i = 0;
  for (auto _ : state) {
    auto key = Lower(hosts[i++ % hosts.size()]);
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(m.find(key)->second);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolLookBack(benchmark::State& state) {
  auto pool = Pool();
  std::vector<IPAddr> ips;
  for (const auto& h : Hosts("h", kHosts)) ips.push_back(pool->Lookup(h));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->LookBack(ips[i++ % ips.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineMapLookBack(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<IPAddr, std::string> m;
  std::vector<IPAddr> ips;
  uint32_t n = 0;
  for (const auto& h : Hosts("h", kHosts)) {
    ips.push_back(boost::asio::ip::address_v4(++n));
    m[ips.back()] = Lower(h);
  }
  size_t i = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    std::string host = m.find(ips[i++ % ips.size()])->second;  // LookBack hands out a copy too
    benchmark::DoNotOptimize(host);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolAllocate(benchmark::State& state) {
  auto pool = Pool();
  auto hosts = Hosts("n", 100000);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup(hosts[i++ % hosts.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineMapInsert(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, IPAddr> m;
  auto hosts = Hosts("n", 100000);
  size_t i = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    auto key = Lower(hosts[i++ % hosts.size()]);
    std::lock_guard lock(mu);
    if (m.size() >= kHosts) m.erase(m.begin());
    m.insert_or_assign(std::move(key), boost::asio::ip::address_v4(++n));
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<std::byte> Request(const std::string& name) {
  dns::message::Msg q;
  q.header.id = 7;
  q.header.recursion_desired = true;
  q.question.push_back({name + ".", dns::message::type::A, dns::message::kClassINET});
  return *dns::message::Pack(q);
}

void BM_ServerFakeIPAnswer(benchmark::State& state) {
  auto enhancer =
      dns::NewEnhancer({false, api::DNSMode::FakeIP, Pool(), nullptr, std::make_shared<fakeip::Skipper>(), 1, false});
  auto server =
      std::make_shared<dns::server::Server>(dns::server::NewService(dns::server::newHandler(nullptr, *enhancer)));
  auto handler = server->UDPHandler();
  std::vector<std::vector<std::byte>> requests;
  for (const auto& h : Hosts("h", kHosts)) requests.push_back(Request(h));
  boost::asio::io_context io;
  size_t i = 0;
  for (auto _ : state) {
    auto msg = dns::server::ParseRequest(requests[i++ % requests.size()], netio::Addr{});
    boost::asio::co_spawn(io, handler.ServeDNS(std::move(*msg)),
                          [](std::exception_ptr, std::vector<std::byte> r) { benchmark::DoNotOptimize(r); });
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
}

// One UDP request answered by the resolver stage from the resolver's answer cache.
void BM_ServerCachedAnswer(benchmark::State& state) {
  auto upstream = std::make_shared<dns::testing::FakeClient>(
      "bench", dns::message::rcode::Success,
      std::vector{dns::testing::ARecord("cached.example.com.", {10, 1, 2, 3}, 3600)});
  auto resolver = dns::NewResolverFromClient(upstream);
  auto enhancer = dns::NewEnhancer({false, api::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false});
  auto server =
      std::make_shared<dns::server::Server>(dns::server::NewService(dns::server::newHandler(resolver, *enhancer)));
  auto handler = server->UDPHandler();
  std::vector<std::vector<std::byte>> requests;
  for (const auto& h : Hosts("h", kHosts)) requests.push_back(Request(h));
  boost::asio::io_context io;
  auto serve = [&](const std::vector<std::byte>& wire) {
    auto msg = dns::server::ParseRequest(wire, netio::Addr{});
    boost::asio::co_spawn(io, handler.ServeDNS(std::move(*msg)),
                          [](std::exception_ptr, std::vector<std::byte> r) { benchmark::DoNotOptimize(r); });
    io.run();
    io.restart();
  };
  for (const auto& r : requests) serve(r);  // fills the cache
  const int warm = upstream->calls.load();
  size_t i = 0;
  for (auto _ : state) serve(requests[i++ % requests.size()]);
  if (upstream->calls.load() != warm) state.SkipWithError("answers did not come from the cache");
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineParsePack(benchmark::State& state) {
  std::vector<std::vector<std::byte>> requests;
  for (const auto& h : Hosts("h", kHosts)) requests.push_back(Request(h));
  size_t i = 0;
  for (auto _ : state) {
    auto msg = dns::message::Parse(requests[i++ % requests.size()]);
    auto reply = dns::message::ReplyTo(*msg);
    benchmark::DoNotOptimize(dns::message::Pack(reply));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BaselineMapLookup);
BENCHMARK(BM_PoolLookupKnown);
BENCHMARK(BM_BaselineMapLookBack);
BENCHMARK(BM_PoolLookBack);
BENCHMARK(BM_BaselineMapInsert);
BENCHMARK(BM_PoolAllocate);
BENCHMARK(BM_BaselineParsePack);
BENCHMARK(BM_ServerFakeIPAnswer);
BENCHMARK(BM_ServerCachedAnswer);
BENCHMARK_MAIN();
