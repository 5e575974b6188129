// Test doubles for the tunnel's tests: outbounds that record what they were asked and
// connect to an in-process echo, rules, providers, DNS pieces, inbound datagrams, a loop
// thread to run tasks on and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/testing/loop.h"
#include "kernel/tunnel/channel.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::tunnel::testing {

using namespace std::chrono_literals;

// Borrows the characters without copying, so the string behind the view must outlive the span; a
// task that writes from it has to keep that string alive meanwhile.
inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// The parse result is dereferenced directly, so this is for literals known to parse.
inline netio::IPAddr IP(std::string_view s) { return *netio::ParseIP(s); }
inline netio::Addr UDP(std::string_view s) { return *netio::ParseAddrPort("udp", s); }

inline netio::Task<void> Sleep(Duration d) {
  // Only the calling task is suspended; its thread stays free to run other tasks during the wait.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls until cond holds or the timeout passes; the default bound is for a loaded two-core
// machine, and a condition that holds returns at once.
inline bool Eventually(const std::function<bool()>& cond, Duration timeout = 30s) {
  auto end = Clock::now() + timeout;
  // The condition is looked at before the clock, so it is tested at least once, even with a zero
  // timeout, and once more after the last sleep.
  while (!cond()) {
    if (Clock::now() > end) return false;
    // Blocks the calling thread, so this belongs on the test's thread; called from a loop task it
    // could hold up the very work it waits for.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A reference handed from the loop thread to the test thread.
template <class T>
class Slot {
 public:
  void Set(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    // The caller gets its own reference, so the object stays alive after the lock is released. The
    // result is null until Set has run, and the lock guards the pointer, not the object behind it.
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

// The test's I/O thread, with tasks made by a callable and a timeout that fails the test.
class Loop : public zelk::testing::Loop {
 public:
  // Runs the task to its end (or fails the test after the timeout).
  template <class F>
  auto Run(F make, Duration timeout = 5s) {
    // The callable is invoked here, but the task's body runs on the strand. The callable is a
    // by-value parameter, so a coroutine lambda's captures stay valid while this call waits.
    // Calling Run from the loop's own thread would block the thread the task needs.
    auto fut = boost::asio::co_spawn(Strand(), make(), boost::asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      // ADD_FAILURE only records the failure and does not leave the function; the throw is needed
      // because there is no task result to return.
      throw std::runtime_error("task timeout");
    }
    // Hands over the task's result, or rethrows an exception that left the task.
    return fut.get();
  }
  template <class A>
  void Spawn(A task) {
    // Nobody waits for this task: its result, or an exception leaving it, is dropped. It takes a
    // finished task instead of a callable, so a coroutine lambda passed in must not depend on
    // captures.
    boost::asio::co_spawn(Strand(), std::move(task), boost::asio::detached);
  }
};

// Collects every log event published while it lives.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe()), thread_([this] { Drain(); }) {
    // The level is shared by the whole process, so the old value is kept here and put back by the
    // destructor.
    old_ = log::Level();
    log::SetLevel(log::LogLevel::Silent);
  }
  ~LogCapture() {
    // Must come before the join: ending the subscription makes Receive return nothing, which ends
    // Drain. Joining first would wait for a thread that is still blocked in Receive.
    log::UnSubscribe(sub_);
    thread_.join();
    log::SetLevel(old_);
  }
  size_t Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // Adds 0 or 1 per event, so this counts the events that contain the text, not its occurrences
    // within one payload.
    for (const auto& e : events_) n += e.Payload.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view exact) const {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.Payload == exact) return true;
    }
    return false;
  }
  // Waits for a line containing part; the bound is for a loaded machine, where the log's
  // thread may hand a line on seconds late.
  bool WaitFor(std::string_view part, Duration timeout = 30s) const {
    return Eventually([&] { return Count(part) > 0; }, timeout);
  }
  std::string Dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) out += std::string(e.Type()) + ": " + e.Payload + "\n";
    return out;
  }
  std::vector<log::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Drain() {
    // The wait for the next event happens without the lock; it is taken only to append, so readers
    // are not held up while the log is quiet.
    while (auto e = sub_.Receive()) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(*e));
    }
  }
  log::Subscription sub_;
  mutable std::mutex mu_;
  std::vector<log::Event> events_;
  log::LogLevel old_;
  // Kept as the last member: members are built in declaration order, and the thread starts using
  // the subscription, mutex and vector as soon as it exists.
  std::thread thread_;
};

// An outbound stream over a pipe end, with its chain. Plain forwarding layer: the copy loop
// may bypass it. Optionally it needs its first payload for its handshake, and records it.
class ChainConn final : public api::Conn {
 public:
  ChainConn(netio::ConnPtr inner, api::Chain chain) : inner_(std::move(inner)), chain_(std::move(chain)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return inner_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    // The exchange clears the flag in the same step that tests it, so a single write is treated as
    // the handshake and later ones go straight to the pipe.
    if (needHandshake.exchange(false)) {
      {
        std::lock_guard lock(mu);
        firstWrite = Text(p);
        firstWriteDone = true;
      }
      // The payload is recorded and the flag cleared before this failure, so FirstWrite still
      // shows what was attempted and a second write would be forwarded.
      if (failFirstWrite) co_return Fail(Error("handshake write failed"));
      // An empty first write completes the handshake without touching the pipe. A payload falls
      // through and is forwarded, so the echo returns it like other data.
      if (p.empty()) co_return size_t{0};
    }
    co_return co_await inner_->Write(p);
  }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    // While the handshake is pending the buffer goes through Write, so that its bytes are recorded
    // as the first payload. Afterwards it is moved on to the inner connection directly.
    if (needHandshake.load()) {
      auto n = co_await Write(b.Bytes());
      if (!n) co_return Fail(n.error());
      co_return Result<void>{};
    }
    co_return co_await inner_->WriteBuffer(std::move(b));
  }
  Result<void> Close() override {
    closed = true;
    return inner_->Close();
  }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  // A copy loop that wrote to the inner connection directly would skip Write, and the first
  // payload would go unrecorded; so the write side can be bypassed only after the handshake. Reads
  // have no such step and can be bypassed from the start.
  bool WriterReplaceable() const override { return !needHandshake.load(); }
  bool NeedHandshake() const override { return needHandshake.load(); }
  void AppendToChains(const api::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  api::Chain Chains() const override { return chain_; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "remote.test:1"; }
  std::optional<std::string> FirstWrite() {
    std::lock_guard lock(mu);
    // Keeps two cases apart: nullopt means no handshake write yet, an empty string means one
    // without payload.
    if (!firstWriteDone) return std::nullopt;
    return firstWrite;
  }

  std::atomic<bool> needHandshake{false};
  // Has an effect only together with needHandshake, because Write looks at it inside the handshake
  // branch.
  bool failFirstWrite = false;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::string firstWrite;
  bool firstWriteDone = false;

 private:
  netio::ConnPtr inner_;
  api::Chain chain_;
};

// Echoes everything back until the peer closes.
inline netio::Task<void> Echo(netio::ConnPtr c) {
  std::vector<std::byte> b(4096);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    if (!co_await c->Write(std::span(b).first(*n))) break;
  }
  (void)c->Close();
}

// A UDP session towards in-test servers: every datagram sent is answered with "re:" + data
// from the address it was sent to (or from replyFrom when set). Reads honour no deadline;
// Expire ends the waiting read as a timeout would.
class EchoPacketConn final : public api::PacketConn {
 public:
  explicit EchoPacketConn(api::Chain chain) : chain_(std::move(chain)), replies_(64) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    auto r = co_await WaitReadFrom();
    if (!r) co_return Fail(r.error());
    // A short buffer truncates the datagram and the rest is lost: with room for 4 bytes, the reply
    // re:hello is read as re:h.
    size_t n = std::min(p.size(), r->Data.Len());
    std::memcpy(p.data(), r->Data.Bytes().data(), n);
    co_return ReadResult{n, r->From};
  }
  netio::Task<Result<api::PacketData>> WaitReadFrom() override {
    auto r = co_await replies_.Receive();
    // A closed queue is the only sign of the end, so the flag decides whether the reader sees a
    // timeout, after Expire, or a closed connection, after Close.
    if (!r) co_return Fail(closedByExpiry.load() ? ErrTimeout() : ErrNetClosing());
    co_return api::PacketData{buf::Buffer::Copy(Bytes(r->first)), r->second};
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    {
      std::lock_guard lock(mu);
      sent.emplace_back(Text(p), to.String());
    }
    if (answer) {
      // Sending ping to a server queues re:ping as coming from that server, or from replyFrom if
      // set. The send to the queue is not awaited, so a write does not wait for a reader.
      std::pair<std::string, netio::Addr> reply{"re:" + Text(p), replyFrom ? *replyFrom : to};
      replies_.TrySend(reply);
    }
    co_return p.size();
  }
  // Records each batch's size; sends its datagrams as the base does, one WriteTo each.
  netio::Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                           const netio::Addr& to) override {
    {
      std::lock_guard lock(mu);
      batches.push_back(datagrams.size());
    }
    // The datagrams end up in sent as well: a batch of three adds one entry, 3, to batches and
    // three entries to sent.
    co_return co_await api::PacketConn::WriteBatchTo(datagrams, to);
  }
  netio::Task<Result<void>> ResolveUDP(Context, api::MetadataPtr md) override {
    {
      std::lock_guard lock(mu);
      // Noted before the lookup, so hosts that fail to resolve are listed too.
      resolved.push_back(md->Host);
    }
    auto it = dns.find(md->Host);
    if (it == dns.end()) co_return Fail(Error("can't resolve ip: no such host"));
    // The address is written into the caller's metadata through the shared pointer; the host is
    // left in place.
    md->DstIP = it->second;
    co_return Result<void>{};
  }
  Result<void> Close() override {
    closed = true;
    replies_.Close();
    return {};
  }
  void Expire() {
    // The flag is set before the queue closes, because a reader woken by the close picks its error
    // from it. In the other order it could report a closed connection instead of a timeout.
    closedByExpiry = true;
    replies_.Close();
  }
  netio::Addr LocalAddr() const override { return UDP("127.0.0.1:40000"); }
  Result<void> SetReadDeadline(TimePoint t) override {
    std::lock_guard lock(mu);
    // Only recorded for tests to inspect; a waiting read is not affected by it.
    lastReadDeadline = t;
    return {};
  }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const api::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  api::Chain Chains() const override { return chain_; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "udp.remote:1"; }

  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<std::string> Resolved() {
    std::lock_guard lock(mu);
    return resolved;
  }
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<size_t> batches;
  std::vector<std::string> resolved;
  // ResolveUDP reads this map without the lock, so fill it before the tunnel gets the connection.
  std::map<std::string, netio::IPAddr> dns;
  std::optional<netio::Addr> replyFrom;
  bool answer = true;
  TimePoint lastReadDeadline{};
  std::atomic<bool> closed{false};
  std::atomic<bool> closedByExpiry{false};

 private:
  api::Chain chain_;
  Channel<std::pair<std::string, netio::Addr>> replies_;
};

// An outbound or group. By default a dial makes a pipe to an in-test echo and returns its
// near end with this proxy's name in the chain.
class FakeProxy final : public api::Proxy {
 public:
  FakeProxy(std::string name, api::AdapterType type = api::AdapterType::Socks5) : name_(std::move(name)), type_(type) {}

  using DialFn = std::function<netio::Task<Result<api::ConnPtr>>(Context, api::MetadataPtr)>;
  using ListenFn = std::function<netio::Task<Result<api::PacketConnPtr>>(Context, api::MetadataPtr)>;

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr md) override {
    {
      std::lock_guard lock(mu);
      // Stores a copy of the metadata as it was at the moment of the dial, so later changes do not
      // show. It comes before the outcome is known, so failed dials count in DialCount.
      dials.push_back(*md);
    }
    // A custom dial replaces all the behaviour below, the Rematch branch included.
    if (dial) co_return co_await dial(ctx, md);
    if (type_ == api::AdapterType::Rematch) {
      // The names are written into the caller's metadata, where they can be read after the dial.
      // The connection returned has its far end closed already, so it carries no data; empty names
      // leave the metadata as it was.
      if (!rematchName.empty()) md->RematchName = rematchName;
      if (!rematchSubRule.empty()) md->SpecialRules = rematchSubRule;
      auto pipe = deadline::Pipe();
      (void)pipe.second->Close();
      co_return std::make_shared<ChainConn>(pipe.first, api::Chain{name_});
    }
    co_return co_await EchoDial(name_);
  }
  bool IsL3Protocol(const api::Metadata&) override { return l3; }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr md) override {
    {
      std::lock_guard lock(mu);
      listens.push_back(*md);
    }
    if (listen) {
      auto r = co_await listen(ctx, md);
      if (r) {
        // A custom listen may return another kind of connection. Only the echo kind is registered,
        // as Rig::EndUDP later calls Expire on what is listed here; a failed listen registers
        // nothing.
        if (auto echo = std::dynamic_pointer_cast<EchoPacketConn>(*r)) {
          std::lock_guard lock(mu);
          packetConns.push_back(echo);
        }
      }
      co_return r;
    }
    auto pc = std::make_shared<EchoPacketConn>(api::Chain{name_});
    {
      std::lock_guard lock(mu);
      packetConns.push_back(pc);
    }
    co_return pc;
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  api::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  api::AdapterType Type() const override { return type_; }
  api::ProxyPtr Unwrap(const api::Metadata&, bool) override { return member; }
  api::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<api::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, api::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  netio::Task<Result<uint16_t>> URLTest(Context, std::string, api::StatusRanges) override { co_return uint16_t{0}; }

  // A pipe whose far end echoes, seen through a ChainConn with the given chain.
  static netio::Task<Result<api::ConnPtr>> EchoDial(std::string chainName) {
    auto pipe = deadline::Pipe();
    auto ex = co_await boost::asio::this_coro::executor;
    // The echo runs on the dialling task's own executor and nobody waits for it; it ends by itself
    // when the near end closes.
    boost::asio::co_spawn(ex, Echo(pipe.second), boost::asio::detached);
    co_return std::make_shared<ChainConn>(pipe.first, api::Chain{std::move(chainName)});
  }

  size_t DialCount() {
    std::lock_guard lock(mu);
    return dials.size();
  }
  size_t ListenCount() {
    std::lock_guard lock(mu);
    return listens.size();
  }

  std::mutex mu;
  std::vector<api::Metadata> dials;
  std::vector<api::Metadata> listens;
  std::vector<std::shared_ptr<EchoPacketConn>> packetConns;
  DialFn dial;
  ListenFn listen;
  api::ProxyPtr member;  // what a group stands for
  bool udp = true;
  bool l3 = false;
  std::string rematchName;
  std::string rematchSubRule;

 private:
  std::string name_;
  api::AdapterType type_;
};

// A rule matching by a predicate; optionally it first asks for the address or the process.
class FakeRule final : public api::Rule {
 public:
  FakeRule(api::RuleType type, std::string payload, std::string adapter, std::function<bool(const api::Metadata&)> pred)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)), pred_(std::move(pred)) {}
  std::string Adapter() const override { return adapter_; }
  netio::Task<api::MatchResult> Match(api::Metadata& md, const api::RuleMatchHelper& h) override {
    ++calls;
    sawFindProcess = static_cast<bool>(h.FindProcess);
    // Asks twice within one match, so a helper that repeats its work shows in the lookup counters,
    // such as those of FakeResolver and Rig. The process branch below does the same.
    if (askIP && h.ResolveIP) {
      co_await h.ResolveIP();
      co_await h.ResolveIP();
    }
    if (askProcess && h.FindProcess) {
      co_await h.FindProcess();
      co_await h.FindProcess();
    }
    if (!passRuleName.empty() && h.CheckPassRule) passRuleSeen = h.CheckPassRule(passRuleName);
    // The predicate runs last and so sees what the helpers changed in the metadata. The adapter
    // name is returned even when the rule does not match.
    co_return api::MatchResult{pred_(md), adapter_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  api::RuleType RuleType() const override { return type_; }

  std::atomic<int> calls{0};
  bool askIP = false;
  bool askProcess = false;
  bool sawFindProcess = false;
  std::string passRuleName;
  bool passRuleSeen = false;

 private:
  api::RuleType type_;
  std::string payload_;
  std::string adapter_;
  std::function<bool(const api::Metadata&)> pred_;
};

inline std::shared_ptr<FakeRule> MatchAll(std::string adapter) {
  return std::make_shared<FakeRule>(api::RuleType::Match, "", std::move(adapter),
                                    [](const api::Metadata&) { return true; });
}
inline std::shared_ptr<FakeRule> HostIs(std::string host, std::string adapter) {
  return std::make_shared<FakeRule>(api::RuleType::Domain, host, std::move(adapter),
                                    [host](const api::Metadata& m) { return m.Host == host; });
}

class FakeProvider final : public api::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<api::ProxyPtr> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  netio::Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  api::provider::ProviderType Type() const override { return api::provider::ProviderType::Proxy; }
  netio::Task<Result<void>> Update() override { co_return Result<void>{}; }
  api::provider::VehicleType VehicleType() const override { return api::provider::VehicleType::Inline; }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  netio::Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<api::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, unsigned) override {}
  void Touch() override {}
  uint32_t Version() const override { return version.load(); }
  std::atomic<uint32_t> version{1};

 private:
  std::string name_;
  std::vector<api::ProxyPtr> proxies_;
};

class FakeResolver final : public Resolver {
 public:
  netio::Task<Result<netio::IPAddr>> ResolveIP(Context, std::string host) override {
    {
      std::lock_guard lock(mu);
      // Repeated and failing questions are added as well, so Asked counts lookups, not distinct
      // hosts.
      asked.push_back(host);
    }
    auto it = answers.find(host);
    if (it == answers.end()) co_return Fail(ErrIPNotFound());
    co_return it->second;
  }
  size_t Asked() {
    std::lock_guard lock(mu);
    return asked.size();
  }
  std::mutex mu;
  std::vector<std::string> asked;
  std::map<std::string, netio::IPAddr> answers;
};

class FakeHosts final : public Hosts {
 public:
  std::pair<std::optional<HostValue>, bool> Search(const std::string& host, bool wantDomain) const override {
    auto it = entries.find(host);
    if (it == entries.end()) return {std::nullopt, false};
    // The flag says whether the kind of entry fits the question. An address entry gives true when
    // an address is wanted and false when a domain is wanted, but its value is returned either
    // way.
    if (wantDomain) return {it->second, it->second.IsDomain};
    return {it->second, !it->second.IsDomain};
  }
  std::map<std::string, HostValue> entries;
};

// fake-ip mode when fakePrefix is set (addresses starting with it are fake), redir-host
// otherwise.
class FakeMapper final : public HostMapper {
 public:
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const netio::IPAddr& ip) const override {
    return !fakePrefix.empty() && ip.to_string().rfind(fakePrefix, 0) == 0;
  }
  std::optional<std::string> FindHostByIP(const netio::IPAddr& ip) const override {
    auto it = hosts.find(ip.to_string());
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  }
  std::string fakePrefix;
  std::map<std::string, std::string> hosts;
};

class FakeSniffer final : public SnifferDispatcher {
 public:
  bool Enable() const override { return enabled; }
  netio::Task<bool> TCPSniff(net::BufferedConnPtr, api::Metadata& md) override {
    ++tcpCalls;
    if (domain.empty()) co_return false;
    md.SniffHost = domain;
    md.Host = domain;
    // The fake address is dropped so that only the host is left to dial. When there is no domain
    // the method returns earlier and leaves the metadata untouched.
    md.DstIP.reset();
    md.DNSMode = api::DNSMode::Normal;
    co_return true;
  }
  api::PacketSenderPtr UDPSniff(api::PacketAdapterPtr, api::PacketSenderPtr s) override {
    ++udpCalls;
    return s;
  }
  bool enabled = true;
  std::string domain;
  std::atomic<int> tcpCalls{0};
  std::atomic<int> udpCalls{0};
};

// A datagram from a client; replies written back are recorded.
class FakePacket final : public api::UDPPacket {
 public:
  FakePacket(std::string data, netio::Addr from) : data_(std::move(data)), from_(std::move(from)) {}
  std::span<const std::byte> Data() const override { return Bytes(data_); }
  // Counts the calls and releases nothing, so a test can check how often a packet was dropped and
  // still read its data.
  void Drop() override { drops.fetch_add(1); }
  netio::Addr LocalAddr() const override { return from_; }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    std::lock_guard lock(mu);
    replies.emplace_back(Text(b), addr.String());
    co_return b.size();
  }
  std::vector<std::pair<std::string, std::string>> Replies() {
    std::lock_guard lock(mu);
    return replies;
  }
  std::atomic<int> drops{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> replies;

 private:
  std::string data_;
  netio::Addr from_;
};

// Metadata as an inbound fills it.
inline api::MetadataPtr Inbound(api::NetWork net, std::string host, std::string dstIP, uint16_t port,
                                api::Type type = api::Type::Socks5) {
  auto md = std::make_shared<api::Metadata>();
  md->NetWork = net;
  md->Type = type;
  md->SrcIP = IP("192.168.1.5");
  md->SrcPort = 51514;
  md->Host = std::move(host);
  // An empty string leaves the address unset. With an empty host as well, the result is metadata
  // that the tunnel refuses as not valid.
  if (!dstIP.empty()) md->DstIP = IP(dstIP);
  md->DstPort = port;
  return md;
}

// A tunnel running with the given proxies, its own manager and no process lookup.
struct Rig {
  std::shared_ptr<statistic::Manager> manager = std::make_shared<statistic::Manager>();
  TunnelPtr tunnel = std::make_shared<Tunnel>();
  std::map<std::string, std::shared_ptr<FakeProxy>> proxies;
  std::atomic<int> processLookups{0};
  std::mutex peerMu;
  std::vector<process::PeerAddr> lastPeers;  // the far ends the last lookup was given

  Rig() {
    tunnel->SetManager(manager);
    // The finder captures this rig, so the rig must outlive any lookup the tunnel still has
    // running.
    tunnel->SetProcessFinder(
        [this](std::string, api::IP, uint16_t,
               std::vector<process::PeerAddr> peers) -> netio::Task<Result<process::ProcessOwner>> {
          {
            std::lock_guard lock(peerMu);
            lastPeers = std::move(peers);
          }
          // Counted after the peers are stored, so a test that sees the number rise also finds the
          // peers of that lookup.
          processLookups.fetch_add(1);
          co_return process::ProcessOwner{1000, "/usr/bin/curl"};
        });
    // Keeps the default ten attempts but shortens the waits: nine waits of at most 2 ms add up to
    // 18 ms, where the default could take seconds.
    tunnel->SetRetryPolicy(RetryPolicy{10, 1ms, 2ms});
    Add("DIRECT", api::AdapterType::Direct);
    Add("GLOBAL", api::AdapterType::Selector);
    tunnel->OnRunning();
  }
  std::shared_ptr<FakeProxy> Add(std::string name, api::AdapterType type = api::AdapterType::Socks5) {
    auto p = std::make_shared<FakeProxy>(name, type);
    // Adding a name again replaces the entry published to the tunnel; a pointer from the earlier
    // call stays valid but is no longer looked up.
    proxies[name] = p;
    Publish();
    return p;
  }
  void Publish() {
    ProxyMap m;
    // Builds a full map each time but shares the proxy objects, so a dial function set after Add
    // still takes effect.
    for (auto& [k, v] : proxies) m[k] = v;
    tunnel->UpdateProxies(std::move(m), {});
  }
  void Rules(RuleList rules, SubRules sub = {}) { tunnel->UpdateRules(std::move(rules), std::move(sub), {}); }

  // Closes every tracked connection (what a test left open would otherwise keep alive).
  void CloseAll() {
    manager->Range([](const statistic::TrackerPtr& t) {
      (void)t->Close();
      return true;
    });
  }
  // Ends every UDP session and lets the tunnel go while the loop still runs, so that its
  // workers end too.
  void EndUDP() {
    // A listen still under way registers its packet connection after it is counted, so the
    // connections are expired again on every look until the tunnel is gone.
    auto expireAll = [&] {
      for (auto& [name, p] : proxies) {
        // The loop's thread may be adding a packet connection at this moment, so the list is
        // walked under the proxy's lock.
        std::lock_guard lock(p->mu);
        for (auto& pc : p->packetConns) pc->Expire();
      }
    };
    Eventually(
        [&] {
          expireAll();
          return manager->Snapshot().Connections.empty();
        },
        10s);
    // The weak pointer lets the wait below see when the tunnel is destroyed. After the reset the
    // rig holds no reference, so it expires once the last worker or handler drops its own; the rig
    // cannot be used for connections from here on.
    std::weak_ptr<Tunnel> weak = tunnel;
    tunnel.reset();
    Eventually(
        [&] {
          expireAll();
          return weak.expired();
        },
        10s);
  }
};

}  // namespace zelk::tunnel::testing
