#include "kernel/component/loopback/detector.h"

#include <cstdlib>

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

Error ErrReject() { return Error(std::string(kRejectText)); }

bool IsReject(const Error& err) {
  if (err.Message() == kRejectText) return true;
  for (const auto& c : err.Causes()) {
    if (IsReject(*c)) return true;
  }
  return false;
}

api::ConnPtr Detector::NewConn(api::ConnPtr c) {
  auto local = LocalKey(c->LocalAddr());
  auto remote = LocalKey(c->RemoteAddr());
  if (!local || !remote) return c;
  Flow key{local->first, local->second, remote->first, remote->second};
  conn_map_->Store(key);
  return callback::NewCloseCallbackConn(std::move(c), [m = conn_map_, k = std::move(key)] { m->Delete(k); });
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

Result<void> Detector::CheckConn(const api::Metadata& metadata) const {
  if (!metadata.SrcIP) return {};
  auto dst = DestinationKey(metadata);
  if (!dst) return {};
  if (conn_map_->Load({api::Unmap(*metadata.SrcIP), metadata.SrcPort, dst->first, dst->second})) {
    return Fail(Refused(metadata));
  }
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
