#include "kernel/transport/hysteria2/obfs_conn.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "kernel/transport/hysteria2/salamander.h"
#include "kernel/transport/hysteria2/wrapped_packet_conn.h"

namespace zelk::hysteria2 {
namespace {

class ObfsPacketConn final : public WrappedPacketConn {
 public:
  ObfsPacketConn(netio::PacketConnPtr inner, ObfsOptions o)
      : WrappedPacketConn(std::move(inner)),
        gecko_(o.kind == ObfsOptions::Kind::kGecko),
        sizes_(o.gecko),
        salamander_(o.password) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    const size_t want = std::max(p.size(), kGeckoMaxPacketSize) + Salamander::kSaltSize + 64;
    if (rbuf_.size() < want) rbuf_.resize(want);
    for (;;) {
      auto r = co_await inner_->ReadFrom(std::as_writable_bytes(std::span(rbuf_)));
      if (!r) co_return Fail(r.error());
      auto in = std::span<const uint8_t>(rbuf_.data(), r->n);
      auto plain = std::span<uint8_t>(rbuf_.data(), r->n);  // deobfuscated in place, shifted
      auto n = salamander_.Deobfuscate(in, plain);
      if (!n) continue;
      plain = plain.first(*n);
      if (!gecko_ || GeckoPassesThrough(plain)) {
        const size_t k = std::min(p.size(), plain.size());
        std::memcpy(p.data(), plain.data(), k);
        co_return ReadResult{k, r->from};
      }
      auto frame = ParseGeckoFrame(plain);
      if (!frame) continue;
      auto whole = reassembler_.Feed(r->from.String(), *frame);
      // Nothing is returned until the last frame of a message arrives. A packet too large for p is
      // dropped here, not truncated as on the path above.
      if (!whole || whole->size() > p.size()) continue;
      std::memcpy(p.data(), whole->data(), whole->size());
      co_return ReadResult{whole->size(), r->from};
    }
  }

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    auto in = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    if (gecko_ && !GeckoPassesThrough(in)) {
      // The one-byte ID wraps from 255 to 0. Relaxed order is enough: concurrent writers need
      // different values, not an ordering of other memory.
      auto frames = GeckoSplit(in, message_id_.fetch_add(1, std::memory_order_relaxed), sizes_);
      for (const auto& f : frames) {
        if (auto w = co_await Send(f, to); !w) co_return Fail(w.error());
      }
      // The caller's length, not the wire's, which also counts salts and frame headers.
      co_return p.size();
    }
    if (auto w = co_await Send(in, to); !w) co_return Fail(w.error());
    co_return p.size();
  }

 private:
  // Several writers may be suspended at once (a listener's connections share it): each
  // datagram has its own buffer.
  netio::Task<Result<size_t>> Send(std::span<const uint8_t> in, netio::Addr to) {
    // Lives in the coroutine frame, so it stays valid while the inner write is suspended. With the
    // 8-byte salt, a 40-byte packet leaves as 48 bytes.
    std::vector<uint8_t> out(in.size() + Salamander::kSaltSize);
    salamander_.Obfuscate(in, out);
    co_return co_await inner_->WriteTo(std::as_bytes(std::span(out)), to);
  }

  const bool gecko_;
  const GeckoSizes sizes_;
  const Salamander salamander_;
  std::vector<uint8_t> rbuf_;
  GeckoReassembler reassembler_;
  std::atomic<uint8_t> message_id_{0};
};

}  // namespace

netio::PacketConnPtr NewObfsPacketConn(netio::PacketConnPtr inner, ObfsOptions options) {
  return std::make_shared<ObfsPacketConn>(std::move(inner), std::move(options));
}

}  // namespace zelk::hysteria2
