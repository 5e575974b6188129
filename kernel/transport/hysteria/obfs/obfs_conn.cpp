/*
 * Puts a transform layer over a packet connection: an outgoing datagram gets an optional header
 * and optional XPlus masking, and an incoming one has them taken off again. Both factory functions
 * build the same class and differ in the header flag. ReadFrom and WriteTo mirror each other
 * around one layout: the header if enabled, then salt and masked bytes, or the plain payload
 * without a key. Reads share one buffer, while overlapping writes share only the sequence counter.
 */
#include "kernel/transport/hysteria/obfs/obfs_conn.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kernel/common/log/log.h"
#include "kernel/transport/hysteria2/wrapped_packet_conn.h"

namespace zelk::hysteria {
namespace {

constexpr size_t kMaxDatagram = 65535;

class ObfsPacketConn final : public hysteria2::WrappedPacketConn {
 public:
  ObfsPacketConn(netio::PacketConnPtr inner, std::optional<XPlus> obfs, bool wechat)
      : WrappedPacketConn(std::move(inner)), obfs_(std::move(obfs)), wechat_(wechat), rbuf_(kMaxDatagram) {
    if (wechat_) {
      sn_ = randombytes_uniform(65536);
      log::Infoln("new wechat");
    }
  }

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    const size_t head = wechat_ ? kWeChatHeaderSize : 0;
    for (;;) {
      auto r = co_await inner_->ReadFrom(std::as_writable_bytes(std::span(rbuf_)));
      if (!r) co_return Fail(r.error());
      // With the header on, a datagram of exactly 13 bytes still counts as too short; without it
      // head is 0, so just empty datagrams are skipped.
      if (r->n <= head) {
        if (wechat_) co_return ReadResult{0, r->from};  // too short to hold a header: an empty read
        continue;
      }
      auto in = std::span<const uint8_t>(rbuf_).subspan(head, r->n - head);
      auto out = std::span<uint8_t>(reinterpret_cast<uint8_t*>(p.data()), p.size());
      size_t n = 0;
      if (obfs_) {
        n = obfs_->Deobfuscate(in, out);
      } else if (out.size() >= in.size()) {
        std::memcpy(out.data(), in.data(), in.size());
        n = in.size();
      }
      // Zero means that the datagram was too short to hold a salt and data, or that p is too small
      // for it; it is dropped and the loop waits for the next.
      if (n > 0) co_return ReadResult{n, r->from};
    }
  }

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    // Each datagram has its own buffer: writers of a listener's connections may overlap.
    const size_t head = wechat_ ? kWeChatHeaderSize : 0;
    auto in = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    std::vector<uint8_t> out(head + in.size() + (obfs_ ? XPlus::kSaltSize : 0));
    if (wechat_) {
      // Relaxed order is enough: fetch_add gives overlapping writers distinct numbers, and no
      // other data depends on the counter.
      const uint32_t sn = sn_.fetch_add(1, std::memory_order_relaxed);
      const uint8_t h[kWeChatHeaderSize] = {
          0xA1, 0x08, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn), 0x00, 0x10, 0x11, 0x18, 0x30,
          0x22, 0x30};
      std::memcpy(out.data(), h, head);
    }
    if (obfs_) {
      obfs_->Obfuscate(in, std::span(out).subspan(head));
    } else if (!in.empty()) {
      std::memcpy(out.data() + head, in.data(), in.size());
    }
    auto w = co_await inner_->WriteTo(std::as_bytes(std::span(out)), to);
    if (!w) co_return Fail(w.error());
    // The caller gets its own payload size back: 100 bytes with header and salt go out as 129, and
    // 100 is returned.
    co_return p.size();
  }

 private:
  const std::optional<XPlus> obfs_;
  const bool wechat_;
  std::atomic<uint32_t> sn_{0};
  std::vector<uint8_t> rbuf_;
};

}  // namespace

netio::PacketConnPtr NewObfsPacketConn(netio::PacketConnPtr inner, XPlus obfs) {
  return std::make_shared<ObfsPacketConn>(std::move(inner), std::move(obfs), false);
}

netio::PacketConnPtr NewWeChatPacketConn(netio::PacketConnPtr inner, std::optional<XPlus> obfs) {
  return std::make_shared<ObfsPacketConn>(std::move(inner), std::move(obfs), true);
}

}  // namespace zelk::hysteria
