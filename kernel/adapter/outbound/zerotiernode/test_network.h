// Test support: a ZeroTier network in the process, behind the node interface. Its controller
// issues configurations to the nodes that join (the outbound's), sets the network's status and
// emits the node's events; its members are the nodes and peers, each a user-space stack with
// an IP link of its own, so frames travel between the outbound's stack and a peer's as on a
// real virtual switch. Peers serve TCP echo, UDP echo, HTTP and DNS from their stacks. The
// library records what the outbound asked of it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/adapter/outbound/zerotiernode/ip_link.h"
#include "kernel/adapter/outbound/zerotiernode/node.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/testing/echo.h"
#include "kernel/dns/message/message.h"
#include "kernel/tun/netstack/stack.h"

namespace zelk::outbound::zerotier::testing {

// make_address throws on text that is not an IP address; the bit count is taken as given.
inline Prefix P(const char* addr, int bits) { return {boost::asio::ip::make_address(addr), bits}; }

// What the outbound asked of the library.
struct Record {
  // Guards the fields below. It is released before a callback runs and is not held together with
  // the network's or a node's own mutex, so it adds no lock order to keep.
  std::mutex mu;
  // Added before transportError is looked at, so a refused attempt is listed too.
  std::vector<TransportConfig> transports;
  std::vector<NodeAddress> nodes;  // addresses of the nodes made, in order
  // In step with `nodes`; an empty entry means the settings named no identity and the node's came
  // from the store or was new.
  std::vector<std::optional<Identity>> identitiesGiven;
  // Stays -1 until a node is made, which tells "no node yet" from a node given 0. This and the
  // next fields hold the newest node's settings.
  int physicalMTU = -1;
  bool lowBandwidth = false, encryptedHello = false;
  NodeAddress traceTarget = 0;
  uint32_t traceLevel = 0;
  bool planetGiven = false;
  std::vector<std::pair<uint64_t, NodeAddress>> orbits;
  std::vector<uint64_t> joins;
  // Closes count once per object, however often Close is called; refreshes count each call that
  // reaches the network.
  int refreshes = 0, nodeCloses = 0, transportStarts = 0, transportCloses = 0;
};

class TestNetwork;

// Carries no traffic: frames pass from member to member through TestNetwork, and this class only
// counts starts and closes.
class TestTransport final : public WireTransport {
 public:
  // With `held`, Wait returns only once it is closed: a stop that takes its time.
  TestTransport(std::shared_ptr<Record> rec, std::shared_ptr<notify::Signal> held)
      : rec_(std::move(rec)), held_(std::move(held)) {}
  Result<void> Start(Context, std::shared_ptr<Node>) override {
    std::lock_guard lock(rec_->mu);
    ++rec_->transportStarts;
    return {};
  }
  std::vector<DirectPath> DirectPaths() override { return {}; }
  void Close() override {
    // exchange returns the old value, so only the first of several calls, even concurrent ones, is
    // counted.
    if (closed_.exchange(true)) return;
    std::lock_guard lock(rec_->mu);
    ++rec_->transportCloses;
  }
  netio::Task<void> Wait() override {
    // Close does not end this wait, only the signal does; without a signal Wait returns at once.
    if (held_) co_await held_->Wait();
  }

 private:
  std::shared_ptr<Record> rec_;
  std::shared_ptr<notify::Signal> held_;
  std::atomic<bool> closed_{false};
};

// A member of the network: the outbound's node, or a peer.
class Member {
 public:
  virtual ~Member() = default;
  virtual MAC MACOn(uint64_t networkID) const = 0;
  // Runs inside the sender's SendFrame call, with no lock of the network held.
  virtual void Receive(Frame frame) = 0;
};

// The outbound's side of the network. Join, Refresh and SendFrame go to TestNetwork through net_,
// and the network answers through SetState, Configure and Emit, which end in the callbacks of the
// settings. It must be owned by a shared_ptr, since Join and Refresh hand out shared_from_this.
class TestNode final : public Node, public Member, public std::enable_shared_from_this<TestNode> {
 public:
  TestNode(std::weak_ptr<TestNetwork> net, NodeSettings s, Identity id, std::shared_ptr<Record> rec)
      : net_(std::move(net)), settings_(std::move(s)), id_(std::move(id)), rec_(std::move(rec)) {}

  NodeAddress Address() const override { return id_.address; }
  Result<void> SendFrame(uint64_t networkID, MAC src, MAC dst, uint16_t etherType,
                         std::span<const std::byte> payload) override;
  Result<void> Orbit(uint64_t world, NodeAddress seed) override {
    std::lock_guard lock(rec_->mu);
    rec_->orbits.emplace_back(world, seed);
    return {};
  }
  Result<void> Join(uint64_t networkID) override;
  std::optional<NetworkState> Network(uint64_t networkID) override {
    // The state is copied out under the lock, so a later change by the controller does not reach
    // the caller's copy.
    std::lock_guard lock(mu_);
    auto it = states_.find(networkID);
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> Refresh(uint64_t networkID) override;
  netio::Task<void> Run(Context ctx) override {
    // Both events come before the first suspension, so the node counts as online as soon as Run is
    // started. After that it only waits for its scope to end.
    Emit({.kind = static_cast<int>(EventKind::NodeUp), .node = id_.address});
    Emit({.kind = static_cast<int>(EventKind::NodeOnline),
          .node = id_.address,
          .endpoint = {boost::asio::ip::make_address("192.0.2.7"), 9993}});
    co_await ctx.Wait();
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    {
      // The record's lock ends with this block, before the event: a handler that reads the record
      // would otherwise deadlock.
      std::lock_guard lock(rec_->mu);
      ++rec_->nodeCloses;
    }
    Emit({.kind = static_cast<int>(EventKind::NodeDown), .node = id_.address});
  }

  MAC MACOn(uint64_t networkID) const override { return MACFor(networkID, id_.address); }
  void Receive(Frame frame) override {
    // Frames for a closed node are dropped without a word. The callback gets the frame by move and
    // runs on the sender's thread.
    if (!closed_.load() && settings_.callbacks.frame) settings_.callbacks.frame(std::move(frame));
  }

  // What the controller does to this member.
  void SetState(uint64_t networkID, std::optional<NetworkState> s) {
    // A value replaces the state; none removes it, after which Network returns nullopt as for a
    // network never joined.
    std::lock_guard lock(mu_);
    if (s) {
      states_[networkID] = *s;
    } else {
      states_.erase(networkID);
    }
  }
  // The state is stored before the callbacks run, so a handler that asks Network already sees OK
  // and the new configuration. The config callback comes before the event, and mu_ is free during
  // both.
  void Configure(uint64_t networkID, const NetworkConfig& c, bool first) {
    SetState(networkID, NetworkState{NetworkStatus::OK, c, {}});
    if (settings_.callbacks.config) settings_.callbacks.config(c);
    Emit({.kind = static_cast<int>(first ? EventKind::NetworkConfigReady : EventKind::NetworkConfigChanged),
          .node = id_.address,
          .networkID = networkID});
  }
  void Emit(Event e) {
    if (settings_.callbacks.event) settings_.callbacks.event(std::move(e));
  }
  bool Closed() const { return closed_.load(); }
  bool Joined(uint64_t networkID) {
    std::lock_guard lock(mu_);
    return joined_.contains(networkID);
  }

 private:
  // Weak, because the network owns its nodes in nodes_; a shared pointer back would keep both
  // alive for good.
  std::weak_ptr<TestNetwork> net_;
  NodeSettings settings_;
  Identity id_;
  std::shared_ptr<Record> rec_;
  std::atomic<bool> closed_{false};
  // Guards states_ and joined_. closed_ is atomic instead, so the network can ask Closed without
  // this lock.
  std::mutex mu_;
  std::map<uint64_t, NetworkState> states_;
  // Networks Join was called for, even where the network then refused; Leave does not take them
  // out.
  std::set<uint64_t> joined_;
};

// A peer of the network with a stack of its own behind its IP link.
class TestPeer final : public Member, public FrameSender, public std::enable_shared_from_this<TestPeer> {
 public:
  // Link and stack stay null until Start, so Receive and the Serve methods need Start first.
  TestPeer(std::weak_ptr<TestNetwork> net, uint64_t networkID, NodeAddress address)
      : net_(std::move(net)), network_id_(networkID), address_(address) {}

  NodeAddress Address() const override { return address_; }
  Result<void> SendFrame(uint64_t networkID, MAC src, MAC dst, uint16_t etherType,
                         std::span<const std::byte> payload) override;
  MAC MACOn(uint64_t networkID) const override { return MACFor(networkID, address_); }
  void Receive(Frame frame) override {
    // The result has two layers: an error, or success that may hold no packet. Only a real packet
    // goes on to the stack.
    auto packet = link->HandleFrame(std::move(frame));
    if (packet && *packet) stack->Write((**packet).Bytes());
  }

  // Starts the peer's link and its packet loop on `ex`.
  void Start(const boost::asio::any_io_executor& ex, const NetworkConfig& config) {
    // The link borrows the peer (which owns it) instead of keeping it alive.
    link = std::make_shared<IPLink>(network_id_, std::shared_ptr<FrameSender>(std::shared_ptr<void>(), this));
    (void)link->Apply(config);
    // The stack takes its local addresses and MTU from the same configuration as the link, so both
    // ends of the peer agree.
    tun::netstack::Options o;
    for (const auto& p : config.addresses) o.local.push_back({p.addr, p.bits});
    o.mtu = config.mtu;
    stack = tun::netstack::Stack::New(o);
    // The scope hangs below Background, so it ends with Stop and not with any scope of the
    // outbound.
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    boost::asio::co_spawn(ex, link->Run(ctx), boost::asio::detached);
    // The way out of the peer: packets its stack produces are written to the link, which sends
    // frames through SendFrame. The opposite way is Receive.
    boost::asio::co_spawn(
        ex,
        [stack = stack, link = link]() -> netio::Task<void> {
          std::vector<buf::Buffer> packets;
          for (;;) {
            // The vector is reused, so packets of the last round must go or they would be sent
            // twice.
            packets.clear();
            if (!co_await stack->ReadPackets(packets, 64)) co_return;
            // A packet the link refuses is dropped and the loop goes on, as on a lossy network.
            for (auto& p : packets) (void)link->WritePacket(std::as_const(p).Bytes());
          }
        },
        boost::asio::detached);
  }
  void Stop() {
    // The link's Run has the scope, while the packet loop and the servers look only at the stack,
    // so both must be ended.
    cancel_();
    if (stack) stack->Close();
  }

  // Servers on the peer's stack.
  void ServeEcho(const boost::asio::any_io_executor& ex, uint16_t port) {
    // A port that cannot be opened is not reported here; the test notices it only because nothing
    // answers.
    auto l = stack->ListenTCP(port);
    if (!l) return;
    boost::asio::co_spawn(
        ex,
        [l = *l, ex]() -> netio::Task<void> {
          for (;;) {
            auto c = co_await l->Accept();
            if (!c) co_return;
            // Each connection has a coroutine of its own, so a slow client does not hold up the
            // next Accept.
            boost::asio::co_spawn(ex, zelk::testing::Echo(*c), boost::asio::detached);
          }
        },
        boost::asio::detached);
  }
  // Answers every request with the body (one request per connection).
  void ServeHTTP(const boost::asio::any_io_executor& ex, uint16_t port, std::string body) {
    auto l = stack->ListenTCP(port);
    if (!l) return;
    boost::asio::co_spawn(
        ex,
        [l = *l, ex, body]() -> netio::Task<void> {
          for (;;) {
            auto c = co_await l->Accept();
            if (!c) co_return;
            boost::asio::co_spawn(
                ex,
                [c = *c, body]() -> netio::Task<void> {
                  std::string head;
                  std::array<std::byte, 2048> b{};
                  // The whole head is searched after each read, so a blank line split over two
                  // reads is still found. What the request asks for is not looked at.
                  while (head.find("\r\n\r\n") == std::string::npos) {
                    auto n = co_await c->Read(b);
                    if (!n) co_return;
                    head.append(reinterpret_cast<const char*>(b.data()), *n);
                  }
                  // For the body "hello" the header says Content-Length: 5. The reply announces
                  // the close, so a client does not try to reuse the connection.
                  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body;
                  (void)co_await c->Write(std::as_bytes(std::span(reply)));
                  (void)c->Close();
                },
                boost::asio::detached);
          }
        },
        boost::asio::detached);
  }
  void ServeUDPEcho(const boost::asio::any_io_executor& ex, uint16_t port) {
    auto pc = stack->ListenUDP(port);
    if (!pc) return;
    boost::asio::co_spawn(
        ex,
        [pc = *pc]() -> netio::Task<void> {
          std::array<std::byte, 2048> b{};
          for (;;) {
            // Only the r->n bytes received are sent back, to the address they came from. A failed
            // read ends the server, a failed write does not.
            auto r = co_await pc->ReadFrom(b);
            if (!r) co_return;
            (void)co_await pc->WriteTo(std::span(b).first(r->n), r->from);
          }
        },
        boost::asio::detached);
  }
  // A records from the table; other names get NXDOMAIN. Counts the queries.
  void ServeDNS(const boost::asio::any_io_executor& ex, uint16_t port, std::map<std::string, std::string> names) {
    auto pc = stack->ListenUDP(port);
    if (!pc) return;
    // The lambda holds the counter by its own shared pointer, so the loop can count without
    // touching the peer.
    boost::asio::co_spawn(
        ex,
        [pc = *pc, names, queries = dnsQueries]() -> netio::Task<void> {
          std::array<std::byte, 2048> b{};
          for (;;) {
            auto r = co_await pc->ReadFrom(b);
            if (!r) co_return;
            auto q = dns::message::Parse(std::span(b).first(r->n));
            // A packet that does not parse, or has no question, is neither counted nor answered;
            // the client sees a timeout.
            if (!q || q->question.empty()) continue;
            queries->fetch_add(1);
            dns::message::Msg m;
            // Resolvers match a reply to their query by ID and question, so both are copied back.
            m.header.id = q->header.id;
            m.header.response = true;
            m.question = q->question;
            // Only the first question is looked up. "host.test." becomes "host.test", so the
            // table's names carry no final dot, and their case must match.
            std::string bare = q->question.front().name;
            if (!bare.empty() && bare.back() == '.') bare.pop_back();
            auto it = names.find(bare);
            // Response code 3 is NXDOMAIN.
            if (it == names.end()) m.SetRcode(3);
            // Type 1 is A. A known name asked for another type, such as AAAA (28), gets a reply
            // without error and without answers, which says the name exists.
            if (it != names.end() && q->question.front().qtype == 1) {
              dns::message::RR rr;
              rr.name = q->question.front().name;
              rr.rtype = 1;
              rr.ttl = 60;
              // The table's values must be IPv4 text, as make_address_v4 throws on anything else.
              rr.data = dns::message::AData{boost::asio::ip::make_address_v4(it->second).to_bytes()};
              m.answer.push_back(rr);
            }
            auto packed = dns::message::Pack(m);
            if (packed) (void)co_await pc->WriteTo(*packed, r->from);
          }
        },
        boost::asio::detached);
  }

  std::shared_ptr<IPLink> link;
  std::shared_ptr<tun::netstack::Stack> stack;
  std::shared_ptr<std::atomic<int>> dnsQueries = std::make_shared<std::atomic<int>>(0);

 private:
  std::weak_ptr<TestNetwork> net_;
  uint64_t network_id_;
  NodeAddress address_;
  Context ctx_;
  CancelFunc cancel_;
};

// The controller and the switch in one. A test installs it as the library, so a start gets its
// transport and node from here. SetConfig, SetStatus and Leave then play the controller, and
// Deliver carries frames. Methods collect what they need under mu_ and call members only after
// releasing it, since a callback may come straight back into the network. It must be owned by a
// shared_ptr: nodes and peers get weak_from_this.
class TestNetwork final : public Library, public std::enable_shared_from_this<TestNetwork> {
 public:
  // Shared with the nodes and transports, which may still count their closes after the network is
  // gone.
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  // Failures a test sets up. transportError and joinError strike after the attempt is recorded;
  // nodeError strikes before anything is stored or recorded.
  std::optional<Error> transportError, nodeError, joinError;
  // Set before a start: each new node's maker runs it first, and the transports' stops wait
  // for the signal.
  std::function<void()> onNewNode;
  // Handed to a transport when it is made, so a later change does not affect transports that exist
  // already.
  std::shared_ptr<notify::Signal> holdTransportStop;

  Result<std::shared_ptr<WireTransport>> NewTransport(TransportConfig config) override {
    std::lock_guard lock(rec->mu);
    rec->transports.push_back(config);
    if (transportError) return Fail(*transportError);
    return std::shared_ptr<WireTransport>(std::make_shared<TestTransport>(rec, holdTransportStop));
  }

  // As a node library does: the configured identity, else the stored one, else a new one
  // that is stored.
  Result<std::shared_ptr<Node>> NewNode(NodeSettings s) override {
    // Called with no lock held and before nodeError is read, so the hook may use the network and
    // even set that error.
    if (onNewNode) onNewNode();
    if (nodeError) return Fail(*nodeError);
    std::optional<Identity> id = s.identity;
    if (!id) {
      // The store is needed only when the settings give no identity. A stored one that does not
      // parse counts as absent and is overwritten below.
      if (auto stored = s.store->Get(kIdentitySecret)) {
        auto parsed = ParseIdentity(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
        if (parsed) id = *parsed;
      }
    }
    if (!id) {
      id = NewIdentity();
      const std::string secret = id->Text(), pub = id->PublicText();
      (void)s.store->Put(kIdentitySecret, std::as_bytes(std::span(secret)));
      (void)s.store->Put(kIdentityPublic, std::as_bytes(std::span(pub)));
    }
    {
      std::lock_guard lock(rec->mu);
      rec->nodes.push_back(id->address);
      // Records what the settings gave, not the identity chosen. All these reads must come before
      // s is moved into the node.
      rec->identitiesGiven.push_back(s.identity);
      rec->physicalMTU = s.physicalMTU;
      rec->lowBandwidth = s.lowBandwidth;
      rec->encryptedHello = s.encryptedHello;
      rec->traceTarget = s.remoteTraceTarget;
      rec->traceLevel = s.remoteTraceLevel;
      rec->planetGiven = s.planet.has_value();
    }
    auto n = std::make_shared<TestNode>(weak_from_this(), std::move(s), *id, rec);
    std::lock_guard lock(mu_);
    nodes_.push_back(n);
    return std::shared_ptr<Node>(n);
  }

  // The controller's configuration for the outbound's node on the network (none: it has
  // not issued one); given to every node that joined.
  void SetConfig(uint64_t networkID, std::optional<NetworkConfig> c) {
    std::vector<std::shared_ptr<TestNode>> nodes;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      // Read before the insert below. The first configuration gives NetworkConfigReady and the
      // second NetworkConfigChanged; after a SetStatus, which clears the mark, the next one is
      // Ready again.
      first = !issued_.contains(networkID);
      if (c) {
        configs_[networkID] = *c;
        issued_.insert(networkID);
        // An old status would otherwise be told again at the next Refresh.
        statuses_.erase(networkID);
      } else {
        configs_.erase(networkID);
      }
      nodes = JoinedLocked(networkID);
    }
    // Taking a configuration away tells the nodes nothing; they keep the state they have.
    if (!c) return;
    for (auto& n : nodes) n->Configure(networkID, *c, first);
  }
  // A status other than OK for the network, with its event.
  void SetStatus(uint64_t networkID, NetworkStatus status, AuthInfo auth = {}) {
    std::vector<std::shared_ptr<TestNode>> nodes;
    {
      std::lock_guard lock(mu_);
      // The configuration stays in configs_, but without this mark neither a join nor a refresh
      // hands it out until SetConfig is called again.
      issued_.erase(networkID);
      statuses_[networkID] = {status, auth};
      nodes = JoinedLocked(networkID);
    }
    for (auto& n : nodes) Tell(n, networkID, status, auth);
  }
  // The status and its event, as a controller answers every request of the member.
  void Tell(const std::shared_ptr<TestNode>& n, uint64_t networkID, NetworkStatus status, const AuthInfo& auth) {
    // Statuses not named below are told as pending. As in Configure, the state is set before the
    // event, so a handler that asks Network sees the new status.
    EventKind kind = EventKind::NetworkConfigPending;
    if (status == NetworkStatus::AccessDenied) kind = EventKind::NetworkAccessDenied;
    if (status == NetworkStatus::NotFound) kind = EventKind::NetworkNotFound;
    if (status == NetworkStatus::AuthenticationRequired) kind = EventKind::NetworkAuthRequired;
    n->SetState(networkID, NetworkState{status, {}, auth});
    n->Emit({.kind = static_cast<int>(kind), .node = n->Address(), .networkID = networkID, .auth = auth});
  }
  void Leave(uint64_t networkID) {
    // The nodes stay in joined_, so a later SetConfig reaches them again without a new Join.
    for (auto& n : Joined(networkID)) {
      n->SetState(networkID, std::nullopt);
      n->Emit({.kind = static_cast<int>(EventKind::NetworkLeft), .node = n->Address(), .networkID = networkID});
    }
  }
  // The newest node that is not closed.
  std::shared_ptr<TestNode> Current() {
    std::lock_guard lock(mu_);
    // Nodes are appended as they are made, so walking backwards meets the newest first. The result
    // is null when none is open.
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
      if (!(*it)->Closed()) return *it;
    return nullptr;
  }

  std::shared_ptr<TestPeer> AddPeer(const boost::asio::any_io_executor& ex, uint64_t networkID, NodeAddress address,
                                    NetworkConfig config) {
    auto p = std::make_shared<TestPeer>(weak_from_this(), networkID, address);
    // Started before it is listed: once in peers_ it can receive frames, and Receive needs both
    // link and stack.
    p->Start(ex, config);
    std::lock_guard lock(mu_);
    peers_.emplace_back(networkID, p);
    return p;
  }
  void StopPeers() {
    // The list is emptied under the lock, so no new frame is routed to these peers, and they are
    // stopped outside it, as a send in progress may need mu_.
    std::vector<std::shared_ptr<TestPeer>> peers;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, p] : peers_) peers.push_back(p);
      peers_.clear();
    }
    for (auto& p : peers) p->Stop();
  }

  // The virtual switch: a frame goes to the member with its destination MAC, or to every
  // other member for a multicast or broadcast one.
  void Deliver(const Member* from, uint64_t networkID, MAC src, MAC dst, uint16_t etherType,
               std::span<const std::byte> payload) {
    std::vector<std::shared_ptr<Member>> to;
    {
      std::lock_guard lock(mu_);
      // Bit 40 is the lowest bit of the first of the six MAC bytes, which marks a group address:
      // ff:ff:ff:ff:ff:ff and 33:33:00:00:00:01 have it set, 02:00:00:00:00:01 does not.
      const bool group = (dst >> 40) & 1;
      // Closed nodes are already left out. The sender is skipped, so it never hears its own
      // broadcast.
      for (auto& n : JoinedLocked(networkID))
        if (n.get() != from && (group || n->MACOn(networkID) == dst)) to.push_back(n);
      for (auto& [id, p] : peers_)
        if (id == networkID && p.get() != from && (group || p->MACOn(networkID) == dst)) to.push_back(p);
    }
    // The payload belongs to the sender, so each receiver gets a copy. A receiver may answer
    // within this call, which enters Deliver again and would deadlock if mu_ were still held.
    for (auto& m : to) m->Receive(Frame{networkID, src, dst, etherType, buf::Buffer::Copy(payload)});
  }

  Result<void> JoinNode(const std::shared_ptr<TestNode>& n, uint64_t networkID) {
    {
      std::lock_guard lock(rec->mu);
      rec->joins.push_back(networkID);
    }
    if (joinError) return Fail(*joinError);
    std::optional<NetworkConfig> c;
    {
      std::lock_guard lock(mu_);
      joined_[networkID].push_back(n);
      // A configuration counts only while it is marked as issued. A status set earlier is not told
      // on joining; it waits for a Refresh.
      if (auto it = configs_.find(networkID); it != configs_.end() && issued_.contains(networkID)) c = it->second;
    }
    // The node first goes through the pending state with its event, and only then gets a
    // configuration that is ready, so the outbound sees the same order as when the controller
    // answers later.
    n->SetState(networkID, NetworkState{});
    n->Emit({.kind = static_cast<int>(EventKind::NetworkConfigPending), .node = n->Address(), .networkID = networkID});
    if (c) n->Configure(networkID, *c, true);
    return {};
  }
  Result<void> RefreshNode(const std::shared_ptr<TestNode>& n, uint64_t networkID) {
    std::optional<NetworkConfig> c;
    std::optional<std::pair<NetworkStatus, AuthInfo>> status;
    {
      std::lock_guard lock(rec->mu);
      ++rec->refreshes;
    }
    {
      std::lock_guard lock(mu_);
      // At most one of the two is found: SetConfig with a value clears the status, and SetStatus
      // clears the issued mark.
      if (auto it = configs_.find(networkID); it != configs_.end() && issued_.contains(networkID)) c = it->second;
      if (auto it = statuses_.find(networkID); it != statuses_.end()) status = it->second;
    }
    // Passing false makes a repeated configuration arrive as NetworkConfigChanged, even if nothing
    // in it differs.
    if (c) n->Configure(networkID, *c, false);
    if (status) Tell(n, networkID, status->first, status->second);
    return {};
  }

 private:
  std::vector<std::shared_ptr<TestNode>> Joined(uint64_t networkID) {
    std::lock_guard lock(mu_);
    return JoinedLocked(networkID);
  }
  // The caller must hold mu_, which cannot be locked twice by one thread; Joined is the form for
  // callers without it. The lookup adds an empty entry for an unknown network, so it does write.
  std::vector<std::shared_ptr<TestNode>> JoinedLocked(uint64_t networkID) {
    std::vector<std::shared_ptr<TestNode>> out;
    for (auto& n : joined_[networkID])
      if (!n->Closed()) out.push_back(n);
    return out;
  }
  Identity NewIdentity() {
    // Shared by all networks of the process, so no two generated nodes have the same address.
    static std::atomic<uint64_t> next{0x1a2b3c4d00};
    Identity id;
    id.address = next.fetch_add(1);
    // Seeded with the address, so the same address gets the same keys. They are 128 hex digits
    // each, only shaped like keys, with no cryptographic tie between them.
    std::mt19937_64 rng(id.address);
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 128; ++i) id.publicKey.push_back(hex[rng() % 16]);
    for (int i = 0; i < 128; ++i) id.privateKey.push_back(hex[rng() % 16]);
    return id;
  }

  // Guards the containers below, but not the public fields above, which a test sets before a
  // start.
  std::mutex mu_;
  std::vector<std::shared_ptr<TestNode>> nodes_;
  // Closed nodes are not removed here; JoinedLocked filters them out at each use.
  std::map<uint64_t, std::vector<std::shared_ptr<TestNode>>> joined_;
  std::map<uint64_t, NetworkConfig> configs_;
  std::set<uint64_t> issued_;
  std::map<uint64_t, std::pair<NetworkStatus, AuthInfo>> statuses_;
  // A peer belongs to one network, the ID beside it; Deliver compares that ID for each frame.
  std::vector<std::pair<uint64_t, std::shared_ptr<TestPeer>>> peers_;
};

inline Result<void> TestNode::SendFrame(uint64_t networkID, MAC src, MAC dst, uint16_t etherType,
                                        std::span<const std::byte> payload) {
  // A closed node reports an error, while a frame sent after the network is gone is lost and still
  // counts as sent.
  if (closed_.load()) return Fail(Error("ZeroTier node closed"));
  if (auto net = net_.lock()) net->Deliver(this, networkID, src, dst, etherType, payload);
  return {};
}
inline Result<void> TestNode::Join(uint64_t networkID) {
  {
    // The lock must end before JoinNode, which calls SetState on this same node and takes mu_
    // again.
    std::lock_guard lock(mu_);
    joined_.insert(networkID);
  }
  auto net = net_.lock();
  if (!net) return Fail(Error("network is gone"));
  return net->JoinNode(shared_from_this(), networkID);
}
inline Result<void> TestNode::Refresh(uint64_t networkID) {
  auto net = net_.lock();
  if (!net) return Fail(Error("network is gone"));
  // The answer arrives through the callbacks before this returns, not in the result.
  return net->RefreshNode(shared_from_this(), networkID);
}
inline Result<void> TestPeer::SendFrame(uint64_t networkID, MAC src, MAC dst, uint16_t etherType,
                                        std::span<const std::byte> payload) {
  if (auto net = net_.lock()) net->Deliver(this, networkID, src, dst, etherType, payload);
  return {};
}

}  // namespace zelk::outbound::zerotier::testing
