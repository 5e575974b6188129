// The tunnel stack's packet input over arbitrary packets: a stack with a TCP listener and a
// UDP endpoint takes a series of packets, each optionally given valid checksums and made to
// answer the stack's last TCP segment (its sequence and acknowledgement numbers), so that
// handshakes, data, FINs and resets reach the TCP machine. Checked: nothing crashes, and every
// packet the stack sends parses with full checks and comes from its own address.
//
// With bit 2 of the first chunk's flags the stack takes every address, as a TUN device's does:
// connections to any port reach its catch-all listener and datagrams to any port its handler,
// which answers each from the address it was sent to.
//
// With bit 5 of the first chunk's flags the stack is segment-offloaded, as on a TUN device with
// the virtio-net header: packets come in with their checksum marked partial by bit 4 (and are
// then not checked), and each packet the stack sends must carry a header that tells the truth
// (a partial checksum that completes to a valid one, super-packets only of TCP, cut at the MSS).
//
// Input: chunks of [flags:1][length:2, big-endian][packet]; flags bit 0: fix the checksums,
// bit 1: answer the last segment, bit 2 (first chunk): any address, bit 3: hold the packet back
// to go in with the next one as one batch, bit 4: a partial checksum, bit 5 (first chunk):
// segmentation offload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/tun/device.h"
#include "kernel/tun/netstack/stack.h"
#include "kernel/tun/packet.h"

namespace netstack = zelk::tun::netstack;
namespace tun = zelk::tun;

namespace {

void Put16(std::vector<std::byte>& b, size_t at, uint16_t v) {
  b[at] = std::byte(v >> 8);
  b[at + 1] = std::byte(v & 0xff);
}
uint32_t Get32(std::span<const std::byte> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | static_cast<uint32_t>(b[at + 3]);
}
void Put32(std::vector<std::byte>& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}

// The transport header's offset, or 0 when the bytes are not an IP packet of a known shape.
size_t L4Offset(const std::vector<std::byte>& b) {
  if (b.empty()) return 0;
  const int version = static_cast<int>(b[0]) >> 4;
  if (version == 4 && b.size() >= 20) {
    const size_t ihl = (static_cast<size_t>(b[0]) & 0x0f) * 4;
    return ihl >= 20 && ihl <= b.size() ? ihl : 0;
  }
  if (version == 6 && b.size() >= 40) return 40;
  return 0;
}

void FixChecksums(std::vector<std::byte>& b) {
  const size_t l4 = L4Offset(b);
  if (l4 == 0) return;
  const bool v6 = l4 == 40 && (static_cast<int>(b[0]) >> 4) == 6;
  if (v6) {
    Put16(b, 4, static_cast<uint16_t>(b.size() - 40));
  } else {
    Put16(b, 2, static_cast<uint16_t>(b.size()));
    Put16(b, 6, 0x4000);
    Put16(b, 10, 0);
    Put16(b, 10, static_cast<uint16_t>(~tun::Fold(tun::Sum(std::span(b).first(l4)))));
  }
  tun::IP src, dst;
  src.v6 = dst.v6 = v6;
  std::memcpy(src.b.data(), b.data() + (v6 ? 8 : 12), v6 ? 16 : 4);
  std::memcpy(dst.b.data(), b.data() + (v6 ? 24 : 16), v6 ? 16 : 4);
  const auto proto = static_cast<uint8_t>(b[v6 ? 6 : 9]);
  const size_t len = b.size() - l4;
  size_t field;
  if (proto == tun::kProtoTCP && len >= 20) {
    field = l4 + 16;
  } else if (proto == tun::kProtoUDP && len >= 8) {
    Put16(b, l4 + 4, static_cast<uint16_t>(len));
    field = l4 + 6;
  } else {
    return;
  }
  Put16(b, field, 0);
  const uint16_t ck =
      static_cast<uint16_t>(~tun::Fold(tun::Sum(std::span(b).subspan(l4), tun::PseudoHeaderSum(src, dst, proto, len))));
  Put16(b, field, ck);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netstack::Options o;
  o.local = {{boost::asio::ip::make_address("10.9.0.1"), 24}, {boost::asio::ip::make_address("fd09::1"), 64}};
  o.mtu = 1280;
  const bool anyAddress = size > 0 && (data[0] & 4);
  const bool offload = size > 0 && (data[0] & 0x20);
  o.segmentOffload = offload;
  std::weak_ptr<netstack::Stack> self;
  if (anyAddress) {
    o.anyAddress = true;
    o.datagrams = [&self](zelk::buf::Buffer payload, zelk::netio::Addr from, zelk::netio::Addr to) {
      if (auto s = self.lock()) (void)s->SendUDP(payload.Bytes(), to, from);
    };
  }
  auto stack = netstack::Stack::New(o);
  self = stack;
  auto listener = stack->ListenTCP(80);
  auto udp = stack->ListenUDP(53);
  ZELK_FUZZ_CHECK(listener.has_value() && udp.has_value(), "endpoints open");
  auto any = anyAddress ? stack->ListenAnyTCP() : zelk::Result<std::shared_ptr<netstack::Listener>>();
  ZELK_FUZZ_CHECK(any.has_value(), "catch-all listener open");
  uint64_t taken = 0;
  uint32_t lastSeq = 0, lastAck = 0;
  std::vector<std::vector<std::byte>> held;
  std::vector<bool> partial;
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t flags = data[at];
    const size_t len = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    std::vector<std::byte> p(reinterpret_cast<const std::byte*>(data + at + 3),
                             reinterpret_cast<const std::byte*>(data + at + 3 + len));
    at += 3 + len;
    const size_t l4 = L4Offset(p);
    if ((flags & 2) && l4 != 0 && p.size() >= l4 + 20) {
      Put32(p, l4 + 4, lastAck);
      Put32(p, l4 + 8, lastSeq);
    }
    if (flags & 1) FixChecksums(p);
    // Held packets go in with the next one that is not, as one batch.
    held.push_back(std::move(p));
    partial.push_back(offload && (flags & 0x10));
    if (flags & 8) continue;
    if (offload) {
      std::vector<netstack::Incoming> batch;
      for (size_t i = 0; i < held.size(); ++i) batch.push_back({held[i], partial[i]});
      stack->WriteBatch(std::span<const netstack::Incoming>(batch));
    } else if (held.size() == 1) {
      stack->Write(held.front());
    } else {
      std::vector<std::span<std::byte>> batch(held.begin(), held.end());
      stack->WriteBatch(batch);
    }
    held.clear();
    partial.clear();
    const uint64_t sent = stack->Stats().packetsOut;
    if (sent == taken) continue;
    std::vector<zelk::buf::Buffer> out;
    zelk::testing::RunTask([&]() -> netstack::Task<void> {
      auto n = co_await stack->ReadPackets(out, 1024);
      ZELK_FUZZ_CHECK(n.has_value(), "queued packets read");
    });
    taken += out.size();
    for (auto& b : out) {
      tun::Packet q;
      auto bytes = b.Bytes();
      if (offload) {
        ZELK_FUZZ_CHECK(bytes.size() >= tun::kVnetHeaderSize, "sent packet has its header");
        tun::VnetHeader h;
        std::memcpy(&h, bytes.data(), tun::kVnetHeaderSize);
        bytes = bytes.subspan(tun::kVnetHeaderSize);
        if (h.Partial())
          ZELK_FUZZ_CHECK(tun::CompleteChecksum(bytes, h.csumStart, h.csumOffset), "checksum offsets fit");
        ZELK_FUZZ_CHECK(tun::Parse(bytes, q) == tun::Drop::None, "sent packet parses");
        if (h.gsoType != 0)
          ZELK_FUZZ_CHECK(
              q.proto == tun::kProtoTCP && h.Partial() && q.Payload().size() > h.gsoSize && h.hdrLen == q.payload,
              "a super-packet is TCP cut at the MSS");
      } else {
        ZELK_FUZZ_CHECK(tun::Parse(bytes, q) == tun::Drop::None, "sent packet parses");
      }
      const bool ours = q.src.Addr() == boost::asio::ip::make_address("10.9.0.1") ||
                        q.src.Addr() == boost::asio::ip::make_address("fd09::1");
      ZELK_FUZZ_CHECK(ours || anyAddress, "sent from the stack's own address");
      if (q.proto == tun::kProtoTCP) {
        auto tcp = bytes.subspan(q.l4);
        const uint32_t segLen = static_cast<uint32_t>(q.bytes.size() - q.payload) +
                                ((q.tcpFlags & tun::kTCPSyn) ? 1 : 0) + ((q.tcpFlags & tun::kTCPFin) ? 1 : 0);
        lastSeq = Get32(tcp, 4) + segLen;
        lastAck = Get32(tcp, 8);
      }
    }
  }
  stack->Close();
  return 0;
}
