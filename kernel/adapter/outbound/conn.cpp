/*
 * Wraps the raw connections adapters open into the api types that carry a proxy chain, a remote
 * destination and references to whatever must outlive them. The two factories first see that
 * deadlines work, then build the wrapper and record the adapter as the first chain entry. Reads,
 * writes and deadlines go straight to the wrapped connection. AddRef swaps that connection for one
 * that also owns the reference, so everything attached is released together with the wrapper's
 * hold on it.
 */
#include "kernel/adapter/outbound/conn.h"

#include "kernel/common/net/conn.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::outbound {
namespace {

// Text that does not split into host and port gives an empty string rather than an error;
// "server.example:8443" gives "server.example".
std::string HostOf(const std::string& hostport) {
  auto hp = api::SplitHostPort(hostport);
  return hp ? hp->first : std::string();
}

// Chain bookkeeping shared by both kinds.
class Chains {
 public:
  // Both lists grow together, so entry i of each belongs to the same adapter. An adapter without a
  // provider adds an empty name, which keeps them aligned.
  void Append(const api::ProxyAdapter& adapter) {
    chain_.push_back(adapter.Name());
    pd_chain_.push_back(adapter.ProxyInfo().ProviderName);
  }
  const api::Chain& Chain() const { return chain_; }
  const api::Chain& ProviderChain() const { return pd_chain_; }

 private:
  api::Chain chain_;
  api::Chain pd_chain_;
};

// The forwarding methods hand back the inner task itself, which adds no coroutine frame per read
// or write.
class conn final : public api::Conn, public RefAdder {
 public:
  conn(netio::ConnPtr c, std::string adapterAddr) : conn_(std::move(c)), adapter_addr_(std::move(adapterAddr)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  netio::Task<Result<size_t>> WriteSome(std::span<const std::byte> p) override { return conn_->WriteSome(p); }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return conn_->SupportsCloseWrite(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // The wrapper changes no bytes, so together with the two Replaceable answers this lets a relay
  // bypass it and work on conn_ directly.
  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }

  void AppendToChains(const api::ProxyAdapter& adapter) override { chains_.Append(adapter); }
  api::Chain Chains() const override { return chains_.Chain(); }
  api::Chain ProviderChains() const override { return chains_.ProviderChain(); }
  // Prefers the address the connection itself reports, as a host name if it has one and else as an
  // IP. When that address is invalid or makes no valid metadata, the host part of the adapter's
  // server address stands in.
  std::string RemoteDestination() const override {
    if (auto addr = conn_->RemoteAddr(); addr.IsValid()) {
      api::Metadata m;
      if (m.SetRemoteAddr(addr) && m.Valid()) {
        return m.Host.empty() ? api::IPString(m.DstIP) : m.Host;
      }
    }
    return HostOf(adapter_addr_);
  }

  // Repeated calls nest: after references a and b, conn_ is a wrapper holding b around one holding
  // a around the original connection.
  void AddRef(std::shared_ptr<const void> ref) override { conn_ = net::NewRefConn(std::move(conn_), std::move(ref)); }

 private:
  netio::ConnPtr conn_;
  outbound::Chains chains_;
  std::string adapter_addr_;
};

// Unlike conn, it carries a random id that gives each packet connection a local address of its
// own, and a function through which UDP destinations are resolved by the adapter that opened it.
class packetConn final : public api::PacketConn, public RefAdder {
 public:
  using ResolveFunc = std::function<netio::Task<Result<void>>(Context, api::MetadataPtr)>;
  packetConn(packet::EnhancePacketConnPtr pc, std::string adapterName, std::string adapterAddr, ResolveFunc resolveUDP)
      : pc_(std::move(pc)),
        adapter_name_(std::move(adapterName)),
        conn_id_(utils::NewUUIDV4().String()),
        adapter_addr_(std::move(adapterAddr)),
        resolve_udp_(std::move(resolveUDP)) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return pc_->ReadFrom(p); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    return pc_->WriteTo(p, to);
  }
  netio::Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                           const netio::Addr& to) override {
    return pc_->WriteBatchTo(datagrams, to);
  }
  // A coroutine, unlike the forwarding methods around it, because the result has to be repacked as
  // api::PacketData. The payload is moved across, not copied.
  netio::Task<Result<api::PacketData>> WaitReadFrom() override {
    auto pc = pc_;  // AddRef may replace pc_ while the read is pending
    auto d = co_await pc->WaitReadFrom();
    if (!d) co_return Fail(std::move(d.error()));
    co_return api::PacketData{std::move(d->data), std::move(d->from)};
  }
  Result<void> Close() override { return pc_->Close(); }
  // Not the socket's address: it is made of the adapter's name and this connection's id, with port
  // 0. Custom() carries the same two along with the real local address.
  netio::Addr LocalAddr() const override { return netio::Addr::FromFqdn(adapter_name_, conn_id_, 0); }
  net::CustomAddr Custom() const { return net::NewCustomAddr(adapter_name_, conn_id_, pc_->LocalAddr()); }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  netio::PacketConnPtr Upstream() const override { return pc_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override {
    return resolve_udp_(std::move(ctx), std::move(metadata));
  }

  void AppendToChains(const api::ProxyAdapter& adapter) override { chains_.Append(adapter); }
  api::Chain Chains() const override { return chains_.Chain(); }
  api::Chain ProviderChains() const override { return chains_.ProviderChain(); }
  // One packet connection may send to many destinations, so there is no single peer to report and
  // the server's host is used.
  std::string RemoteDestination() const override { return HostOf(adapter_addr_); }

  void AddRef(std::shared_ptr<const void> ref) override {
    pc_ = packet::NewRefPacketConn(std::move(pc_), std::move(ref));
  }

 private:
  packet::EnhancePacketConnPtr pc_;
  outbound::Chains chains_;
  std::string adapter_name_;
  std::string conn_id_;
  std::string adapter_addr_;
  ResolveFunc resolve_udp_;
};

}  // namespace

api::ConnPtr NewConn(netio::ConnPtr c, const api::ProxyAdapter& adapter) {
  // A connection without a native handle gets its deadlines from the added layer. The test has to
  // come before the move, and c must not be null.
  if (!c->NativeHandle()) c = net::NewDeadlineConn(std::move(c));
  // Takes a copy of the address and no reference to the adapter; a stream that has to keep its
  // adapter alive gets that through AddRef.
  auto out = std::make_shared<conn>(std::move(c), adapter.Addr());
  out->AppendToChains(adapter);
  return out;
}

api::PacketConnPtr NewPacketConn(netio::PacketConnPtr pc, ProxyAdapter& adapter) {
  // Noted now because pc is moved away on the next line, while the answer is needed after it.
  bool raw = static_cast<bool>(pc->NativeHandle());
  auto epc = packet::NewEnhancePacketConn(std::move(pc));
  if (!raw) epc = deadline::NewEnhancePacketConn(std::move(epc));
  // The connection holds its adapter for ResolveUDP: an adapter outlives its connections.
  auto self = adapter.shared_from_this();
  // The lambda owns self, so ResolveUDP can still be called after every other holder has dropped
  // the adapter. shared_from_this throws if the adapter is not owned by a shared_ptr.
  auto out = std::make_shared<packetConn>(
      std::move(epc), adapter.Name(), adapter.Addr(),
      [self](Context ctx, api::MetadataPtr m) { return self->ResolveUDP(std::move(ctx), std::move(m)); });
  out->AppendToChains(adapter);
  return out;
}

std::optional<net::CustomAddr> CustomLocalAddr(const netio::PacketConn& pc) {
  // Looks at the object passed in and not at its Upstream(), so a packetConn inside another
  // wrapper gives nullopt, as does any other kind of connection.
  if (auto* p = dynamic_cast<const packetConn*>(&pc)) return p->Custom();
  return std::nullopt;
}

}  // namespace zelk::outbound
