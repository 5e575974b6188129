#include "kernel/tun/userspace/engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/log/log.h"
#include "kernel/tun/packet.h"

namespace zelk::tun::userspace {

namespace asio = boost::asio;

namespace {

// Packets taken from the device per wake-up and handed to the stack as one batch (one ACK per
// connection for all of them); as many go back to the device per wake-up of the writer.
constexpr size_t kBatch = 64;

// Replies to one UDP client through the stack, from the address each answer came from.
class UdpWriter final : public PacketWriter {
 public:
  UdpWriter(std::weak_ptr<netstack::Stack> stack, netio::Addr client) : stack_(std::move(stack)), client_(std::move(client)) {}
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

Engine::Engine(StackOptions o, bool readDevice) : o_(std::move(o)), readDevice_(readDevice) {
  mtu_ = o_.device->Options().MTU ? o_.device->Options().MTU : 9000;
}

Engine::~Engine() { Close(); }

Result<void> Engine::Start() {
  if (readDevice_) {
    // The stack checks every checksum and takes segments of one MTU: no offloads.
    if (o_.device->GSO()) {
      if (auto r = o_.device->SetOffload(0); !r) return r;
    }
  }
  netstack::Options so;
  so.mtu = mtu_;
  so.anyAddress = true;
  std::weak_ptr<Engine> weak = weak_from_this();
  so.datagrams = [weak](buf::Buffer payload, netio::Addr from, netio::Addr to) {
    if (auto e = weak.lock()) e->OnDatagram(std::move(payload), std::move(from), std::move(to));
  };
  stack_ = netstack::Stack::New(std::move(so));
  if (readDevice_) {
    auto listener = stack_->ListenAnyTCP();
    if (!listener) return Fail(listener.error());
    asio::co_spawn(o_.executor, AcceptLoop(std::move(*listener), o_.handler, o_.executor), asio::detached);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_ < 0) return Fail(Errorf("eventfd: {}", std::strerror(errno)));
    reader_ = std::thread([this] { ReadLoop(); });
  }
  writer_ = std::thread([this] { WriteLoop(); });
  return {};
}

void Engine::Close() {
  std::lock_guard l(closeMu_);
  if (stop_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (stack_) stack_->Close();  // ends the writer's wait and the accept loop
  if (writer_.joinable()) writer_.join();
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
  return {packets_.load(), dropped_.load() + inStack, wakeups_.load()};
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
  // Offloads are off on a device that had them, so no read is longer than the MTU.
  const size_t size = o_.device->GSO() ? mtu_ : o_.device->MaxPacket();
  std::vector<std::vector<std::byte>> buffers(kBatch, std::vector<std::byte>(size));
  std::vector<std::span<std::byte>> batch;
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
    for (size_t i = 0; i < kBatch; ++i) {
      VnetHeader h;
      auto r = o_.device->Read(buffers[i], &h);
      if (!r) {
        log::Errorln("[TUN] read failed: {}", r.error().Message());
        gone = true;
        break;
      }
      if (*r == 0) break;
      packets_.fetch_add(1, std::memory_order_relaxed);
      auto bytes = std::span(buffers[i]).first(*r);
      if (h.gsoType != 0 || (h.Partial() && !CompleteChecksum(bytes, h.csumStart, h.csumOffset))) {
        Dropped();
        continue;
      }
      const uint8_t proto = TransportOf(bytes);
      if (proto == kProtoTCP || proto == kProtoUDP) {
        batch.push_back(bytes);
      } else {
        Echo(bytes);
      }
    }
    if (!batch.empty()) stack_->WriteBatch(batch);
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

void Engine::WriteLoop() {
  asio::io_context io;
  asio::co_spawn(
      io,
      [stack = stack_, device = o_.device]() -> netio::Task<void> {
        std::vector<buf::Buffer> out;
        out.reserve(kBatch);
        for (;;) {
          out.clear();
          auto n = co_await stack->ReadPackets(out, kBatch);
          if (!n) co_return;
          for (auto& b : out) (void)device->Write(b.Bytes());
        }
      },
      asio::detached);
  io.run();
}

}  // namespace zelk::tun::userspace
