// The tunnel side of the data path: the tunnel that inbounds hand their traffic to, the
// inbound datagram with its reply path, the packet adapter that joins a datagram to its
// metadata, the per-flow UDP sender and the UDP flow table. Only contracts live here (plus
// NewPacketAdapter); the tunnel, the NAT table and the inbounds implement them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kernel/api/adapters.h"
#include "kernel/api/metadata.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::net {
class BufferedConn;
}

namespace zelk::api {

// The target of replies to a UDP client: `WriteBack` sends bytes to the client so that they
// appear to come from `addr`. (This is the write-back interface; C++ cannot name a class and
// its operation alike, hence the name.)
class WriteBackTarget {
 public:
  virtual ~WriteBackTarget() = default;
  virtual netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBackTarget>;

// A replaceable reply path: replies follow the flow's newest datagram.
class WriteBackProxy : public WriteBackTarget {
 public:
  // Makes `wb` the current target; WriteBack forwards to the current target.
  virtual void UpdateWriteBack(WriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// One inbound datagram, implemented by the UDP inbounds. Its reply path is its WriteBack.
class UDPPacket : public WriteBackTarget {
 public:
  // The payload.
  virtual std::span<const std::byte> Data() const = 0;
  // Releases the payload's buffer; called exactly once, after sending or when dropped.
  virtual void Drop() = 0;
  // The client address the datagram came from.
  virtual netio::Addr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Offered by inbounds that know the local address on which a datagram arrived.
class UDPPacketInAddr : public UDPPacket {
 public:
  virtual netio::Addr InAddr() const = 0;
};

// The flow key of a client address: its address bytes, zone and port, without text. Every
// user of the flow table keys a flow by this.
std::string FlowKey(const netio::Addr& client);

// A datagram joined to its metadata, keyed by its source for the choice of the UDP worker.
class PacketAdapter : public UDPPacket {
 public:
  // The FlowKey of the datagram's LocalAddr, taken once (and lent: it is read per datagram).
  virtual const std::string& Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Wraps a datagram: reads the FlowKey of its LocalAddr once as the key, keeps both; Data, Drop,
// LocalAddr and WriteBack are the packet's own.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// One UDP session on the tunnel side (implemented by the tunnel, wrapped by the QUIC sniffer).
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Records for replies that the requested destination was sent to the resolved address;
  // only the first mapping of a destination is kept.
  virtual void AddMapping(const Metadata& originMetadata, const Metadata& metadata) = 0;
  // Ends the session's queue.
  virtual void Close() = 0;
  // Sniffs the destination host from the session's first datagram when sniffing is on.
  virtual Result<void> DoSniff(Metadata& metadata) = 0;
  // Runs the session: sends the queued datagrams through the outbound connection and delivers
  // the replies through `writeBack` until the session ends.
  virtual netio::Task<void> Process(PacketConnPtr conn, WriteBackProxyPtr writeBack) = 0;
  // Maps a reply's source back to the address the client sent to (unchanged when unknown).
  virtual netio::Addr RestoreReadFrom(const netio::Addr& from) = 0;
  // Queues one datagram for the session.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// A creation lock of the flow table: a condition variable bound to its own mutex. The creator
// of the guarded socket sets `done` under `mu` and wakes every waiter; waiters wait for `done`,
// so none misses the wake-up.
struct LocalConnLock {
  std::mutex mu;
  std::condition_variable cond;
  bool done = false;
};
using LocalConnLockPtr = std::shared_ptr<LocalConnLock>;

// The UDP flow table. The flow key is the FlowKey of a flow's client address; the local key the
// text of a local address used for replies (TProxy reply sockets). Safe for concurrent use.
class NatTable {
 public:
  virtual ~NatTable() = default;
  // Stores a reply socket of the flow; false, and nothing stored, when the flow has no entry.
  virtual bool AddForLocalConn(const std::string& key, const std::string& lkey, netio::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& key, const std::string& lkey) = 0;
  virtual void DeleteLockForLocalConn(const std::string& key, const std::string& lkey) = 0;
  // nullptr when absent.
  virtual netio::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& lkey) = 0;
  // The flow's sender; nullptr when the flow has no entry.
  virtual PacketSenderPtr Get(const std::string& key) = 0;
  // The flow's sender, made with `maker` when the flow is new; loaded is true when it existed.
  // The maker runs under a lock of the table and must not call back into it.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  // The creation lock of a reply socket; (nullptr, false) when the flow has no entry.
  virtual std::pair<LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                        const std::string& lkey) = 0;
  // Visits the stored reply sockets of one flow until the visitor returns false.
  virtual void RangeForLocalConn(
      const std::string& key,
      const std::function<bool(const std::string& lkey, const netio::PacketConnPtr& conn)>& visitor) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// The only way inbounds hand over traffic.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes ownership of an accepted connection and serves it to the end (routing, dialling,
  // relaying, closing) in the awaiting task.
  virtual netio::Task<void> HandleTCPConn(netio::ConnPtr conn, MetadataPtr metadata) = 0;
  // Queues one datagram without waiting; a full queue drops it (its Drop is called). The
  // metadata is only read, never changed, so an inbound may give the datagrams of one flow
  // one record.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  // The UDP flow table, for inbounds that manage reply sockets themselves.
  virtual NatTablePtr NatTable() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// One accepted TCP connection inside the tunnel.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  // The peekable inbound stream, used for sniffing.
  virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
  // Random; identifies the connection.
  virtual utils::UUID ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};

}  // namespace zelk::api
