// Counting wrappers around every outbound connection the tunnel opens. A tracker counts the
// bytes through it (into its own record and, when it is counted in the totals, into the
// manager), lists itself in the manager while open and leaves it when closed. Counting is on
// the data path: atomic adds only. The copy loop bypasses a stream tracker only through
// UnwrapReader/UnwrapWriter (netio::CountingConn), which keep the count exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kernel/api/adapters.h"
#include "kernel/api/metadata.h"
#include "kernel/api/rule.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::statistic {

class Manager;
using ManagerPtr = std::shared_ptr<Manager>;

// One tracked connection as the UI sees it; shared by the tracker and whoever lists it (a
// queued request event writes it when the batch is sent, with the counters of that moment).
struct TrackerInfo {
  utils::UUID UUID;
  api::MetadataPtr Metadata;
  // Bytes written towards the remote.
  atomic::Int64 UploadTotal;
  // Bytes read from the remote.
  atomic::Int64 DownloadTotal;
  std::chrono::system_clock::time_point Start;
  // The carrying outbound first, then each group outward.
  api::Chain Chain;
  api::Chain ProviderChain;
  // The matched rule's type name and payload; empty when no rule matched.
  std::string Rule;
  std::string RulePayload;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// {"id", "metadata", "upload", "download", "start", "chains", "providerChains", "rule",
// "rulePayload"} in this order; empty chains are null.
void to_json(nlohmann::ordered_json& j, const TrackerInfo& info);
std::string MarshalJSON(const TrackerInfo& info);

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const api::ProxyAdapter& adapter) = 0;
  virtual api::Chain Chains() const = 0;
  // Leaves the manager, then closes the wrapped connection.
  virtual Result<void> Close() = 0;
  // The id's canonical text, the key in the manager.
  virtual const std::string& ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual api::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// A tracker serialises as its record.
void to_json(nlohmann::ordered_json& j, const Tracker& t);

// Shared by both trackers: the record, the manager and whether traffic reaches its totals.
class trackerBase {
 protected:
  trackerBase(ManagerPtr manager, TrackerInfoPtr info, bool pushToManager, bool proxyTraffic);
  void countUpload(int64_t n);
  void countDownload(int64_t n);
  // Traffic of a chain that does not start with DIRECT also counts as proxy traffic; the
  // first name is fixed once the outbound is dialled, so it is decided once.
  void setFirstChain(const api::Chain& chain);

  ManagerPtr manager_;
  TrackerInfoPtr info_;
  std::string id_;
  bool push_to_manager_;
  std::atomic<bool> proxy_traffic_;
};

class tcpTracker final : public api::Conn, public netio::CountingConn, public Tracker, private trackerBase {
 public:
  tcpTracker(api::ConnPtr conn, ManagerPtr manager, TrackerInfoPtr info, bool pushToManager);
  // One dropped without Close leaves the list too.
  ~tcpTracker() override;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<size_t>> WriteSome(std::span<const std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;

  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return conn_; }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }

  // The wrapped connection as a plain reader (writer), and the counter that counts n bytes
  // exactly as Read (Write) does.
  std::pair<netio::ConnPtr, netio::CountFunc> UnwrapReader() override;
  std::pair<netio::ConnPtr, netio::CountFunc> UnwrapWriter() override;

  void AppendToChains(const api::ProxyAdapter& adapter) override;
  api::Chain Chains() const override { return conn_->Chains(); }
  api::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  const std::string& ID() const override { return id_; }
  TrackerInfoPtr Info() const override { return info_; }

 private:
  api::ConnPtr conn_;
};

class udpTracker final : public api::PacketConn, public Tracker, private trackerBase {
 public:
  udpTracker(api::PacketConnPtr conn, ManagerPtr manager, TrackerInfoPtr info, bool pushToManager);
  ~udpTracker() override;

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<api::PacketData>> WaitReadFrom() override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                           const netio::Addr& to) override;
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::PacketConnPtr Upstream() const override { return conn_; }

  void AppendToChains(const api::ProxyAdapter& adapter) override;
  api::Chain Chains() const override { return conn_->Chains(); }
  api::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  const std::string& ID() const override { return id_; }
  TrackerInfoPtr Info() const override { return info_; }

 private:
  api::PacketConnPtr conn_;
};

// Both constructors: copy the connection's remote destination into the metadata, build the
// record (new id, now, the connection's chains, the initial counters, the rule's type name
// and payload when a rule is given), push initial traffic to the manager when counted, and
// join the manager (whose new-connection hook then sees the finished record).
std::shared_ptr<tcpTracker> NewTCPTracker(api::ConnPtr conn, ManagerPtr manager, api::MetadataPtr metadata,
                                          api::RulePtr rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager);
std::shared_ptr<udpTracker> NewUDPTracker(api::PacketConnPtr conn, ManagerPtr manager, api::MetadataPtr metadata,
                                          api::RulePtr rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager);

}  // namespace zelk::statistic
