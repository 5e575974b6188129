/*
 * Runs the shared connection path of the stream protocols. OpenStream dials the first connection,
 * sends it through the layers and the protocol's header step, and closes it if either fails;
 * DialContext and ListenPacketContext then wrap the resulting stream. InitLayers must have
 * succeeded before a dial, because the dial path uses the layers without a null check.
 */
#include "kernel/adapter/outbound/v2stream/adapter.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/net/context.h"

namespace zelk::outbound::v2stream {

StreamAdapter::StreamAdapter(BaseOption base, std::string dialerProxy)
    : Base(std::move(base)), dialer_proxy_(std::move(dialerProxy)) {}

Result<void> StreamAdapter::InitLayers(const StreamOption& option, Profile profile) {
  // The dialer comes first because the layers keep it. A failed build leaves the layers unset,
  // which Close tolerates.
  dialer_ = option.NewDialer(DialOptions());
  auto l = Layers::New(option, std::move(profile), dialer_);
  if (!l) return Fail(std::move(l.error()));
  layers_ = std::move(*l);
  return {};
}

api::ProxyInfo StreamAdapter::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = dialer_proxy_;
  return info;
}

Result<void> StreamAdapter::Close() { return layers_ ? layers_->Close() : Result<void>{}; }

bool StreamAdapter::BindContext(const netio::ConnPtr&) const { return true; }

netio::Task<Result<netio::ConnPtr>> StreamAdapter::dialContext(Context ctx) {
  co_return co_await layers_->DialContext(std::move(ctx));
}

netio::Task<Result<netio::ConnPtr>> StreamAdapter::StreamConnContext(Context ctx, netio::ConnPtr conn,
                                                                     api::MetadataPtr metadata) {
  auto layered = co_await layers_->StreamConnContext(ctx, std::move(conn));
  if (!layered) co_return Fail(std::move(layered.error()));
  // With a context that cannot end, or a protocol that opts out, there is nothing to watch and the
  // header step runs directly.
  if (!ctx.CanEnd() || !BindContext(*layered)) {
    co_return co_await streamConnContext(std::move(ctx), std::move(*layered), std::move(metadata));
  }
  // From here until done runs, the end of the context interrupts the header step. The connection
  // is copied and not moved into that step, since the guard works on the same one.
  auto done = net::SetupContextForConn(ctx, *layered);
  auto out = co_await streamConnContext(ctx, *layered, std::move(metadata));
  // Must be awaited before returning: it takes the result by pointer, so a read broken off by a
  // timeout can be reported as the context's own error.
  co_await done(&out);
  co_return out;
}

netio::Task<Result<netio::ConnPtr>> StreamAdapter::OpenStream(Context ctx, api::MetadataPtr metadata) {
  auto raw = co_await dialContext(ctx);
  if (!raw) co_return Fail(layers_->ConnectError(raw.error()));
  // The raw connection is passed as a copy so that this frame can still close it on failure.
  auto stream = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
  if (!stream) {
    (void)(*raw)->Close();
    co_return Fail(layers_->ConnectError(stream.error()));
  }
  co_return std::move(*stream);
}

netio::Task<Result<api::ConnPtr>> StreamAdapter::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto stream = co_await OpenStream(std::move(ctx), std::move(metadata));
  if (!stream) co_return Fail(std::move(stream.error()));
  co_return NewConn(std::move(*stream), *this);
}

netio::Task<Result<api::PacketConnPtr>> StreamAdapter::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // Resolution comes before the dial, so an unresolvable target costs no connection and its error
  // carries no server address.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto stream = co_await OpenStream(std::move(ctx), metadata);
  if (!stream) co_return Fail(std::move(stream.error()));
  auto pc = NewPacket(std::move(*stream), std::move(metadata));
  if (!pc) co_return Fail(std::move(pc.error()));
  co_return NewPacketConn(std::move(*pc), *this);
}

}  // namespace zelk::outbound::v2stream
