// Test doubles for the group tests: proxies whose liveness, delays, dials and tests the test
// sets, providers over a list of them, and a timer for tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outboundgroup/option.h"
#include "kernel/api/adapters.h"
#include "kernel/api/provider/provider.h"

namespace zelk::adapter::outboundgroup::testing {

using namespace std::chrono_literals;

// The timer runs on the executor of the awaiting coroutine. With use_awaitable a cancelled wait
// throws instead of returning an error code.
inline netio::Task<void> Sleep(Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// A stream that carries nothing; its first write fails when told to (a handshake that
// goes out with the first payload).
class FakeConn final : public api::Conn {
 public:
  // The chain starts with the name of the proxy that dialled; groups add theirs behind it.
  FakeConn(std::string name, bool needHandshake, std::optional<std::string> firstWriteError)
      : chain_{std::move(name)}, need_handshake_(needHandshake), first_write_error_(std::move(firstWriteError)) {}
  // Reads end at once with end-of-file, so a caller that reads never blocks.
  netio::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    // exchange clears the flag on the first write, whether it fails or not. With a handshake
    // pending and the error "reset", the first write fails with "reset" and the second returns
    // p.size(). Without a pending handshake the error is never used.
    if (need_handshake_.exchange(false) && first_write_error_) co_return Fail(Error(*first_write_error_));
    co_return p.size();
  }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  bool NeedHandshake() const override { return need_handshake_.load(); }
  // Appends at the end, so the names run from the member outwards to the outermost group.
  void AppendToChains(const api::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  api::Chain Chains() const override { return chain_; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  api::Chain chain_;
  std::atomic<bool> need_handshake_;
  std::optional<std::string> first_write_error_;
};

// Accepts every datagram in full, ends reads with end-of-file, and records its chain in the same
// order as FakeConn.
class FakePacketConn final : public api::PacketConn {
 public:
  explicit FakePacketConn(std::string name) : chain_{std::move(name)} {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override { co_return p.size(); }
  netio::Task<Result<void>> ResolveUDP(Context, api::MetadataPtr) override { co_return Result<void>{}; }
  netio::Task<Result<api::PacketData>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const api::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  api::Chain Chains() const override { return chain_; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  api::Chain chain_;
};

// A member: alive with no measured delay until the test says otherwise.
class FakeProxy final : public api::Proxy {
 public:
  explicit FakeProxy(std::string name, api::AdapterType type = api::AdapterType::Socks5)
      : name_(std::move(name)), type_(type) {}

  // Liveness and delay, for every test URL.
  void SetAlive(bool alive) { alive_ = alive; }
  // Visible only while the proxy is alive: a dead one reports 65535 whatever is set here.
  void SetDelay(uint16_t delay) { delay_ = delay; }
  // Passing nullopt clears an earlier error, and dials succeed again.
  void SetDialError(std::optional<std::string> err) {
    std::lock_guard lock(mu_);
    dial_error_.reset();
    if (err) dial_error_ = Error(*err);
  }
  // Takes a ready Error, so a test can supply one that wraps a cause, which plain text could not
  // express.
  void SetDialFailure(Error err) {
    std::lock_guard lock(mu_);
    dial_error_ = std::move(err);
  }
  // Dials return streams whose handshake waits for the first write, which fails with `err`.
  void SetHandshake(std::optional<std::string> firstWriteError) {
    // The three members guarded here are read together in DialContext, so a dial sees either the
    // old setting or the new one as a whole.
    std::lock_guard lock(mu_);
    handshake_ = true;
    first_write_error_ = std::move(firstWriteError);
  }
  // What URLTest does: by default it answers with the current delay.
  using TestFn = std::function<netio::Task<Result<uint16_t>>(Context, std::string)>;
  // Replaces the default answer completely, including the check for a dead proxy; an empty
  // function brings the default back.
  void SetTest(TestFn fn) {
    std::lock_guard lock(mu_);
    test_ = std::move(fn);
  }
  void SetUDP(bool udp) { udp_ = udp; }
  void SetL3(bool l3) { l3_ = l3; }
  // Counts DialContext calls, failed ones included; ListenPacketContext is not counted.
  int Dials() const { return dials_; }
  int Tests() const { return tests_; }
  // Returns a copy, since running tests may append to the list once the lock is released.
  std::vector<std::string> TestedURLs() const {
    std::lock_guard lock(mu_);
    return tested_ur_ls_;
  }

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  netio::Task<Result<api::ConnPtr>> DialContext(Context, api::MetadataPtr) override {
    ++dials_;
    std::optional<Error> err;
    bool handshake = false;
    std::optional<std::string> firstWriteError;
    {
      // Copies the settings under the lock and releases it before the result is built.
      std::lock_guard lock(mu_);
      err = dial_error_;
      handshake = handshake_;
      firstWriteError = first_write_error_;
    }
    if (err) co_return Fail(*err);
    co_return std::make_shared<FakeConn>(name_, handshake, firstWriteError);
  }
  bool IsL3Protocol(const api::Metadata&) override { return l3_; }
  // Shares the error set for stream dials, so one setting makes both kinds fail.
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context, api::MetadataPtr) override {
    std::optional<Error> err;
    {
      std::lock_guard lock(mu_);
      err = dial_error_;
    }
    if (err) co_return Fail(*err);
    co_return std::make_shared<FakePacketConn>(name_);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  api::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  api::AdapterType Type() const override { return type_; }
  // Null marks a plain member with nothing further to unwrap.
  api::ProxyPtr Unwrap(const api::Metadata&, bool) override { return nullptr; }
  // Null as well, so code that looks for a group behind the proxy has to cope with a missing
  // adapter.
  api::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return alive_; }
  std::vector<api::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, api::ProxyState> ExtraDelayHistories() const override { return {}; }
  // A dead proxy with a delay of 20 still answers 65535, and 20 again once it is alive.
  uint16_t LastDelayForTestUrl(const std::string&) const override { return alive_ ? delay_.load() : uint16_t{65535}; }
  // Counts and records the call first, so failed tests show up too. Then a function from SetTest
  // decides alone; without one a dead proxy fails with "dead", and a live one returns its delay.
  netio::Task<Result<uint16_t>> URLTest(Context ctx, std::string url, api::StatusRanges) override {
    ++tests_;
    TestFn fn;
    {
      std::lock_guard lock(mu_);
      // Copies the URL, because the call below moves it away.
      tested_ur_ls_.push_back(url);
      // The function is copied so the lock need not be held across co_await, where the coroutine
      // could resume on another thread. The copy lives in this frame, which keeps a lambda's
      // captures alive while its coroutine runs.
      fn = test_;
    }
    if (fn) co_return co_await fn(std::move(ctx), std::move(url));
    if (!alive_) co_return Fail(Error("dead"));
    co_return delay_.load();
  }

 private:
  std::string name_;
  api::AdapterType type_;
  std::atomic<bool> alive_{true};
  // The highest value of the type, the same one a dead proxy reports, stands for no measurement
  // yet.
  std::atomic<uint16_t> delay_{65535};
  std::atomic<bool> udp_{true};
  std::atomic<bool> l3_{false};
  std::atomic<int> dials_{0};
  std::atomic<int> tests_{0};
  // Mutable because TestedURLs is const and still has to lock.
  mutable std::mutex mu_;
  std::optional<Error> dial_error_;
  bool handshake_ = false;
  std::optional<std::string> first_write_error_;
  TestFn test_;
  std::vector<std::string> tested_ur_ls_;
};
using FakeProxyPtr = std::shared_ptr<FakeProxy>;

inline FakeProxyPtr Member(std::string name, api::AdapterType type = api::AdapterType::Socks5) {
  return std::make_shared<FakeProxy>(std::move(name), type);
}

// A provider over a fixed list that changes only through Replace. It counts health checks, touches
// and reads of the list, and remembers registered tasks without running them.
class FakeProvider final : public api::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<api::ProxyPtr> proxies,
               api::provider::VehicleType vehicle = api::provider::VehicleType::HTTP)
      : name_(std::move(name)), vehicle_(vehicle), proxies_(std::move(proxies)) {}

  // The version rises after the list is swapped, under the same lock. A reader that sees the new
  // version and then calls Proxies therefore gets the new list, never the old one.
  void Replace(std::vector<api::ProxyPtr> proxies) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(proxies);
    ++version_;
  }
  // Runs in every health check (after the count is raised).
  void OnHealthCheck(std::function<netio::Task<void>()> fn) {
    std::lock_guard lock(mu_);
    on_check_ = std::move(fn);
  }
  // The URL is empty until set, which the group parser takes as this provider having none to
  // offer.
  void SetHealthCheckURL(std::string url) {
    std::lock_guard lock(mu_);
    check_url_ = std::move(url);
  }
  int HealthChecks() const { return checks_; }
  int Touches() const { return touches_; }
  // Counts calls of Proxies only; Count leaves it alone. A test can use it to see whether a group
  // fetched the list again.
  int Reads() const { return reads_; }
  struct Registered {
    std::string url;
    // Kept as text, so a test compares with "204" and needs no range object.
    std::string expected;
    std::string filter;
    unsigned interval;
  };
  std::vector<Registered> RegisteredTasks() const {
    std::lock_guard lock(mu_);
    return registered_;
  }

  netio::Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  api::provider::ProviderType Type() const override { return api::provider::ProviderType::Proxy; }
  netio::Task<Result<void>> Update() override { co_return Result<void>{}; }
  api::provider::VehicleType VehicleType() const override { return vehicle_; }
  int Count() const override {
    std::lock_guard lock(mu_);
    return static_cast<int>(proxies_.size());
  }
  // The count rises before the hook runs, so a hook that blocks or throws is counted already. The
  // hook is copied out so that the lock is not held while it is awaited.
  netio::Task<void> HealthCheck() override {
    ++checks_;
    std::function<netio::Task<void>()> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_check_;
    }
    if (fn) co_await fn();
  }
  std::string HealthCheckURL() const override {
    std::lock_guard lock(mu_);
    return check_url_;
  }
  // Returns a copy, so a list handed out earlier does not change when Replace is called.
  std::vector<api::ProxyPtr> Proxies() const override {
    ++reads_;
    std::lock_guard lock(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                               unsigned interval) override {
    std::lock_guard lock(mu_);
    // The interval is stored exactly as received, 0 included.
    registered_.push_back({std::move(url), expected.String(), std::move(filter), interval});
  }
  void Touch() override { ++touches_; }
  uint32_t Version() const override { return version_; }

 private:
  std::string name_;
  api::provider::VehicleType vehicle_;
  mutable std::mutex mu_;
  std::vector<api::ProxyPtr> proxies_;
  std::function<netio::Task<void>()> on_check_;
  std::string check_url_;
  std::vector<Registered> registered_;
  // Starts at 1, so a reader whose remembered version begins at 0 sees a change on its first look.
  std::atomic<uint32_t> version_{1};
  std::atomic<int> checks_{0};
  std::atomic<int> touches_{0};
  mutable std::atomic<int> reads_{0};
};
using FakeProviderPtr = std::shared_ptr<FakeProvider>;

// A vector of FakeProxyPtr does not convert to a vector of ProxyPtr, so the elements are copied
// through iterators. The fakes stay shared: changing one later also changes what the provider
// serves.
inline FakeProviderPtr Provider(std::vector<FakeProxyPtr> members,
                                api::provider::VehicleType vehicle = api::provider::VehicleType::HTTP,
                                std::string name = "sub") {
  return std::make_shared<FakeProvider>(std::move(name), std::vector<api::ProxyPtr>(members.begin(), members.end()),
                                        vehicle);
}

// A group's common options with only a name (and the test URL the fakes ignore).
inline GroupCommonOption Common(std::string name = "G") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = "http://test.invalid/204";
  // The form the parser gives an empty status.
  o.ExpectedStatus = "*";
  return o;
}

// A connection with nothing filled in.
inline const api::Metadata& NoMetadata() {
  // Static, so the returned reference outlives the call.
  static const api::Metadata md;
  return md;
}

// Keeps order and repeats, so tests can check both.
inline std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(p->Name());
  return out;
}

}  // namespace zelk::adapter::outboundgroup::testing
