#include "kernel/component/fakeip/cachefile_store.h"

namespace zelk::fakeip {
namespace {

// Until the kernel has its cache file, a persistent pool behaves as with a cache file that
// could not be opened: it stores and finds nothing, and still hands out addresses in order.
class unopenedStore : public store {
 public:
  void CloneTo(store&) override {}
  void DelByIP(const IPAddr&) override {}
  bool Exist(const IPAddr&) override { return false; }
  Result<void> FlushFakeIP() override { return {}; }
  std::optional<IPAddr> GetByHost(const std::string&) override { return std::nullopt; }
  std::optional<std::string> GetByIP(const IPAddr&) override { return std::nullopt; }
  void PutByHost(const std::string&, const IPAddr&) override {}
  void PutByIP(const IPAddr&, const std::string&) override {}
};

}  // namespace

std::unique_ptr<store> newCachefileStore(bool) { return std::make_unique<unopenedStore>(); }

}  // namespace zelk::fakeip
