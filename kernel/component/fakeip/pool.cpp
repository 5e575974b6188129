#include "kernel/component/fakeip/pool.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "kernel/component/fakeip/address.h"
#include "kernel/component/fakeip/cachefile_store.h"
#include "kernel/component/fakeip/memory_store.h"

namespace zelk::fakeip {

using detail::FromNumber;
using detail::ToNumber;

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  auto len = text.substr(slash + 1);
  int bits = -1;
  auto [end, err] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (err != std::errc() || end != len.data() + len.size() || len.empty()) return std::nullopt;
  if (bits < 0 || bits > detail::Width(addr)) return std::nullopt;
  return Prefix{addr, bits};
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (ip.is_v4() != Addr.is_v4()) return false;
  const auto mask = ~detail::HostMask(Bits, detail::Width(Addr));
  return (ToNumber(ip) & mask) == (ToNumber(Addr) & mask);
}

std::string Prefix::String() const { return fmt::format("{}/{}", Addr.to_string(), Bits); }

Result<PoolPtr> New(const Prefix& ipnet, int size, bool persistence) {
  return newPool(ipnet, size, persistence, nullptr);
}

Result<PoolPtr> NewOnFile(const Prefix& ipnet, std::shared_ptr<cachefile::CacheFile> file) {
  return newPool(ipnet, 0, true, std::move(file));
}

Result<PoolPtr> newPool(const Prefix& ipnet, int size, bool persistence, std::shared_ptr<cachefile::CacheFile> file) {
  const int width = detail::Width(ipnet.Addr);
  if (ipnet.Bits < 0 || ipnet.Bits > width) {
    return Fail(Error("ipnet don't have valid ip"));
  }
  const auto hostMask = detail::HostMask(ipnet.Bits, width);
  const auto network = ToNumber(ipnet.Addr) & ~hostMask;
  const auto lastNum = network | hostMask;
  // first = network + 4 must exist in the family and lie below the never-used last address.
  if (hostMask < 4 || network + 4 >= lastNum) return Fail(Error("ipnet don't have valid ip"));
  const bool v4 = ipnet.Addr.is_v4();
  std::shared_ptr<Pool> p(new Pool());
  p->ipnet_ = ipnet;
  p->gateway_ = FromNumber(network + 1, v4);
  p->first_ = FromNumber(network + 4, v4);
  p->last_ = FromNumber(lastNum, v4);
  p->offset_ = FromNumber(network + 3, v4);
  p->persistent_ = persistence;
  if (persistence) {
    p->store_ = newCachefileStore(v4, std::move(file));
  } else {
    p->store_ = std::make_unique<memoryStore>(size);
  }
  p->restoreState();
  return p;
}

IPAddr Pool::Lookup(const std::string& host) {
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::lock_guard lock(mux_);
  if (auto ip = store_->GetByHost(lower)) return *ip;
  IPAddr ip = get(lower);
  store_->PutByHost(lower, ip);
  return ip;
}

IPAddr Pool::get(const std::string& host) {
  const bool v4 = offset_.is_v4();
  auto next = ToNumber(offset_) + 1;
  if (next >= ToNumber(last_)) {
    cycle_ = true;
    next = ToNumber(first_);
  }
  offset_ = FromNumber(next, v4);
  // After a wrap-around every address has a holder; before it, a restored store may hold one.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const IPAddr& ip) {
  std::lock_guard lock(mux_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const IPAddr& ip) {
  std::lock_guard lock(mux_);
  return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  std::scoped_lock lock(mux_, other.mux_);
  other.store_->CloneTo(*store_);
}

Result<void> Pool::flush() {
  if (auto r = store_->FlushFakeIP(); !r) return r;
  cycle_ = false;
  offset_ = FromNumber(ToNumber(first_) - 1, first_.is_v4());
  return {};
}

Result<void> Pool::FlushFakeIP() {
  std::lock_guard lock(mux_);
  return flush();
}

void Pool::StoreState() {
  std::lock_guard lock(mux_);
  if (!persistent_) return;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

void Pool::restoreState() {
  if (!persistent_) return;
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto offset = store_->GetByHost(kOffsetKey)) {
    if (ipnet_.Contains(*offset)) {
      offset_ = *offset;
    } else {
      (void)flush();  // the range changed: the stored mappings belong to another one
    }
    return;
  }
  if (store_->Exist(first_)) (void)flush();
}

}  // namespace zelk::fakeip
