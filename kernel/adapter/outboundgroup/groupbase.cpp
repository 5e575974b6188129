/*
 * Builds a group's member list from its providers and decides when failed dials call for a health
 * check. GetProxies compares provider versions and has filterMembers rebuild the list unless the
 * cached one still fits. countedDial reports failures to onDialFailed, which counts them in a
 * separate task through countFailure; enough of them within the time window, or one refused
 * connection, run the trigger. The counter and the testing flag are atomics shared by those tasks,
 * healthCheck and onDialSuccess. A group must be owned by a shared_ptr, since the counting tasks
 * take shared_from_this.
 */
#include "kernel/adapter/outboundgroup/groupbase.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/parallel.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/conn.h"
#include "kernel/common/singleflight/latch.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/component/callback/callback.h"

namespace zelk::adapter::outboundgroup {

using api::AdapterType;
using api::ProxyPtr;
using api::provider::VehicleType;

// Compiling here lets a bad pattern come back as an error before any group exists. An empty text
// leaves its list empty, which filterMembers reads as no filter at all.
Result<GroupBaseParts> NewGroupBase(GroupBaseOption option) {
  GroupBaseParts parts;
  if (!option.Filter.empty()) {
    auto regs = CompileFilters(option.Filter);
    if (!regs) return Fail(std::move(regs.error()));
    parts.FilterRegs = std::move(*regs);
  }
  if (!option.ExcludeFilter.empty()) {
    auto regs = CompileFilters(option.ExcludeFilter);
    if (!regs) return Fail(std::move(regs.error()));
    parts.ExcludeFilterRegs = std::move(*regs);
  }
  if (!option.ExcludeType.empty()) {
    std::vector<std::string> types;
    for (std::string_view t : SplitAll(option.ExcludeType, '|')) types.emplace_back(t);
    parts.ExcludeTypeArray = std::move(types);
  }
  if (option.TestTimeout == 0) option.TestTimeout = 5000;
  if (option.MaxFailedTimes == 0) option.MaxFailedTimes = 5;
  parts.Option = std::move(option);
  return parts;
}

bool IsNotSupported(const Error& err) {
  if (err == NotSupportedError()) return true;
  return std::any_of(err.Causes().begin(), err.Causes().end(),
                     [](const auto& cause) { return IsNotSupported(*cause); });
}

namespace {

// The next code point of UTF-8 text, or U+FFFD for a malformed byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes, and 0xE2 >> 4 is 14, so three. A
  // continuation byte such as 0x84 matches none and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Only one byte is passed over, so decoding resumes at the byte after it and the caller's loop
    // still moves forward.
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. The Kelvin sign E2 84
  // AA goes 0x2, then 0x84, then 0x212A as six bits are added each round.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Simple case folding, as far as it can reach the ASCII letters of the kind names: the Kelvin
// sign folds to "k" and the long s to "s".
char32_t FoldToAscii(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212A) return 'k';
  if (cp == 0x017F) return 's';
  return cp;
}

}  // namespace

bool EqualFoldTypeName(std::string_view piece, std::string_view typeName) {
  size_t i = 0;
  size_t j = 0;
  while (i < piece.size() && j < typeName.size()) {
    if (FoldToAscii(NextCodePoint(piece, i)) != FoldToAscii(NextCodePoint(typeName, j))) {
      return false;
    }
  }
  return i == piece.size() && j == typeName.size();
}

GroupBase::GroupBase(GroupBaseParts parts)
    : option_(std::move(parts.Option)),
      filter_regs_(std::move(parts.FilterRegs)),
      exclude_filter_regs_(std::move(parts.ExcludeFilterRegs)),
      exclude_type_array_(std::move(parts.ExcludeTypeArray)),
      id_(utils::NewUUIDV4().String()) {}

void GroupBase::Touch() {
  for (const auto& p : option_.Providers) p->Touch();
}

ProxyList GroupBase::GetProxies(bool touch) const {
  std::vector<uint32_t> versions;
  versions.reserve(option_.Providers.size());
  for (const auto& p : option_.Providers) {
    if (touch) p->Touch();
    // Versions are read before the members, so a provider whose version changes in between leaves
    // a newer list stored under an older version, and the next call rebuilds it.
    versions.push_back(p->Version());
  }
  std::lock_guard lock(get_proxies_mutex_);
  // The null check matters before the first list is kept: a group without providers would
  // otherwise match on two empty version vectors and return null.
  if (provider_proxies_ && versions == provider_versions_) return provider_proxies_;
  ProxyList members = filterMembers();
  if (members->empty()) {
    // Not kept: the next call looks again, until a provider brings members.
    return std::make_shared<const std::vector<ProxyPtr>>(1, option_.EmptyFallback);
  }
  provider_versions_ = std::move(versions);
  provider_proxies_ = members;
  return members;
}

ProxyList GroupBase::filterMembers() const {
  std::vector<ProxyPtr> gathered;
  auto matchesAny = [](const std::vector<Regexp>& regs, const std::string& name) {
    return std::any_of(regs.begin(), regs.end(), [&](const Regexp& re) { return re.MatchString(name); });
  };
  if (filter_regs_.empty()) {
    for (const auto& p : option_.Providers) {
      auto proxies = p->Proxies();
      gathered.insert(gathered.end(), proxies.begin(), proxies.end());
    }
  } else {
    for (const auto& p : option_.Providers) {
      auto proxies = p->Proxies();
      // Members of a Compatible provider bypass the filter, but not the exclusions further down.
      if (p->VehicleType() == VehicleType::Compatible) {
        gathered.insert(gathered.end(), proxies.begin(), proxies.end());
        continue;
      }
      // Patterns form the outer loop, so their order sets the members' order: patterns "HK" then
      // "US" turn US1, HK1 into HK1, US1. The set keeps a name that fits both from entering twice,
      // within this provider only.
      std::unordered_set<std::string> taken;
      for (const auto& re : filter_regs_) {
        for (const auto& proxy : proxies) {
          std::string name = proxy->Name();
          if (taken.contains(name) || !re.MatchString(name)) continue;
          taken.insert(std::move(name));
          gathered.push_back(proxy);
        }
      }
    }
  }

  // The pass above ordered members by pattern within each provider only. Here HK1, US1 from one
  // and HK2, US2 from another become HK1, HK2, US1, US2; members that fit no pattern follow at the
  // end, and a repeated name keeps its first entry.
  if (option_.Providers.size() > 1 && filter_regs_.size() > 1) {
    std::vector<ProxyPtr> ordered;
    std::unordered_set<std::string> seen;
    auto take = [&](const ProxyPtr& proxy) {
      if (seen.insert(proxy->Name()).second) ordered.push_back(proxy);
    };
    for (const auto& re : filter_regs_) {
      for (const auto& proxy : gathered) {
        if (re.MatchString(proxy->Name())) take(proxy);
      }
    }
    for (const auto& proxy : gathered) take(proxy);
    gathered = std::move(ordered);
  }

  if (!exclude_filter_regs_.empty()) {
    std::erase_if(gathered, [&](const ProxyPtr& p) { return matchesAny(exclude_filter_regs_, p->Name()); });
  }
  if (exclude_type_array_) {
    std::erase_if(gathered, [&](const ProxyPtr& p) {
      const std::string_view kind = api::String(p->Type());
      return std::any_of(exclude_type_array_->begin(), exclude_type_array_->end(),
                         [&](const std::string& t) { return EqualFoldTypeName(t, kind); });
    });
  }
  return std::make_shared<const std::vector<ProxyPtr>>(std::move(gathered));
}

netio::Task<Result<DelayMap>> GroupBase::URLTest(Context ctx, std::string url, api::StatusRanges expected) {
  // Shared with the member tasks, which may outlive this frame if its wait is cancelled.
  struct Results {
    std::mutex mu;
    DelayMap delays;
  };
  auto results = std::make_shared<Results>();
  ProxyList members = GetProxies(false);
  auto ex = co_await boost::asio::this_coro::executor;
  co_await RunParallel(ex, members->size(), [=](size_t i) -> netio::Task<void> {
    const ProxyPtr& proxy = (*members)[i];
    auto delay = co_await proxy->URLTest(ctx, url, expected);
    // A member that fails is left out, so the map may be shorter than the member list; only an
    // empty map makes the whole test fail.
    if (!delay) co_return;
    std::lock_guard lock(results->mu);
    results->delays[proxy->Name()] = *delay;
  });
  std::lock_guard lock(results->mu);
  if (results->delays.empty()) co_return Fail(Error("get delay: all proxies timeout"));
  co_return results->delays;
}

netio::Task<void> GroupBase::healthCheck() {
  bool idle = false;
  // Only the caller that turns the flag from false to true goes on; others return without waiting
  // for the running check.
  if (!failed_testing_.compare_exchange_strong(idle, true)) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  co_await RunParallel(ex, option_.Providers.size(), [providers = option_.Providers](size_t i) -> netio::Task<void> {
    co_await providers[i]->HealthCheck();
  });
  failed_testing_.store(false);
  failed_times_.store(0);
}

GroupBase::Trigger GroupBase::groupHealthCheck() {
  return [self = shared_from_this()]() { return self->healthCheck(); };
}

namespace {

// The system's own text is "connection refused"; the socket layer writes the C library's
// "Connection refused", so the case is not compared.
bool MentionsConnectionRefused(std::string_view text) {
  constexpr std::string_view kRefused = "connection refused";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto it = std::search(text.begin(), text.end(), kRefused.begin(), kRefused.end(),
                        [&](char a, char b) { return lower(a) == b; });
  return it != text.end();
}

bool NeverCounted(AdapterType t) {
  switch (t) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
      return true;
    default:
      return false;
  }
}

}  // namespace

void GroupBase::onDialFailed(const boost::asio::any_io_executor& ex, AdapterType memberType, const Error& err,
                             Trigger trigger) {
  // Filtered before the spawn, so these failures neither raise the count nor start a check, even
  // when the text says "connection refused".
  if (NeverCounted(memberType) || IsNotSupported(err)) return;
  // The coroutine takes its state as parameters, which are kept in its frame; captures would live
  // in the lambda object, a temporary gone after this statement while the task may still run.
  singleflight::Spawn(ex, [](std::shared_ptr<GroupBase> self, Error err, Trigger trigger) -> netio::Task<void> {
    try {
      co_await self->countFailure(std::move(err), std::move(trigger));
    } catch (const std::exception& e) {
      log::Errorln("ProxyGroup: {} failure count failed: {}", self->Name(), e.what());
    }
  }(shared_from_this(), err, std::move(trigger)));
}

netio::Task<void> GroupBase::countFailure(Error err, Trigger trigger) {
  // A refusal skips both the count and the lock; when the trigger is healthCheck, its flag turns
  // away overlapping runs.
  if (MentionsConnectionRefused(err.Message())) {
    co_await trigger();
    co_return;
  }
  // Held across the trigger: failures that come during the health check wait for its end.
  auto guard = co_await ScopedLock(failed_test_mux_);
  // fetch_add gives the old value, hence the + 1. With the defaults of 5000 ms and 5, failures at
  // 0, 1, 2, 3 and 4 s run the trigger on the fifth; the window is measured from the first failure
  // and does not slide.
  const int failed = failed_times_.fetch_add(1) + 1;
  const auto now = std::chrono::steady_clock::now();
  if (failed == 1) {
    log::Debugln("ProxyGroup: {} first failed", Name());
    failed_time_ = now;
    co_return;
  }
  if (now - failed_time_ > std::chrono::milliseconds(option_.TestTimeout)) {
    // The late failure is not counted itself: after failures at 0 and 6 s the count is 0, and the
    // next one opens a new window.
    failed_times_.store(0);
    co_return;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", Name(), failed);
  if (failed >= option_.MaxFailedTimes) {
    log::Warnln("because {} failed multiple times, activate health check", Name());
    co_await trigger();
  }
}

void GroupBase::onDialSuccess() {
  if (!failed_testing_.load()) failed_times_.store(0);
}

netio::Task<Result<api::ConnPtr>> GroupBase::countedDial(Context ctx, api::MetadataPtr metadata, ProxyPtr member,
                                                         Trigger trigger) {
  // Taken here because the write callback below is no coroutine and needs an executor for
  // onDialFailed to spawn on.
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = co_await member->DialContext(std::move(ctx), std::move(metadata));
  const AdapterType memberType = member->Type();
  if (!conn) {
    onDialFailed(ex, memberType, conn.error(), trigger);
    co_return conn;
  }
  (*conn)->AppendToChains(*this);
  // When the handshake waits for the first write, a finished dial does not yet show that the
  // member works, so success or failure is judged in the callback.
  if (net::NeedHandshake(*conn)) {
    std::weak_ptr<GroupBase> weak = shared_from_this();
    conn = callback::NewFirstWriteCallBackConn(std::move(*conn),
                                               [weak, ex, memberType, trigger](const Result<void>& written) {
                                                 auto self = weak.lock();
                                                 if (!self) return;
                                                 if (written) {
                                                   self->onDialSuccess();
                                                 } else {
                                                   self->onDialFailed(ex, memberType, written.error(), trigger);
                                                 }
                                               });
  }
  co_return conn;
}

netio::Task<Result<api::PacketConnPtr>> GroupBase::listenThrough(Context ctx, api::MetadataPtr metadata,
                                                                 ProxyPtr member) {
  // A failure here is passed back without being counted, so it does not move this group towards a
  // health check.
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

ProxyPtr GroupBase::memberNamed(const std::string& name) const {
  for (const auto& p : *GetProxies(false)) {
    if (p->Name() == name) return p;
  }
  return nullptr;
}

void GroupBase::commonJSON(nlohmann::json& j) const {
  auto all = nlohmann::json::array();
  for (const auto& p : *GetProxies(false)) all.push_back(p->Name());
  j["all"] = std::move(all);
  // A null fallback is written as an empty string.
  j["emptyFallback"] = option_.EmptyFallback ? option_.EmptyFallback->Name() : "";
  j["hidden"] = option_.Hidden;
  j["icon"] = option_.Icon;
  j["type"] = api::String(option_.Type);
}

}  // namespace zelk::adapter::outboundgroup
