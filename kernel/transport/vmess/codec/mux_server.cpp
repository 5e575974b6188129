#include "kernel/transport/vmess/codec/mux_server.h"

#include <atomic>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/mux/client_stream.h"
#include "kernel/transport/uot/conn.h"
#include "kernel/transport/vmess/codec/xudp.h"

namespace zelk::vmess::codec {
namespace {

namespace asio = boost::asio;

// Larger metadata is no frame of this protocol.
constexpr size_t kMaxMeta = 512;
constexpr size_t kMaxData = 65535;

uint16_t U16(std::span<const std::byte> b) { return uint16_t(uint16_t(b[0]) << 8 | uint16_t(b[1])); }

Error MuxError(std::string_view what) { return Error("mux: " + std::string(what)); }

struct Session {
  netio::ConnPtr ours;  // our end of the session's pipe
  bool udp = false;
  bool remoteEnded = false;  // the client sent End: nothing more comes in
  netio::Addr first;         // a UDP session's destination when a frame names none
};

// The carrier's write side (frames from every session, one at a time) and its sessions, all on
// the carrier's strand.
struct Carrier {
  Carrier(netio::ConnPtr c, asio::any_io_executor s, MuxHandlers h)
      : conn(std::move(c)), strand(std::move(s)), handlers(std::move(h)) {}
  netio::ConnPtr conn;
  asio::any_io_executor strand;
  notify::AsyncMutex writeMu;
  std::atomic<bool> ended{false};  // the carrier is gone: nothing more is written to it
  std::map<uint16_t, Session> sessions;
  // Sessions may outlive ServeMux: their handlers (and what those capture) live here.
  const MuxHandlers handlers;
};
using CarrierPtr = std::shared_ptr<Carrier>;

std::vector<std::byte> Frame(uint16_t id, uint8_t status, std::span<const std::byte> data) {
  const bool hasData = status == kMuxStatusKeep;
  std::vector<std::byte> f(2 + 4 + (hasData ? 2 + data.size() : 0));
  f[1] = std::byte{4};
  f[2] = std::byte(id >> 8);
  f[3] = std::byte(id);
  f[4] = std::byte(status);
  f[5] = std::byte(hasData ? kMuxOptionData : 0);
  if (hasData) {
    f[6] = std::byte(data.size() >> 8);
    f[7] = std::byte(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 8);
  }
  return f;
}

netio::Task<Result<void>> WriteOnStrand(CarrierPtr c, std::vector<std::byte> frame) {
  if (c->ended.load()) co_return Fail(ErrNetClosing());
  if (!co_await c->writeMu.Lock()) co_return Fail(Error("canceled", ErrorKind::kCanceled));
  notify::AsyncMutex::Guard guard(&c->writeMu);
  auto w = co_await c->conn->Write(frame);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> WriteFrame(CarrierPtr c, std::vector<std::byte> frame) {
  auto strand = c->strand;
  co_return co_await asio::co_spawn(strand, WriteOnStrand(std::move(c), std::move(frame)), asio::use_awaitable);
}

// The next frame back to the client: stream bytes as they come, or one datagram (framed on
// the session's pipe as UDP over TCP does, with its source) in a Keep frame that names its
// source, as XUDP clients read it; other clients skip the address.
netio::Task<Result<std::vector<std::byte>>> NextDownFrame(uint16_t id, netio::Conn& ours, uot::FrameReader* datagrams,
                                                          std::vector<std::byte>& buf) {
  if (!datagrams) {
    auto r = co_await ours.Read(buf);
    if (!r) co_return Fail(r.error());
    co_return Frame(id, kMuxStatusKeep, std::span(buf).first(*r));
  }
  auto from = co_await datagrams->ReadAddr();
  if (!from) co_return Fail(from.error());
  auto payload = co_await datagrams->ReadPayload();
  if (!payload) co_return Fail(payload.error());
  co_return EncodeXUDPFrame(*from, false, {}, payload->IsNull() ? std::span<const std::byte>() : payload->Bytes(), id);
}

// Carries what the session's handler writes back, then the End frame.
netio::Task<void> Downlink(CarrierPtr c, uint16_t id, netio::ConnPtr ours, bool udp) {
  std::vector<std::byte> buf(udp ? 0 : 16 * 1024);
  std::optional<uot::FrameReader> datagrams;
  if (udp) datagrams.emplace(ours);
  for (;;) {
    auto frame = co_await NextDownFrame(id, *ours, datagrams ? &*datagrams : nullptr, buf);
    if (!frame) break;
    if (!co_await WriteFrame(c, std::move(*frame))) {
      (void)ours->Close();
      co_return;
    }
  }
  (void)co_await WriteFrame(c, Frame(id, kMuxStatusEnd, {}));
  (void)ours->Close();
  if (auto it = c->sessions.find(id); it != c->sessions.end() && it->second.ours == ours) c->sessions.erase(it);
}

netio::Task<void> RunStream(CarrierPtr c, netio::ConnPtr stream, netio::Addr to) {
  co_await c->handlers.stream(std::move(stream), std::move(to));
}

netio::Task<void> RunPackets(CarrierPtr c, packet::EnhancePacketConnPtr flow, netio::Addr to) {
  co_await c->handlers.packets(std::move(flow), std::move(to));
}

}  // namespace

netio::Task<Result<void>> ServeMux(netio::ConnPtr carrier, MuxHandlers handlers) {
  auto c = std::make_shared<Carrier>(carrier, co_await asio::this_coro::executor, std::move(handlers));
  auto& sessions = c->sessions;
  std::vector<std::byte> data(kMaxData + 2);
  Result<void> out;
  for (;;) {
    std::array<std::byte, 2> len;
    if (auto r = co_await netio::ReadFull(*carrier, len); !r) {
      if (!r.error().Is(ErrorKind::kEof)) out = Fail(r.error());
      break;
    }
    const size_t metaLen = U16(len);
    if (metaLen < 4 || metaLen > kMaxMeta) {
      out = Fail(MuxError("invalid frame metadata length"));
      break;
    }
    std::array<std::byte, kMaxMeta> metaBuf;
    auto meta = std::span(metaBuf).first(metaLen);
    if (auto r = co_await netio::ReadFull(*carrier, meta); !r) {
      out = Fail(r.error());
      break;
    }
    auto m = DecodeXUDPMeta(meta);
    if (!m) {
      out = Fail(m.error());
      break;
    }
    const uint16_t id = U16(meta);
    std::span<const std::byte> payload;
    if (m->has_data) {
      if (auto r = co_await netio::ReadFull(*carrier, len); !r) {
        out = Fail(r.error());
        break;
      }
      const size_t n = U16(len);
      if (auto r = co_await netio::ReadFull(*carrier, std::span(data).first(n)); !r) {
        out = Fail(r.error());
        break;
      }
      payload = std::span(data).first(n);
    }
    if (m->status == kMuxStatusNew) {
      if (!m->addr) {
        out = Fail(MuxError("invalid new session"));
        break;
      }
      // An id is reused only after the client ended its session.
      if (auto old = sessions.find(id); old != sessions.end()) {
        if (!old->second.remoteEnded) {
          out = Fail(MuxError("invalid new session"));
          break;
        }
        (void)old->second.ours->Close();
        sessions.erase(old);
      }
      const bool udp = m->addr->network == "udp";
      auto [ours, theirs] = deadline::Pipe();
      sessions[id] = Session{ours, udp, false, *m->addr};
      asio::co_spawn(c->strand, Downlink(c, id, ours, udp), asio::detached);
      auto strand = NewStrandOf(c->strand);
      if (udp) {
        // Each datagram goes where its frame says (XUDP), else to the session's destination.
        auto flow = uot::NewConn(theirs, uot::Request{false, *m->addr});
        asio::co_spawn(strand, RunPackets(c, std::move(flow), *m->addr), asio::detached);
      } else {
        asio::co_spawn(strand, RunStream(c, theirs, *m->addr), asio::detached);
      }
    }
    auto it = sessions.find(id);
    if (m->status == kMuxStatusEnd) {
      if (it != sessions.end() && !it->second.remoteEnded) {
        it->second.remoteEnded = true;
        (void)it->second.ours->CloseWrite();
      }
      continue;
    }
    if (it == sessions.end() || it->second.remoteEnded || (payload.empty() && !it->second.udp)) continue;
    // A session whose handler is gone drops its data; the carrier goes on.
    std::vector<std::byte> datagram;
    if (it->second.udp) {
      const netio::Addr& to = m->addr && m->status == kMuxStatusKeep ? *m->addr : it->second.first;
      if (!uot::AppendAddr(datagram, to)) continue;
      datagram.push_back(std::byte(payload.size() >> 8));
      datagram.push_back(std::byte(payload.size()));
      datagram.insert(datagram.end(), payload.begin(), payload.end());
      payload = datagram;
    }
    // The entry may go while the write waits: Downlink forgets the session once the
    // handler's side is done.
    const netio::ConnPtr ours = it->second.ours;
    if (!co_await ours->Write(payload)) {
      if (auto again = sessions.find(id); again != sessions.end() && again->second.ours == ours)
        again->second.remoteEnded = true;
    }
  }
  c->ended.store(true);
  // Sessions the client ended half are closed whole with their carrier.
  for (auto& [id, s] : std::map(sessions)) (void)s.ours->Close();
  (void)carrier->Close();
  co_return out;
}

}  // namespace zelk::vmess::codec
