// Test helpers of the outbound tests: the metadata of a dial, an echo check through a dialled
// connection, and a resolver that counts its lookups, installed in the resolver slots for the
// length of a test.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/api/metadata.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::outbound::testing {

// A dial to host:port over network.
inline api::MetadataPtr Target(std::string host, uint16_t port, api::NetWork network = api::NetWork::TCP) {
  auto md = std::make_shared<api::Metadata>();
  md->NetWork = network;
  md->Host = std::move(host);
  md->DstPort = port;
  return md;
}

// A dial to a host name (may be empty), an address (may be null) or both, on port.
inline api::MetadataPtr TargetAt(std::string host, const char* ip, uint16_t port) {
  auto md = std::make_shared<api::Metadata>();
  md->Host = std::move(host);
  if (ip) md->DstIP = boost::asio::ip::make_address(ip);
  md->DstPort = port;
  return md;
}

// The text comes back through the connection from an echo server; the connection is closed.
inline netio::Task<bool> EchoesBack(api::ConnPtr c, std::string text) {
  if (!co_await c->Write(std::as_bytes(std::span(text)))) co_return false;
  std::string back(text.size(), '\0');
  if (!co_await netio::ReadFull(*c, std::as_writable_bytes(std::span(back)))) co_return false;
  (void)c->Close();
  co_return back == text;
}

class CountingResolver final : public resolver::Resolver {
 public:
  explicit CountingResolver(std::vector<resolver::IPAddr> ips) : ips_(std::move(ips)) {}
  void ClearCache() override {}
  resolver::Task<Result<resolver::Bytes>> ExchangeContext(Context, resolver::Bytes) override {
    co_return Fail(Error("unsupported"));
  }
  bool Invalid() const override { return true; }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIP(Context, std::string) override {
    ++lookups;
    co_return Answer(ips_);
  }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIPv4(Context, std::string) override {
    ++lookups;
    co_return Answer(Family(true));
  }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIPv6(Context, std::string) override {
    ++lookups;
    co_return Answer(Family(false));
  }
  void ResetConnection() override {}
  resolver::Task<Result<resolver::Bytes>> ResolveECH(Context, std::string) override {
    co_return Fail(Error("unsupported"));
  }

  std::atomic<int> lookups{0};

 private:
  static Result<std::vector<resolver::IPAddr>> Answer(std::vector<resolver::IPAddr> ips) {
    if (ips.empty()) return Fail(Error("no such host"));
    return ips;
  }
  std::vector<resolver::IPAddr> Family(bool v4) const {
    std::vector<resolver::IPAddr> out;
    for (const auto& ip : ips_) {
      if (ip.is_v4() == v4) out.push_back(ip);
    }
    return out;
  }
  std::vector<resolver::IPAddr> ips_;
};

// Installs resolvers in the main and direct slots and empties them again afterwards.
struct ResolverSlots {
  ResolverSlots(resolver::ResolverPtr main, resolver::ResolverPtr direct) {
    resolver::MainResolverHook.Store(std::move(main));
    resolver::DirectResolverHook.Store(std::move(direct));
  }
  ~ResolverSlots() {
    resolver::MainResolverHook.Store(nullptr);
    resolver::DirectResolverHook.Store(nullptr);
  }
};

}  // namespace zelk::outbound::testing
