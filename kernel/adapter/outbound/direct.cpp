/*
 * Connects to destinations from this machine through the kernel's dialer. A dial first asks the
 * loopback detector about the source, then opens the socket, wraps it for the chains, and last
 * lets the detector wrap the result so that it knows the new socket; without a detector the first
 * and last steps fall away. UDP also runs ResolveUDP before the socket is opened.
 */
#include "kernel/adapter/outbound/direct.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::outbound {
namespace {

std::shared_ptr<Direct> MakeDirect(std::string name, api::AdapterType tp) {
  BaseOption opt;
  opt.Name = std::move(name);
  opt.Type = tp;
  opt.UDP = true;
  return std::make_shared<Direct>(std::move(opt), loopback::NewDetector());
}

}  // namespace

std::shared_ptr<Direct> NewDirect() { return MakeDirect("DIRECT", api::AdapterType::Direct); }
std::shared_ptr<Direct> NewCompatible() { return MakeDirect("COMPATIBLE", api::AdapterType::Compatible); }

std::shared_ptr<Direct> NewDirectWithOption(DirectOption option) {
  BaseOption opt = BaseOptionOf(option, std::move(option.Name), "", api::AdapterType::Direct, true);
  return std::make_shared<Direct>(std::move(opt), loopback::NewDetector());
}

netio::Task<Result<api::ConnPtr>> Direct::DialContext(Context ctx, api::MetadataPtr metadata) {
  if (loop_back_) {
    if (auto r = loop_back_->CheckConn(*metadata); !r) co_return Fail(std::move(r.error()));
  }
  auto opts = DialOptions();
  // Loaded at each dial, so a changed direct resolver applies to the next connection without a new
  // adapter.
  opts.push_back(dialer::WithResolver(resolver::DirectResolverHook.Load()));
  auto c = co_await dialer::DialContext(std::move(ctx), "tcp", metadata->RemoteAddress(), std::move(opts));
  if (!c) co_return Fail(std::move(c.error()));
  auto out = NewConn(std::move(*c), *this);
  // Comes after the dial because the local address to remember exists only then.
  if (loop_back_) out = loop_back_->NewConn(std::move(out));
  co_return out;
}

netio::Task<Result<api::PacketConnPtr>> Direct::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (loop_back_) {
    if (auto r = co_await loop_back_->CheckPacketConn(*metadata); !r) co_return Fail(std::move(r.error()));
  }
  // Writes DstIP into the shared metadata, which AddrPort() below reads. The context is copied
  // here since it is still needed for the socket.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto d = dialer::NewDialer(DialOptions());
  auto pc = co_await d.ListenPacket(std::move(ctx), "udp", "", metadata->AddrPort());
  if (!pc) co_return Fail(std::move(pc.error()));
  auto out = NewPacketConn(std::move(*pc), *this);
  if (loop_back_) out = loop_back_->NewPacketConn(std::move(out));
  co_return out;
}

netio::Task<Result<void>> Direct::ResolveUDP(Context ctx, api::MetadataPtr metadata) {
  auto direct = resolver::DirectResolverHook.Load();
  // An IP already present is kept only if both hooks hold the same resolver. With a separate
  // direct resolver the host is looked up again and the IP replaced. Without a host, DstIP stays
  // as it is, even empty.
  if (metadata->Host.empty() || (metadata->DstIP && direct == resolver::MainResolverHook.Load())) {
    co_return Result<void>{};
  }
  auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata->Host, prefer_, direct);
  if (!ip) co_return Failf("can't resolve ip: {}", ip.error());
  metadata->DstIP = *ip;
  co_return Result<void>{};
}

}  // namespace zelk::outbound
