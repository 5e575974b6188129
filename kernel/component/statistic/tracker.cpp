/*
 * Wraps a dialled stream or packet connection so that the payload bytes moving through it are
 * counted, and renders the resulting record as JSON. A factory function builds the record from the
 * connection, hands both to the wrapper, and then reports starting traffic and joins the manager.
 * From then on the reads and writes go to the wrapped connection first or count on the way in, and
 * both counters end in trackerBase, which updates the shared record and, if enabled, the manager's
 * totals. The JSON writers walk one common field list, so the tree form and the text form keep the
 * same keys in the same order.
 */
#include "kernel/component/statistic/tracker.h"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "kernel/api/metadata_json.h"
#include "kernel/common/jsontext/json_text.h"
#include "kernel/component/statistic/manager.h"
#include "kernel/component/statistic/tracker_json.h"

namespace zelk::statistic {

namespace {

nlohmann::ordered_json ChainJSON(const api::Chain& chain) {
  // An empty chain becomes JSON null rather than [], matching what AppendJSON writes through
  // PutNull.
  if (chain.empty()) return nullptr;
  auto out = nlohmann::ordered_json::array();
  for (const auto& name : chain) out.push_back(name);
  return out;
}

TrackerInfoPtr NewInfo(api::Connection& conn, const api::MetadataPtr& metadata, const api::RulePtr& rule,
                       int64_t uploadTotal, int64_t downloadTotal) {
  // This writes into the caller's metadata object, which the record then shares; with null
  // metadata the step is skipped and the record serialises "metadata" as null.
  if (metadata) metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Start = std::chrono::system_clock::now();
  info->Metadata = metadata;
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  // The starting totals go straight into the record here, and Finish adds them to the manager
  // only, so they are not counted twice.
  info->UploadTotal.Store(uploadTotal);
  info->DownloadTotal.Store(downloadTotal);
  // Without a rule both strings stay empty and are written as "" rather than null.
  if (rule) {
    info->Rule = std::string(api::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

// Steps shared by both constructors once the tracker exists: initial traffic, then joining.
// The record's chain is the connection's, copied when the record was made.
template <class T>
void Finish(const std::shared_ptr<T>& tracker, const TrackerInfo& info, const ManagerPtr& manager, bool pushToManager,
            int64_t uploadTotal, int64_t downloadTotal) {
  // A tracker that is not counted in the totals skips this block but is still joined below, so it
  // is listed without adding to the sums.
  if (pushToManager && manager) {
    const bool proxy = info.Chain.Last() != "DIRECT";
    if (uploadTotal > 0) manager->AddUploaded(uploadTotal, proxy);
    if (downloadTotal > 0) manager->AddDownloaded(downloadTotal, proxy);
  }
  // Joining comes last, so whatever the join sets off finds the starting traffic already added.
  if (manager) manager->Join(tracker);
}

// The record's keys in their order, each handed to put(key, value).
template <class Put>
void EachField(const TrackerInfo& info, Put&& put) {
  put("id", info.UUID.String());
  // The cast to a raw const pointer gives this field a type of its own, which both writers test
  // for at compile time to choose the object-or-null branch. Changing the type here would send the
  // field to their general branch.
  put("metadata", static_cast<const api::Metadata*>(info.Metadata.get()));
  put("upload", info.UploadTotal.Load());
  put("download", info.DownloadTotal.Load());
  put("start", api::FormatRFC3339(info.Start));
  put("chains", info.Chain);
  put("providerChains", info.ProviderChain);
  put("rule", info.Rule);
  put("rulePayload", info.RulePayload);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TrackerInfo& info) {
  j = nlohmann::ordered_json::object();
  // V is deduced from each value, so the branch is picked per field at compile time: metadata,
  // then chains, then everything else. A new field needs no change here unless its type cannot be
  // assigned to a JSON value directly.
  EachField(info, [&]<class V>(const char* key, const V& value) {
    if constexpr (std::is_same_v<V, const api::Metadata*>) {
      if (value) {
        api::to_json(j[key], *value);
      } else {
        j[key] = nullptr;
      }
    } else if constexpr (std::is_same_v<V, api::Chain>) {
      j[key] = ChainJSON(value);
    } else {
      j[key] = value;
    }
  });
}

void AppendJSON(std::string& out, const TrackerInfo& info) {
  jsontext::Object o(out);
  EachField(info, [&]<class V>(const char* key, const V& value) {
    if constexpr (std::is_same_v<V, const api::Metadata*>) {
      if (value) {
        api::AppendJSON(o.Key(key), *value);
      } else {
        o.PutNull(key);
      }
    } else if constexpr (std::is_same_v<V, api::Chain>) {
      if (value.empty()) {
        o.PutNull(key);
      } else {
        // The cast presents the chain as the plain vector of strings it derives from.
        o.Put(key, static_cast<const std::vector<std::string>&>(value));
      }
    } else {
      o.Put(key, value);
    }
  });
  o.End();
}

std::string MarshalJSON(const TrackerInfo& info) {
  // Hosts and process names come from the network and the system: bad UTF-8 is replaced.
  std::string out;
  AppendJSON(out, info);
  return out;
}

void to_json(nlohmann::ordered_json& j, const Tracker& t) {
  auto info = t.Info();
  // A tracker without a record serialises as null instead of being dereferenced.
  if (!info) {
    j = nullptr;
    return;
  }
  to_json(j, *info);
}

// ---------------------------------------------------------------------------------------

trackerBase::trackerBase(ManagerPtr manager, TrackerInfoPtr info, bool pushToManager, bool proxyTraffic)
    : manager_(std::move(manager)),
      info_(std::move(info)),
      id_(info_->UUID.String()),
      push_to_manager_(pushToManager && manager_ != nullptr),
      proxy_traffic_(proxyTraffic) {}

void trackerBase::countUpload(int64_t n) {
  // Zero and negative counts are dropped, so an end of stream that reads 0 bytes touches neither
  // counter.
  if (n <= 0) return;
  info_->UploadTotal.Add(n);
  if (push_to_manager_) manager_->AddUploaded(n, proxy_traffic_.load(std::memory_order_relaxed));
}

void trackerBase::countDownload(int64_t n) {
  if (n <= 0) return;
  info_->DownloadTotal.Add(n);
  if (push_to_manager_) manager_->AddDownloaded(n, proxy_traffic_.load(std::memory_order_relaxed));
}

void trackerBase::setFirstChain(const api::Chain& chain) {
  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  // A count racing with a change lands on one side or the other.
  proxy_traffic_.store(chain.Last() != "DIRECT", std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------

tcpTracker::tcpTracker(api::ConnPtr conn, ManagerPtr manager, TrackerInfoPtr info, bool pushToManager)
    : trackerBase(std::move(manager), std::move(info), pushToManager, true), conn_(std::move(conn)) {
  setFirstChain(info_->Chain);
}

netio::Task<Result<size_t>> tcpTracker::Read(std::span<std::byte> p) {
  auto n = co_await conn_->Read(p);
  if (n) countDownload(static_cast<int64_t>(*n));
  co_return n;
}

netio::Task<Result<size_t>> tcpTracker::Write(std::span<const std::byte> p) {
  auto n = co_await conn_->Write(p);
  if (n) countUpload(static_cast<int64_t>(*n));
  co_return n;
}

netio::Task<Result<size_t>> tcpTracker::WriteSome(std::span<const std::byte> p) {
  auto n = co_await conn_->WriteSome(p);
  if (n) countUpload(static_cast<int64_t>(*n));
  co_return n;
}

netio::Task<Result<void>> tcpTracker::ReadBuffer(buf::Buffer& b) {
  // The earlier length separates old content from new: a buffer going from 100 to 160 bytes counts
  // 60.
  const size_t before = b.Len();
  auto r = co_await conn_->ReadBuffer(b);
  // Whatever the result: what arrived in the buffer was read from the remote.
  if (b.Len() > before) countDownload(static_cast<int64_t>(b.Len() - before));
  co_return r;
}

netio::Task<Result<void>> tcpTracker::WriteBuffer(buf::Buffer b) {
  // The length has to be taken before the buffer is moved into the call below.
  countUpload(static_cast<int64_t>(b.Len()));
  co_return co_await conn_->WriteBuffer(std::move(b));
}

tcpTracker::~tcpTracker() {
  // After a Close this is the second Leave for the same tracker, so Leave has to accept one that
  // has already left. It takes a reference because shared_from_this no longer works during
  // destruction.
  if (manager_) manager_->Leave(*this);
}

Result<void> tcpTracker::Close() {
  if (manager_) manager_->Leave(*this);
  return conn_->Close();
}

std::pair<netio::ConnPtr, netio::CountFunc> tcpTracker::UnwrapReader() {
  // The counter holds a strong reference, so the tracker stays alive, and stays listed unless
  // closed, while a copy loop still uses it. This needs the tracker to be owned by a shared_ptr,
  // as NewTCPTracker arranges.
  auto self = std::static_pointer_cast<tcpTracker>(shared_from_this());
  return {conn_, [self](int64_t n) { self->countDownload(n); }};
}

std::pair<netio::ConnPtr, netio::CountFunc> tcpTracker::UnwrapWriter() {
  auto self = std::static_pointer_cast<tcpTracker>(shared_from_this());
  return {conn_, [self](int64_t n) { self->countUpload(n); }};
}

void tcpTracker::AppendToChains(const api::ProxyAdapter& adapter) {
  conn_->AppendToChains(adapter);
  // Only the proxy flag follows the longer chain; the record keeps the chain copied at creation.
  setFirstChain(conn_->Chains());
}

// ---------------------------------------------------------------------------------------

udpTracker::udpTracker(api::PacketConnPtr conn, ManagerPtr manager, TrackerInfoPtr info, bool pushToManager)
    : trackerBase(std::move(manager), std::move(info), pushToManager, true), conn_(std::move(conn)) {
  setFirstChain(info_->Chain);
}

netio::Task<Result<netio::PacketConn::ReadResult>> udpTracker::ReadFrom(std::span<std::byte> p) {
  auto r = co_await conn_->ReadFrom(p);
  if (r) countDownload(static_cast<int64_t>(r->n));
  co_return r;
}

netio::Task<Result<api::PacketData>> udpTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  if (r) countDownload(static_cast<int64_t>(r->Data.Len()));
  co_return r;
}

netio::Task<Result<size_t>> udpTracker::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto n = co_await conn_->WriteTo(p, to);
  if (n) countUpload(static_cast<int64_t>(*n));
  co_return n;
}

netio::Task<Result<size_t>> udpTracker::WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                                     const netio::Addr& to) {
  auto n = co_await conn_->WriteBatchTo(datagrams, to);
  if (n) {
    int64_t bytes = 0;
    // The result is a number of datagrams, not bytes: with sizes 100, 200 and 300 and a result of
    // 2, 300 bytes are counted. The min keeps first() within the span.
    for (const auto d : datagrams.first(std::min(*n, datagrams.size()))) bytes += static_cast<int64_t>(d.size());
    countUpload(bytes);
  }
  co_return n;
}

udpTracker::~udpTracker() {
  if (manager_) manager_->Leave(*this);
}

Result<void> udpTracker::Close() {
  if (manager_) manager_->Leave(*this);
  return conn_->Close();
}

void udpTracker::AppendToChains(const api::ProxyAdapter& adapter) {
  conn_->AppendToChains(adapter);
  setFirstChain(conn_->Chains());
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<tcpTracker> NewTCPTracker(api::ConnPtr conn, ManagerPtr manager, api::MetadataPtr metadata,
                                          api::RulePtr rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager) {
  // The connection is read here and moved below, so it must not be null and this order must stay.
  auto info = NewInfo(*conn, metadata, rule, uploadTotal, downloadTotal);
  const TrackerInfo& record = *info;
  // Not make_shared: the manager's weak reference would keep the whole block allocated.
  std::shared_ptr<tcpTracker> t(new tcpTracker(std::move(conn), manager, std::move(info), pushToManager));
  Finish(t, record, manager, pushToManager, uploadTotal, downloadTotal);
  return t;
}

std::shared_ptr<udpTracker> NewUDPTracker(api::PacketConnPtr conn, ManagerPtr manager, api::MetadataPtr metadata,
                                          api::RulePtr rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager) {
  auto info = NewInfo(*conn, metadata, rule, uploadTotal, downloadTotal);
  // The reference outlives the move of info because the tracker now owns the same heap object.
  const TrackerInfo& record = *info;
  // Not make_shared: the manager's weak reference would keep the whole block allocated.
  std::shared_ptr<udpTracker> t(new udpTracker(std::move(conn), manager, std::move(info), pushToManager));
  Finish(t, record, manager, pushToManager, uploadTotal, downloadTotal);
  return t;
}

}  // namespace zelk::statistic
