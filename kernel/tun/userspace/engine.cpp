#include "kernel/tun/userspace/engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/tun/packet.h"

namespace zelk::tun::userspace {

namespace asio = boost::asio;

namespace {

// Packets taken from the device per wake-up and handed to the stack as one batch (one ACK per
// connection for all of them).
constexpr size_t kBatch = 64;
// What one batch is read into: packets lie one after the other, so a burst of ACKs takes a
// few KiB; a read is tried while the rest has room for the largest packet.
constexpr size_t kBatchBytes = 1 << 20;
// Each connection's send and receive queues may grow to this: the round trip through the
// device and the threads on both sides holds more than 512 KiB in flight at full rate.
constexpr size_t kWindow = 4 << 20;
static_assert(1 + netstack::OutPacket::kPieces <= Device::kMaxPieces, "a packet's pieces go in one device write");

// Replies to one UDP client through the stack, from the address each answer came from.
class UdpWriter final : public PacketWriter {
 public:
  UdpWriter(std::weak_ptr<netstack::Stack> stack, netio::Addr client)
      : stack_(std::move(stack)), client_(std::move(client)) {}
  Result<void> WritePacket(std::span<const std::byte> payload, const netio::Addr& from) override {
    auto s = stack_.lock();
    if (!s) return Fail(Error("device closed", ErrorKind::kClosed));
    return s->SendUDP(payload, from, client_);
  }

 private:
  std::weak_ptr<netstack::Stack> stack_;
  netio::Addr client_;
};

// The transport protocol of an IP packet by its fixed header, or 0.
uint8_t TransportOf(std::span<const std::byte> b) {
  if (b.empty()) return 0;
  const auto version = std::to_integer<uint8_t>(b[0]) >> 4;
  if (version == 4 && b.size() >= 20) return std::to_integer<uint8_t>(b[9]);
  if (version == 6 && b.size() >= 40) return std::to_integer<uint8_t>(b[6]);
  return 0;
}

netio::Task<void> AcceptLoop(std::shared_ptr<netstack::Listener> listener, HandlerPtr handler,
                             asio::any_io_executor executor) {
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    auto local = (*conn)->LocalAddr();
    auto remote = (*conn)->RemoteAddr();
    asio::co_spawn(NewStrandOf(executor), handler->NewConnection(std::move(*conn), std::move(remote), std::move(local)),
                   asio::detached);
  }
}

}  // namespace

Engine::Engine(StackOptions o, bool readDevice) : o_(std::move(o)), read_device_(readDevice) {
  mtu_ = o_.device->Options().MTU ? o_.device->Options().MTU : 9000;
}

Engine::~Engine() { Close(); }

Result<void> Engine::Start() {
  // On a device with the virtio-net header the stack takes and gives TCP super-packets and
  // leaves checksums to the kernel: a 64 KiB segment costs one read or write, not seven.
  const bool offload = read_device_ && o_.device->GSO();
  if (offload) {
    if (auto r = o_.device->SetOffload(kOffloadChecksum | kOffloadTCPSegments); !r) return r;
  }
  netstack::Options so;
  so.mtu = mtu_;
  so.anyAddress = true;
  so.segmentOffload = offload;
  so.sendBuffer = so.receiveBuffer = kWindow;
  // What the stack sends goes into the device from a thread of its own: the device's write runs
  // the client's TCP receive, and the thread that relays a connection goes back to its origin
  // meanwhile. The hand-over costs a wake-up only when the writer has run dry.
  writer_ = std::make_shared<DeviceWriter>(
      [device = o_.device, offload](std::vector<netstack::OutPacket>& packets) {
        // With offloads each packet begins with the header the stack wrote for it, and a
        // segment's payload comes from its connection's send queue in the same write.
        for (auto& p : packets) {
          if (!offload) {
            (void)device->Write(p.head.Bytes());
            continue;
          }
          std::array<std::span<const std::byte>, 1 + netstack::OutPacket::kPieces> pieces{p.head.Bytes()};
          std::copy(p.payload.begin(), p.payload.end(), pieces.begin() + 1);
          (void)device->WriteFramed(pieces);
        }
      },
      so.outQueue);
  // The sink keeps the writer: a connection may still hold the stack after the engine has gone.
  so.sink = [writer = writer_](std::vector<netstack::OutPacket>& packets) { writer->Take(packets); };
  std::weak_ptr<Engine> weak = weak_from_this();
  so.datagrams = [weak](buf::Buffer payload, netio::Addr from, netio::Addr to) {
    if (auto e = weak.lock()) e->OnDatagram(std::move(payload), std::move(from), std::move(to));
  };
  stack_ = netstack::Stack::New(std::move(so));
  if (read_device_) {
    auto listener = stack_->ListenAnyTCP();
    if (!listener) return Fail(listener.error());
    asio::co_spawn(o_.executor, AcceptLoop(std::move(*listener), o_.handler, o_.executor), asio::detached);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_ < 0) return Fail(Errorf("eventfd: {}", std::strerror(errno)));
    reader_ = std::thread([this] {
      RunOnProcessCpus();
      ReadLoop();
    });
  }
  return {};
}

void Engine::Close() {
  std::lock_guard l(close_mu_);
  if (stop_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (stack_) stack_->Close();  // ends the accept loop
  if (writer_) writer_->Stop();
  if (stop_ >= 0) {
    ::close(stop_);
    stop_ = -1;
  }
}

void Engine::Input(std::span<std::byte> packet) {
  packets_.fetch_add(1, std::memory_order_relaxed);
  if (TransportOf(packet) != kProtoUDP) return Dropped();
  stack_->Write(packet);
}

StackCounters Engine::Counters() const {
  const uint64_t inStack = stack_ ? stack_->Stats().dropped : 0;
  const uint64_t unwritten = writer_ ? writer_->Dropped() : 0;
  return {packets_.load(), dropped_.load() + inStack + unwritten, wakeups_.load()};
}

void Engine::OnDatagram(buf::Buffer payload, netio::Addr from, netio::Addr to) {
  Datagram d;
  d.buffer = std::move(payload);
  d.writer = std::make_shared<UdpWriter>(stack_, from);
  d.source = std::move(from);
  d.destination = std::move(to);
  o_.handler->NewPacket(std::move(d));
}

void Engine::ReadLoop() {
  const size_t largest = o_.device->MaxPacket();
  std::vector<std::byte> slab(kBatchBytes + largest);
  std::vector<netstack::Incoming> batch;
  batch.reserve(kBatch);
  pollfd fds[2] = {{stop_, POLLIN, 0}, {o_.device->Fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (!(fds[1].revents & POLLIN)) continue;
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    batch.clear();
    bool gone = false;
    for (size_t used = 0; batch.size() < kBatch && used < kBatchBytes;) {
      VnetHeader h;
      auto into = std::span(slab).subspan(used, largest);
      auto r = o_.device->Read(into, &h);
      if (!r) {
        log::Errorln("[TUN] read failed: {}", r.error().Message());
        gone = true;
        break;
      }
      if (*r == 0) break;
      packets_.fetch_add(1, std::memory_order_relaxed);
      auto bytes = into.first(*r);
      const uint8_t proto = TransportOf(bytes);
      // Only TCP comes as super-packets (the offloads asked for).
      if (h.gsoType != 0 && proto != kProtoTCP) {
        Dropped();
        continue;
      }
      if (proto == kProtoTCP || proto == kProtoUDP) {
        batch.push_back({bytes, h.Partial()});
        used += (*r + 7) & ~size_t{7};
      } else if (!h.Partial() || CompleteChecksum(bytes, h.csumStart, h.csumOffset)) {
        Echo(bytes);
      } else {
        Dropped();
      }
    }
    if (!batch.empty()) stack_->WriteBatch(std::span<const netstack::Incoming>(batch));
    if (gone) break;
  }
}

void Engine::Echo(std::span<std::byte> bytes) {
  Packet p;
  if (Parse(bytes, p) != Drop::None || !IsEchoRequest(p) || !o_.handler->AnswerPing(p.src.Addr(), p.dst.Addr()))
    return Dropped();
  EchoReply(p);
  (void)o_.device->Write(p.bytes);
}

}  // namespace zelk::tun::userspace
