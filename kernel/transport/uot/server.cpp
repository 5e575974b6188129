#include "kernel/transport/uot/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/transport/uot/frame_reader.h"

namespace zelk::uot {
namespace {

netio::Task<void> ReplyLoop(netio::ConnPtr stream, netio::PacketConnPtr udp, bool isConnect) {
  std::vector<std::byte> in(65535), frame;
  for (;;) {
    auto r = co_await udp->ReadFrom(in);
    if (!r) break;
    frame.clear();
    if (!isConnect && !AppendAddr(frame, r->from)) break;
    frame.push_back(std::byte(r->n >> 8));
    frame.push_back(std::byte(r->n & 0xFF));
    frame.insert(frame.end(), in.begin(), in.begin() + long(r->n));
    if (!co_await stream->Write(frame)) break;
  }
  (void)stream->Close();
}

}  // namespace

netio::Task<Result<void>> Serve(netio::ConnPtr stream, int version, netio::PacketConnPtr udp) {
  FrameReader reader(stream);
  bool isConnect = false;
  netio::Addr fixed;
  Result<void> out;
  if (version == kVersion2) {
    auto req = co_await reader.ReadRequest();
    if (!req) {
      (void)stream->Close();
      (void)udp->Close();
      co_return Fail(std::move(req.error()));
    }
    isConnect = req->IsConnect;
    fixed = std::move(req->Destination);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, ReplyLoop(stream, udp, isConnect), boost::asio::detached);
  for (;;) {
    netio::Addr to = fixed;
    if (!isConnect) {
      auto a = co_await reader.ReadAddr();
      if (!a) {
        if (!a.error().Is(ErrorKind::kEof)) out = Fail(std::move(a.error()));
        break;
      }
      to = std::move(*a);
    }
    auto payload = co_await reader.ReadPayload();
    if (!payload) {
      out = Fail(std::move(payload.error()));
      break;
    }
    if (!to.ip) {
      out = Fail(Error("uot: server needs an IP destination"));
      break;
    }
    to.network = "udp";
    std::span<const std::byte> bytes;
    if (!payload->IsNull()) bytes = payload->Bytes();
    if (auto w = co_await udp->WriteTo(bytes, to); !w) {
      out = Fail(std::move(w.error()));
      break;
    }
  }
  (void)udp->Close();
  (void)stream->Close();
  co_return out;
}

}  // namespace zelk::uot
