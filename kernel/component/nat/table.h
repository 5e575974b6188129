// The kernel's table of UDP flows: flow key (the client's address text) -> the flow's packet
// sender, plus the TProxy reply sockets of each flow and their creation locks. Every operation
// is one step of a concurrent map, so a datagram of a known flow costs one lock-free lookup and
// the sender of a new flow is made exactly once, under the flow's bucket lock.
//
// The table never closes what it holds: removing an entry or a socket only forgets it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kernel/api/tunnel.h"
#include "kernel/common/xsync/map.h"

namespace zelk::nat {

class Table final : public api::NatTable {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool AddForLocalConn(const std::string& key, const std::string& lkey, netio::PacketConnPtr conn) override;
  void Delete(const std::string& key) override;
  void DeleteForLocalConn(const std::string& key, const std::string& lkey) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& lkey) override;
  netio::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& lkey) override;
  api::PacketSenderPtr Get(const std::string& key) override;
  std::pair<api::PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                    const std::function<api::PacketSenderPtr()>& maker) override;
  std::pair<api::LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                     const std::string& lkey) override;
  void RangeForLocalConn(
      const std::string& key,
      const std::function<bool(const std::string& lkey, const netio::PacketConnPtr& conn)>& visitor) override;

 private:
  // One flow. Held by shared pointer: a task may keep using an entry's sub-tables after
  // another task has deleted the flow.
  struct entry {
    api::PacketSenderPtr PacketSender;
    xsync::Map<std::string, netio::PacketConnPtr> LocalUDPConnMap;
    xsync::Map<std::string, api::LocalConnLockPtr> LocalLockMap;
  };
  using EntryPtr = std::shared_ptr<entry>;

  EntryPtr getEntry(const std::string& key) const;
  static api::LocalConnLockPtr makeLock();

  xsync::Map<std::string, EntryPtr> mapping_;
};

// A reply path whose target can be replaced while replies are written through it (the flow's
// newest datagram's path): a write goes wholly to the old or wholly to the new target. A write
// with no target fails with an error.
api::WriteBackProxyPtr NewWriteBackProxy(api::WriteBackPtr wb);

}  // namespace zelk::nat
