// Test support: a tailnet node behind the node interface. Its states are set by the test and
// reported to watchers; its peers are reachable on this host (a peer's tailnet address stands
// for 127.0.0.1, the port unchanged), its DNS answers from a table, and it records what the
// outbound asked of it.
#pragma once

#include <map>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/tailscale/node.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/dns/message/message.h"

namespace zelk::outbound::tailscale::testing {

// These two are the node's own addresses. DialTCP accepts them as the local address and ListenUDP
// as the address to listen on; any other is refused.
inline const netio::IPAddr kNodeV4 = boost::asio::ip::make_address("100.64.0.1");
inline const netio::IPAddr kNodeV6 = boost::asio::ip::make_address("fd7a:115c:a1e0::1");
// DialTCP and the UDP sockets send all their traffic here, whatever tailnet address was asked for.
inline const netio::IPAddr kLoopback = boost::asio::ip::make_address("127.0.0.1");

// Held by shared pointer, so a test can still read it after the node is gone. The node takes mu
// for each count and each list entry it adds.
struct NodeRecord {
  std::mutex mu;
  NodeSettings settings;
  int starts = 0, closes = 0, statusReads = 0;
  std::vector<MaskedPrefs> edits;
  std::vector<std::pair<netio::IPAddr, netio::IPAddr>> dials;  // local, destination
  std::vector<std::string> queries;                            // "name type"
};

class TestNode final : public Node, public std::enable_shared_from_this<TestNode> {
 public:
  // A record handed to a second node keeps its counts and lists, while its settings are replaced
  // by the newer node's.
  TestNode(NodeSettings s, std::shared_ptr<NodeRecord> rec) : rec_(std::move(rec)) { rec_->settings = std::move(s); }

  // What the test controls.
  void SetState(State s) {
    // The signals are moved out under the lock and closed after it is released, because a woken
    // waiter calls Snapshot, which takes mu_ again.
    std::vector<std::shared_ptr<notify::Signal>> wake;
    {
      std::lock_guard lock(mu_);
      state_ = s;
      // The swap leaves changed_ empty, so each signal is closed by one SetState and later waiters
      // register new ones. Setting the same state again also wakes the waiters, which compare
      // states and go back to waiting.
      wake.swap(changed_);
    }
    for (auto& w : wake) w->Close();
  }
  // Start returns this error when it is set. This field and the three below are read without a
  // lock, so set them before the node is in use.
  std::optional<Error> startError;
  // GetStatus returns a copy of this with BackendState overwritten, so a value put there by the
  // test is not seen.
  Status status;
  // Keys are names without the trailing dot and values are IPv4 addresses as text.
  std::map<std::string, std::string> names;  // A records
  bool withoutIPv6 = false;

  // A failed start is counted too. Starting does not change the state; the test moves it on with
  // SetState.
  netio::Task<Result<void>> Start() override {
    std::lock_guard lock(rec_->mu);
    ++rec_->starts;
    co_return startError ? Result<void>(Fail(*startError)) : Result<void>{};
  }

  // The watcher shares ownership of the node, so the node must itself be held by a shared_ptr, or
  // shared_from_this throws.
  netio::Task<Result<std::shared_ptr<Watcher>>> Watch(Context ctx) override {
    co_return std::shared_ptr<Watcher>(std::make_shared<StateWatcher>(shared_from_this(), std::move(ctx)));
  }

  // The edit is recorded and not applied, so it changes neither the status nor the state.
  netio::Task<Result<void>> EditPrefs(Context, MaskedPrefs edit) override {
    std::lock_guard lock(rec_->mu);
    rec_->edits.push_back(std::move(edit));
    co_return Result<void>{};
  }

  netio::Task<Result<Status>> GetStatus(Context) override {
    {
      // This block ends before Current takes mu_, so the two locks are not held together.
      std::lock_guard lock(rec_->mu);
      ++rec_->statusReads;
    }
    Status s = status;
    s.BackendState = Current();
    co_return s;
  }

  // Waits through the states that can still lead to Running. For example, NeedsLogin, then
  // Starting, then Running makes two waits and returns success, while a state outside the waiting
  // set fails at once.
  netio::Task<Result<void>> WaitNetStack(Context ctx) override {
    for (;;) {
      // State and signal are taken under one lock, so a change that comes after this line closes
      // the signal already held and the wait below cannot miss it.
      auto [s, changed] = Snapshot();
      if (s == State::Running) co_return Result<void>{};
      if (s != State::NeedsLogin && s != State::Starting && s != State::NoState) {
        co_return Failf("tailscaled not running (state {})", StateName(s));
      }
      // Turns the end of the context into a signal, so one WaitAny covers both a state change and
      // cancellation.
      auto ended = notify::Signal::Make();
      auto stop = ctx.AfterFunc([ended] { ended->Close(); });
      co_await notify::WaitAny({changed, ended});
      stop();
      if (auto e = ctx.Err()) co_return Fail(*e);
    }
  }

  std::pair<std::optional<netio::IPAddr>, std::optional<netio::IPAddr>> TailscaleIPs() override {
    if (withoutIPv6) return {kNodeV4, std::nullopt};
    return {kNodeV4, kNodeV6};
  }

  // The attempt is recorded before the local address is checked, so refused dials appear in the
  // record too. The destination address is only recorded; the port alone picks the server on this
  // host.
  netio::Task<Result<netio::ConnPtr>> DialTCP(Context, netio::IPAddr local, netio::IPAddr dst, uint16_t port) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->dials.emplace_back(local, dst);
    }
    if (local != kNodeV4 && local != kNodeV6) co_return Fail(Error("the local address is not the node's"));
    co_return co_await netio::DialTCP(netio::Addr::FromIP("tcp", kLoopback, port));
  }

  Result<netio::PacketConnPtr> ListenUDP(std::string at) override {
    auto a = netio::ParseAddrPort("udp", at);
    if (!a || !a->ip || (*a->ip != kNodeV4 && *a->ip != kNodeV6))
      return Failf("listen udp {}: not a tailnet address", at);
    // No system socket is opened yet; PeerSocket does that at its first read or write.
    return netio::PacketConnPtr(std::make_shared<PeerSocket>(*a->ip));
  }

  netio::Task<Result<std::vector<std::byte>>> QueryDNS(Context, std::string name, std::string type) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->queries.push_back(name + " " + type);
    }
    dns::message::Msg m;
    m.header.response = true;
    // These are the DNS type numbers, 28 for AAAA and 1 for A.
    m.question.push_back({name, static_cast<uint16_t>(type == "AAAA" ? 28 : 1)});
    std::string bare = name;
    // Queries may be fully qualified: "peer.test." is looked up as "peer.test", while question and
    // answer keep the name as asked.
    if (!bare.empty() && bare.back() == '.') bare.pop_back();
    auto it = names.find(bare);
    if (it == names.end()) m.SetRcode(3);  // NXDOMAIN
    // A known name asked for another type gets no answer record but no NXDOMAIN either, which
    // tells "no such record" from "no such name".
    if (it != names.end() && type == "A") {
      dns::message::RR rr;
      rr.name = name;
      rr.rtype = 1;
      rr.ttl = 60;
      rr.data = dns::message::AData{boost::asio::ip::make_address_v4(it->second).to_bytes()};
      m.answer.push_back(rr);
    }
    co_return dns::message::Pack(m);
  }

  // Only counts the call; the state stays as it is and watchers are not woken.
  Result<void> Close() override {
    std::lock_guard lock(rec_->mu);
    ++rec_->closes;
    return {};
  }

 private:
  // A UDP socket of the node: peers' tailnet addresses stand for this host.
  class PeerSocket final : public netio::PacketConn {
   public:
    explicit PeerSocket(netio::IPAddr local) : local_(local) {}
    // Replies arrive from loopback, so the sender is mapped back by port. After a write to a
    // peer's port 5000, a packet from port 5000 carries that peer's tailnet address; a port never
    // written to keeps the loopback address.
    netio::Task<Result<netio::PacketConn::ReadResult>> ReadFrom(std::span<std::byte> p) override {
      auto s = co_await Socket();
      auto r = co_await s->ReadFrom(p);
      if (!r) co_return r;
      std::lock_guard lock(mu_);
      if (auto it = peers_.find(r->from.port); it != peers_.end())
        r->from = netio::Addr::FromIP("udp", it->second, r->from.port);
      co_return r;
    }
    netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
      auto s = co_await Socket();
      {
        std::lock_guard lock(mu_);
        // Stored before the packet is sent, so even an immediate reply finds its entry. Two peers
        // on the same port share one entry, and the later write wins.
        if (to.ip) peers_[to.port] = *to.ip;
      }
      co_return co_await s->WriteTo(p, netio::Addr::FromIP("udp", kLoopback, to.port));
    }
    Result<void> Close() override {
      std::lock_guard lock(mu_);
      closed_ = true;
      return socket_ ? socket_->Close() : Result<void>{};
    }
    // The port is a fixed placeholder, not the one the loopback socket is bound to.
    netio::Addr LocalAddr() const override { return netio::Addr::FromIP("udp", local_, 40000); }
    Result<void> SetReadDeadline(TimePoint t) override {
      return socket_ ? socket_->SetReadDeadline(t) : Result<void>{};
    }
    Result<void> SetWriteDeadline(TimePoint t) override {
      return socket_ ? socket_->SetWriteDeadline(t) : Result<void>{};
    }

   private:
    // The socket is made on first use because its executor is taken from the running coroutine.
    // Port 0 lets the system pick a free port.
    netio::Task<netio::PacketConnPtr> Socket() {
      auto ex = co_await boost::asio::this_coro::executor;
      std::lock_guard lock(mu_);
      if (!socket_) socket_ = netio::NewUdpConn(boost::asio::ip::udp::socket(ex, {kLoopback, 0}));
      // Covers a Close that came before the first use: the new socket is closed at once, so the
      // caller does not wait on an open one.
      if (closed_) (void)socket_->Close();
      co_return socket_;
    }
    netio::IPAddr local_;
    std::mutex mu_;
    bool closed_ = false;
    netio::PacketConnPtr socket_;
    std::map<uint16_t, netio::IPAddr> peers_;
  };

  class StateWatcher final : public Watcher {
   public:
    StateWatcher(std::shared_ptr<TestNode> n, Context ctx) : node_(std::move(n)), ctx_(std::move(ctx)) {}
    // The first call reports the current state at once; later calls return when it differs from
    // the last one reported. Changes between calls are merged: Starting followed by Running yields
    // only Running.
    netio::Task<Result<Notify>> Next() override {
      for (;;) {
        auto [s, changed] = node_->Snapshot();
        if (!reported_ || *reported_ != s) {
          reported_ = s;
          co_return Notify{s};
        }
        auto ended = notify::Signal::Make();
        auto stop = ctx_.AfterFunc([ended] { ended->Close(); });
        co_await notify::WaitAny({changed, ended, stopped_});
        stop();
        // A context error takes precedence when the watch was stopped as well.
        if (auto e = ctx_.Err()) co_return Fail(*e);
        if (stopped_->Closed()) co_return Fail(Error("watch stopped"));
      }
    }
    void Stop() override { stopped_->Close(); }

   private:
    std::shared_ptr<TestNode> node_;
    Context ctx_;
    std::optional<State> reported_;
    std::shared_ptr<notify::Signal> stopped_ = notify::Signal::Make();
  };

  State Current() {
    std::lock_guard lock(mu_);
    return state_;
  }
  // The state and a signal closed at its next change.
  std::pair<State, std::shared_ptr<notify::Signal>> Snapshot() {
    std::lock_guard lock(mu_);
    // Each caller gets its own signal, which stays in the list until the next SetState.
    changed_.push_back(notify::Signal::Make());
    return {state_, changed_.back()};
  }

  std::shared_ptr<NodeRecord> rec_;
  // Guards state_ and changed_; the record has its own mutex.
  std::mutex mu_;
  State state_ = State::NoState;
  std::vector<std::shared_ptr<notify::Signal>> changed_;
};

}  // namespace zelk::outbound::tailscale::testing
