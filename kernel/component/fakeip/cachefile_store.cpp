#include "kernel/component/fakeip/cachefile_store.h"

namespace zelk::fakeip {

std::unique_ptr<store> newCachefileStore(bool ipv4, std::shared_ptr<cachefile::CacheFile> file) {
  cachefile::CacheFile& f = file ? *file : cachefile::Cache();
  return std::make_unique<cachefileStore>(std::move(file), ipv4 ? f.FakeIpStore() : f.FakeIpStore6());
}

}  // namespace zelk::fakeip
