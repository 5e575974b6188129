/*
 * Answers a client's DNS traffic inside the process. A stream dial returns one end of a pipe and
 * leaves the other to a relay task. A packet connection starts one Answer task per query, which
 * runs the relay under the flow's context and puts the result into the shared AnswerQueue, where
 * ReadFrom or WaitReadFrom picks it up. Answers therefore come in the order they finish, not in
 * the order of the queries. Closing the connection closes the queue, which ends pending relays,
 * waiting readers and waiting writers together.
 */
#include "kernel/adapter/outbound/dns.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/dns/relay/relay.h"

namespace zelk::outbound {
namespace {

using namespace std::chrono_literals;

// Limits the relay work for one query. The wait for room in the queue afterwards isn't part of it.
constexpr Duration kAnswerTimeout = 5s;

netio::IPAddr HijackIP() { return boost::asio::ip::make_address_v4("127.0.0.2"); }

struct dnsPacket {
  buf::Buffer data;  // pooled; dropping it gives it back
  netio::Addr addr;
};

// The answers of one UDP flow: a one-slot queue that answer tasks put into and readers take
// from. Closing cancels the context every pending answer runs under and wakes every waiting
// reader and writer. Answer tasks hold this, not the connection, so a connection dropped
// without Close still closes it and no task waits for room forever.
class AnswerQueue {
 public:
  AnswerQueue() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  // Needs no lock: the context is set in the constructor and not assigned again.
  const Context& Ctx() const { return ctx_; }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // An answer still in the slot is thrown away, so a later Take reports the closed error.
  // `closed_` is set before the wakes because woken tasks go round their loops and have to find
  // it. Further calls do nothing.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancel_();
    slot_.reset();
    readers_.WakeAll();
    writers_.WakeAll();
  }

  // Waits for room unless the queue closes first (the answer is then dropped).
  netio::Task<void> Put(dnsPacket pkt) {
    // A wake only means the slot may be free. All waiting writers are woken at once; the first to
    // get the lock fills the slot and the others wait again.
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        if (!slot_) {
          slot_ = std::move(pkt);
          readers_.WakeAll();
          co_return;
        }
        // Added under the same lock as the check. Otherwise a Take could empty the slot in
        // between, wake nobody, and leave this writer waiting beside a free slot.
        writers_.Add(w, 0);
      }
      if (co_await w->Wait() == notify::kCanceled) {
        // The wait was cancelled, not woken, so the waker is taken off the list before the task
        // ends.
        std::lock_guard lock(mu_);
        writers_.Remove(w.get());
        co_return;
      }
    }
  }

  // Each answer goes to exactly one reader. A cancelled wait gives the same error as a closed
  // queue, so callers have one case to handle.
  netio::Task<Result<dnsPacket>> Take() {
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (slot_) {
          dnsPacket pkt = std::move(*slot_);
          slot_.reset();
          writers_.WakeAll();
          co_return pkt;
        }
        if (closed_) co_return Fail(ErrNetClosing());
        readers_.Add(w, 0);
      }
      if (co_await w->Wait() == notify::kCanceled) {
        std::lock_guard lock(mu_);
        readers_.Remove(w.get());
        co_return Fail(ErrNetClosing());
      }
    }
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<dnsPacket> slot_;
  notify::WaitList readers_;
  notify::WaitList writers_;
};

// Takes its arguments by value since it runs on after the WriteTo that started it has returned.
netio::Task<void> Answer(std::shared_ptr<AnswerQueue> queue, buf::Buffer b, netio::Addr to) {
  std::span<const std::byte> query = b.Bytes();
  b.Reset();  // the answer is written over the query, which is parsed first
  auto [ctx, cancel] = WithTimeout(queue->Ctx(), kAnswerTimeout);
  auto answer = co_await dns::relay::relayDnsPacket(ctx, query, b.FreeBytes(), kMaxDnsPacket);
  // Ends the time limit before Put, which may wait long for a reader.
  cancel();
  if (!answer) co_return;  // not a DNS message, or not packable: no answer
  // An empty spill means the answer already lies in the buffer's free space and only has to be
  // counted in. Otherwise its bytes belong to `answer`, which ends with this task, so they are
  // copied.
  if (answer->spill.empty()) {
    (void)b.Extend(answer->bytes.size());
  } else {
    b = buf::Buffer::Copy(answer->bytes);
  }
  co_await queue->Put(dnsPacket{std::move(b), std::move(to)});
}

class dnsPacketConn final : public packet::EnhancePacketConn {
 public:
  ~dnsPacketConn() override { response_->Close(); }

  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    if (response_->Closed()) co_return Fail(ErrNetClosing());
    // Reports the full length, as a UDP send would, so the client carries on: 2048 bytes are
    // relayed, 2049 are not.
    if (p.size() > kMaxDnsPacket) co_return p.size();  // dropped: no answer ever comes
    // Full size even for a short query, because the answer is built in the same buffer.
    auto b = buf::Buffer::New(kMaxDnsPacket);
    b.Write(p);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Answer(response_, std::move(b), to),
                          boost::asio::detached);
    co_return p.size();
  }

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    auto pkt = co_await response_->Take();
    if (!pkt) co_return Fail(std::move(pkt.error()));
    // As with a UDP socket, a small buffer gets the start and the rest is lost: a 300-byte answer
    // read into 100 bytes gives 100.
    size_t n = std::min(p.size(), pkt->data.Len());
    std::memcpy(p.data(), pkt->data.Bytes().data(), n);
    // The address the query was sent to, so the reply seems to come from the server the client
    // asked.
    co_return ReadResult{n, std::move(pkt->addr)};
  }
  netio::Task<Result<Datagram>> WaitReadFrom() override {
    auto pkt = co_await response_->Take();
    if (!pkt) co_return Fail(std::move(pkt.error()));
    co_return Datagram{std::move(pkt->data), std::move(pkt->addr)};
  }

  Result<void> Close() override {
    response_->Close();
    return {};
  }
  netio::Addr LocalAddr() const override {
    return netio::Addr::FromIP("udp", boost::asio::ip::make_address_v4("127.0.0.1"), 53);
  }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  std::shared_ptr<AnswerQueue> response_ = std::make_shared<AnswerQueue>();
};

}  // namespace

std::shared_ptr<Dns> NewDnsWithOption(DnsOption option) {
  return std::make_shared<Dns>(BaseOptionOf(option, std::move(option.Name), "", api::AdapterType::Dns, true));
}

netio::Task<Result<api::ConnPtr>> Dns::DialContext(Context, api::MetadataPtr) {
  auto [client, server] = deadline::Pipe();
  // The task holds its pipe end by value and runs under the background context, so the stream
  // outlives the dial and its context.
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      [server]() -> netio::Task<void> {
        (void)co_await dns::relay::RelayDnsConn(Context::Background(), server, Duration::zero());
      },
      boost::asio::detached);
  co_return NewConn(client, *this);
}

netio::Task<Result<api::PacketConnPtr>> Dns::ListenPacketContext(Context, api::MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(), metadata->SourceAddress());
  if (!metadata->DstIP) metadata->DstIP = HijackIP();
  co_return NewPacketConn(std::make_shared<dnsPacketConn>(), *this);
}

netio::Task<Result<void>> Dns::ResolveUDP(Context, api::MetadataPtr metadata) {
  if (!metadata->DstIP) metadata->DstIP = HijackIP();
  co_return Result<void>{};
}

}  // namespace zelk::outbound
