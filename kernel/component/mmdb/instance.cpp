#include <atomic>
#include <mutex>

#include "kernel/api/path.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/common/log/log.h"
#include "kernel/component/mmdb/mmdb.h"

namespace zelk::mmdb {
namespace {

// A run-once slot that a reload re-arms. Readers that find it armed take the published value
// without a lock; the first caller after a reload opens the file under the lock while the
// others wait for it.
template <class T>
class Slot {
 public:
  template <class OpenFn>
  std::shared_ptr<const T> Get(OpenFn open) {
    if (ready_.load(std::memory_order_acquire)) return value_.Load();
    std::lock_guard lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.Store(open());
      ready_.store(true, std::memory_order_release);
    }
    return value_.Load();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    ready_.store(false, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  atomic::TypedValue<std::shared_ptr<const T>> value_;
};

Slot<IPReader>& IPSlot() {
  static auto* slot = new Slot<IPReader>();  // never destroyed: lookups may run at exit
  return *slot;
}
Slot<ASNReader>& ASNSlot() {
  static auto* slot = new Slot<ASNReader>();
  return *slot;
}

}  // namespace

std::shared_ptr<const IPReader> IPInstance() {
  return IPSlot().Get([] {
    const std::string path = api::Path().MMDB();
    log::Infoln("Load MMDB file: {}", path);
    auto r = IPReader::Open(path);
    if (!r) log::Fatalln("Can't load MMDB: {}", r.error().Message());
    return *r;
  });
}

std::shared_ptr<const ASNReader> ASNInstance() {
  return ASNSlot().Get([] {
    const std::string path = api::Path().ASN();
    log::Infoln("Load ASN file: {}", path);
    auto r = ASNReader::Open(path);
    if (!r) log::Fatalln("Can't load ASN: {}", r.error().Message());
    return *r;
  });
}

void ReloadIP() { IPSlot().Reset(); }
void ReloadASN() { ASNSlot().Reset(); }

bool Verify(const std::string& path) { return Database::Open(path).has_value(); }

}  // namespace zelk::mmdb
