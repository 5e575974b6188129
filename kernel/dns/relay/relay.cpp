#include "kernel/dns/relay/relay.h"

#include <chrono>
#include <cstring>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/pool/alloc.h"

namespace zelk::dns::relay {
namespace {

using namespace std::chrono_literals;

constexpr Duration kQueryTimeout = 5s;

// libstdc++ 12's atomic shared_ptr releases its lock with relaxed order, which leaves a load
// unordered against the next store; the kernel's own atomic value orders both.
atomic::TypedValue<ServicePtr>& Slot() {
  static atomic::TypedValue<ServicePtr> slot;
  return slot;
}

Error NoServiceError() { return Error("couldn't find ip"); }

size_t ReplySize(const message::Msg& query, size_t limit) {
  size_t size = message::kMinMsgSize;
  if (query.edns) size = std::max<size_t>(query.edns->udp_size, message::kMinMsgSize);
  return std::min(size, limit);
}

// Gives a pooled region back when the task ends, however it ends.
struct PooledRegion {
  pool::Region region;
  explicit PooledRegion(size_t n) : region(pool::Get(n)) {}
  ~PooledRegion() { (void)pool::Put(region); }
  PooledRegion(const PooledRegion&) = delete;
  PooledRegion& operator=(const PooledRegion&) = delete;
};

}  // namespace

void SetService(ServicePtr service) { Slot().Store(std::move(service)); }
ServicePtr CurrentService() { return Slot().Load(); }

netio::Task<Result<message::Msg>> ServeMsg(Context ctx, message::Msg msg) {
  auto service = CurrentService();
  if (!service) co_return Fail(NoServiceError());
  co_return co_await service->ServeMsg(std::move(ctx), std::move(msg));
}

netio::Task<Result<Answer>> relayDnsPacket(Context ctx, std::span<const std::byte> query, std::span<std::byte> answer,
                                           size_t limit) {
  auto q = message::Parse(query);
  if (!q) co_return Fail(q.error());
  auto served = co_await ServeMsg(ctx, *q);
  message::Msg reply;
  if (!served) {
    reply = message::ReplyTo(*q);
    reply.SetRcode(message::rcode::ServerFailure);
  } else {
    reply = std::move(*served);
    uint16_t rcode = reply.Rcode();
    message::SetReply(reply, *q);
    reply.SetRcode(rcode);
  }
  if (limit > 0) {
    if (auto t = message::Truncate(reply, ReplySize(*q, limit)); !t) co_return Fail(t.error());
  }
  auto wire = message::Pack(reply);
  if (!wire) co_return Fail(wire.error());
  Answer out;
  if (wire->size() <= answer.size()) {
    std::memcpy(answer.data(), wire->data(), wire->size());
    out.bytes = answer.first(wire->size());
  } else {
    out.spill = std::move(*wire);
    out.bytes = out.spill;
  }
  co_return out;
}

netio::Task<Result<void>> RelayDnsConn(Context ctx, netio::ConnPtr conn, Duration idle_timeout) {
  // The query is read to the front of the buffer and the answer packed two bytes in (it is
  // written only after the query was parsed), so its length fits in front of it and a fitting
  // answer goes out in one write.
  PooledRegion buffer(kMaxStreamQuery);
  std::span<std::byte> frame = buffer.region.span();
  Result<void> result;
  for (;;) {
    if (idle_timeout > Duration::zero()) (void)conn->SetReadDeadline(Clock::now() + idle_timeout);
    std::byte prefix[2];
    if (!co_await netio::ReadFull(*conn, prefix)) break;
    size_t len = (static_cast<size_t>(prefix[0]) << 8) | static_cast<size_t>(prefix[1]);
    if (len > kMaxStreamQuery) break;
    if (!co_await netio::ReadFull(*conn, frame.first(len))) break;
    auto [qctx, cancel] = WithTimeout(ctx, kQueryTimeout);
    auto answer = co_await relayDnsPacket(qctx, frame.first(len), frame.subspan(2), 0);
    cancel();
    if (!answer) {
      result = Fail(answer.error());
      break;
    }
    size_t n = answer->bytes.size();  // Pack keeps it within 65,535
    prefix[0] = static_cast<std::byte>(n >> 8);
    prefix[1] = static_cast<std::byte>(n);
    Result<size_t> w;
    if (answer->spill.empty()) {
      std::memcpy(frame.data(), prefix, 2);
      w = co_await conn->Write(frame.first(2 + n));
    } else {
      w = co_await conn->Write(prefix);
      if (w) w = co_await conn->Write(answer->bytes);
    }
    if (!w) {
      result = Fail(w.error());
      break;
    }
  }
  (void)conn->Close();
  co_return result;
}

}  // namespace zelk::dns::relay
