#include "kernel/component/loopback/detector.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kernel/component/callback/callback.h"
#include "kernel/component/iface/iface.h"

namespace zelk::loopback {
namespace {

constexpr std::string_view kRejectText = "reject loopback connection";

// An address as (IP unmapped, port); nullopt without an IP.
std::optional<std::pair<netio::IPAddr, uint16_t>> LocalKey(const netio::Addr& addr) {
  api::Metadata m;
  if (!m.SetRemoteAddr(addr) || !m.DstIP) return std::nullopt;
  return std::make_pair(api::Unmap(*m.DstIP), m.DstPort);
}

// The address an inbound stream was sent to, as LocalKey gives it.
std::optional<std::pair<netio::IPAddr, uint16_t>> DestinationKey(const api::Metadata& m) {
  if (m.RawDstAddr) return LocalKey(*m.RawDstAddr);
  if (!m.InIP) return std::nullopt;
  return std::make_pair(api::Unmap(*m.InIP), m.InPort);
}

Error Refused(const api::Metadata& metadata) { return Errorf("{} to: {}", ErrReject(), metadata.RemoteAddress()); }

bool IsLoopback(const netio::IPAddr& ip) { return ip.is_loopback(); }

}  // namespace

// The open DIRECT streams, by (remote IP unmapped, remote port); each by a number of its own.
// Held weakly: a stream lives as long as its relay keeps it. A stream's local end is asked once,
// the first time an inbound reaches its remote; from then on the stream is filed by both ends,
// so a TUN or redirect inbound, whose destination is the very remote its own DIRECT streams
// reach, costs one lookup and not a walk of every stream to that remote.
struct Detector::Streams {
  using Key = std::pair<netio::IPAddr, uint16_t>;
  using Ends = std::pair<Key, Key>;  // (remote, local)

  struct ToRemote {
    std::unordered_map<uint64_t, std::weak_ptr<api::Conn>> unasked;
    std::unordered_map<uint64_t, Key> asked;  // by their local end
  };

  uint64_t Add(const Key& remote, const api::ConnPtr& c) {
    std::lock_guard lock(mu);
    const uint64_t id = ++last;
    open[remote].unasked.emplace(id, c);
    return id;
  }

  void Forget(const Key& remote, uint64_t id) {
    std::lock_guard lock(mu);
    auto it = open.find(remote);
    if (it == open.end()) return;
    ToRemote& to = it->second;
    if (auto a = to.asked.find(id); a != to.asked.end()) {
      auto k = known.find({remote, a->second});
      if (k != known.end()) {
        k->second.erase(id);
        if (k->second.empty()) known.erase(k);
      }
      to.asked.erase(a);
    } else {
      to.unasked.erase(id);
    }
    if (to.unasked.empty() && to.asked.empty()) open.erase(it);
  }

  // Whether an open stream went from `local` to `remote`. The streams to `remote` not yet asked
  // for their local end are asked now, outside the lock, and filed by it.
  bool Has(const Key& remote, const Key& local) {
    std::vector<std::pair<uint64_t, api::ConnPtr>> ask;
    {
      std::lock_guard lock(mu);
      if (KnownLocked(remote, local)) return true;
      auto it = open.find(remote);
      if (it == open.end()) return false;
      for (const auto& [id, weak] : it->second.unasked) {
        if (auto c = weak.lock()) ask.emplace_back(id, std::move(c));
      }
    }
    if (ask.empty()) return false;
    std::vector<std::pair<uint64_t, std::optional<Key>>> answers;
    answers.reserve(ask.size());
    for (const auto& [id, c] : ask) answers.emplace_back(id, LocalKey(c->LocalAddr()));
    std::lock_guard lock(mu);
    auto it = open.find(remote);
    if (it != open.end()) {
      for (size_t i = 0; i < answers.size(); ++i) {
        const auto& [id, answer] = answers[i];
        auto u = it->second.unasked.find(id);
        if (u == it->second.unasked.end()) continue;  // closed meanwhile, or filed by another check
        if (answer) {
          it->second.asked.emplace(id, *answer);
          known[{remote, *answer}].emplace(id, u->second);
        }
        it->second.unasked.erase(u);
      }
    }
    return KnownLocked(remote, local);
  }

  size_t Count() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [remote, to] : open) n += to.unasked.size() + to.asked.size();
    return n;
  }

  bool KnownLocked(const Key& remote, const Key& local) const {
    auto k = known.find({remote, local});
    if (k == known.end()) return false;
    for (const auto& [id, weak] : k->second) {
      if (!weak.expired()) return true;
    }
    return false;
  }

  std::mutex mu;
  uint64_t last = 0;
  std::map<Key, ToRemote> open;
  std::map<Ends, std::unordered_map<uint64_t, std::weak_ptr<api::Conn>>> known;
};

Detector::Detector() : streams_(std::make_shared<Streams>()) {}

Error ErrReject() { return Error(std::string(kRejectText)); }

bool IsReject(const Error& err) {
  if (err.Message() == kRejectText) return true;
  for (const auto& c : err.Causes()) {
    if (IsReject(*c)) return true;
  }
  return false;
}

api::ConnPtr Detector::NewConn(api::ConnPtr c) {
  auto remote = LocalKey(c->RemoteAddr());
  if (!remote) return c;
  const uint64_t id = streams_->Add(*remote, c);
  return callback::NewCloseCallbackConn(std::move(c),
                                        [s = streams_, r = std::move(*remote), id] { s->Forget(r, id); });
}

api::PacketConnPtr Detector::NewPacketConn(api::PacketConnPtr pc) {
  // The chain-keeping wrapper reports an address of its own; the socket's is under it.
  netio::Addr local = pc->LocalAddr();
  if (auto up = pc->Upstream()) local = up->LocalAddr();
  auto key = LocalKey(local);
  if (!key) return pc;
  packet_conn_map_->Store(key->second);
  return callback::NewCloseCallbackPacketConn(std::move(pc), [m = packet_conn_map_, p = key->second] { m->Delete(p); });
}

size_t Detector::RememberedStreams() const { return streams_->Count(); }

Result<void> Detector::CheckConn(const api::Metadata& metadata) const {
  if (!metadata.SrcIP) return {};
  auto dst = DestinationKey(metadata);
  if (!dst) return {};
  const std::pair source{api::Unmap(*metadata.SrcIP), metadata.SrcPort};
  if (streams_->Has(*dst, source)) return Fail(Refused(metadata));
  return {};
}

netio::Task<Result<void>> Detector::CheckPacketConn(const api::Metadata& metadata) const {
  if (!metadata.SrcIP) co_return Result<void>{};
  netio::IPAddr src = api::Unmap(*metadata.SrcIP);
  auto local = co_await iface::IsLocalIp(src);
  if (!local) co_return Fail(std::move(local.error()));
  if ((*local || IsLoopback(src)) && packet_conn_map_->Load(metadata.SrcPort)) {
    co_return Fail(Refused(metadata));
  }
  co_return Result<void>{};
}

bool ParseSwitch(std::string_view text) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == on) return true;
  }
  return false;
}

bool DetectorDisabled() {
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return v != nullptr && ParseSwitch(v);
  }();
  return disabled;
}

std::shared_ptr<Detector> NewDetector() {
  if (DetectorDisabled()) return nullptr;
  return std::make_shared<Detector>();
}

}  // namespace zelk::loopback
