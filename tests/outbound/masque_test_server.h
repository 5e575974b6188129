// Test support: our own CONNECT-IP server half over HTTP/3. It offers extended CONNECT and HTTP
// datagrams, answers one CONNECT-IP request with `status`, records the request's fields and
// the capsules that follow, and joins the tunnel to a user-space IP stack of its own: the
// stack's packets go to the client in datagrams with context ID 0, and the client's into it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <mutex>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/masque/capsule.h"
#include "kernel/transport/masque/ipconn.h"
#include "kernel/transport/masque/packet.h"
#include "kernel/transport/mux/h2_session.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/frame.h"
#include "kernel/transport/quic/qpack/qpack.h"
#include "kernel/tun/netstack/stack.h"

namespace zelk::masque::testing {

// Runs the far end of a tunnel inside a test. ServeConnectIP sends its settings, reads one request
// and answers it, then works in three concurrent loops: StackToClient sends the stack's packets
// out, a capsule reader follows the request stream, and its own loop feeds datagrams into the
// stack. ServeConnectIPOverH2 does the same job over an HTTP/2 session, while ServeL4 hands each
// stream to a RelayL4 of its own. The test shares ServerState with the coroutines: mu guards what
// they record, but stack, status and keepStack are read without it and must be set before the
// server starts.
struct ServerState {
  std::shared_ptr<tun::netstack::Stack> stack;
  // Sent as it stands in the response; the server's loops start whatever its value, so stack must
  // be set even for a refusal.
  int status = 200;
  std::mutex mu;
  std::vector<quic::qpack::Field> fields;
  std::vector<Capsule> capsules;
  std::vector<std::pair<uint64_t, uint64_t>> clientSettings;
  // Counts the packets handed to the stack; over HTTP/3, datagrams for another stream or that do
  // not decode are left out.
  int datagramsIn = 0;
  // Keep the stack once the tunnel ended, so that a later tunnel reaches it (the test closes it).
  bool keepStack = false;
  // Raised by ServeConnectIP once its response is written, so a request that failed earlier is not
  // counted.
  int tunnels = 0;

  // Returns a copy made under the lock, so the caller must not hold mu already. The first field of
  // that name wins, and an absent field reads the same as an empty one.
  std::string Field(std::string_view name) {
    std::lock_guard lock(mu);
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return "";
  }
};

// Sends back what the connection sends, until it ends.
inline netio::Task<void> EchoConn(netio::ConnPtr c) {
  std::array<std::byte, 4096> b{};
  for (;;) {
    auto n = co_await c->Read(b);
    // Only the n bytes just read go back; the rest of b may still hold an earlier, longer read.
    if (!n || !co_await c->Write(std::span(b).first(*n))) break;
  }
  (void)c->Close();
}

// One HTTP/3 frame of the stream, with what was read beyond it kept in buf.
inline netio::Task<Result<std::pair<uint64_t, quic::wire::Bytes>>> ReadH3Frame(quic::Stream& s,
                                                                               quic::wire::Bytes& buf) {
  std::byte chunk[4096];
  for (;;) {
    // Each round parses again from the start of buf, because a failed attempt removes nothing.
    // With a length of 5 and only 3 body bytes there, VarintBytes fails and the loop reads more.
    quic::wire::Reader r(buf);
    uint64_t type = 0;
    quic::wire::ByteView body;
    if (r.Varint(type) && r.VarintBytes(body)) {
      // The body is copied out first, since it is a view into buf and the erase below would
      // invalidate it.
      std::pair<uint64_t, quic::wire::Bytes> out{type, quic::wire::Bytes(body.begin(), body.end())};
      // Drops exactly one frame: with a one-byte type, a one-byte length and 5 bytes of body,
      // Pos() is 7 and whatever follows stays for the next call.
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.Pos()));
      co_return out;
    }
    auto n = co_await s.Read(chunk);
    if (!n) co_return Fail(n.error());
    auto* p = reinterpret_cast<const uint8_t*>(chunk);
    buf.insert(buf.end(), p, p + *n);
  }
}

// The stack's packets to the client, as datagrams of the request stream.
inline netio::Task<void> StackToClient(std::shared_ptr<quic::Connection> conn,
                                       std::shared_ptr<tun::netstack::Stack> stack, uint64_t quarterStreamID,
                                       std::shared_ptr<notify::Signal> over) {
  std::vector<buf::Buffer> packets;
  for (;;) {
    packets.clear();
    // Once the tunnel is over the read ends and leaves the stack's packets to the next one.
    auto n = co_await stack->ReadPackets(packets, 64, over);
    if (!n) co_return;
    for (auto& p : packets) {
      quic::wire::Bytes d;
      // An HTTP/3 datagram starts with the quarter stream ID, which tells the receiver the request
      // it belongs to; the encoded IP payload follows it.
      quic::wire::Writer(d).Varint(quarterStreamID);
      const auto bytes = p.Bytes();
      const auto payload = EncodeIPDatagram(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      d.insert(d.end(), payload.begin(), payload.end());
      (void)conn->SendDatagram(std::as_bytes(std::span(d)));
    }
  }
}

inline netio::Task<void> ServeConnectIP(std::shared_ptr<quic::Connection> conn, std::shared_ptr<ServerState> st) {
  namespace h3 = quic::http3;
  // HTTP/3 settings travel on a unidirectional control stream, hence false here and true for the
  // request stream below.
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  h3::Settings ours;
  // A client may send an extended CONNECT only after it has seen this setting, so the settings go
  // out before the request is awaited.
  ours.enable_connect_protocol = true;
  ours.h3_datagram = true;
  // The stream type comes before the first frame, and SETTINGS has to be that first frame.
  quic::wire::Bytes preface = {0x00};
  h3::AppendFrame(preface, h3::frame::kSettings, h3::EncodeSettings(ours));
  if (!co_await (*control)->Write(std::as_bytes(std::span(preface)))) co_return;
  auto req = co_await conn->AcceptStream(true);
  if (!req) co_return;
  // Outlives the HEADERS frame on purpose: capsule bytes that arrived in the same read stay here
  // and move on to the capsule reader.
  quic::wire::Bytes buf;
  auto head = co_await ReadH3Frame(**req, buf);
  if (!head || head->first != h3::frame::kHeaders) co_return;
  auto fields = quic::qpack::DecodeFieldSection(head->second);
  if (!fields) co_return;
  {
    std::lock_guard lock(st->mu);
    st->fields = *fields;
  }
  quic::wire::Bytes response;
  h3::AppendFrame(response, h3::frame::kHeaders,
                  quic::qpack::EncodeFieldSection(std::vector<quic::qpack::Field>{
                      {":status", std::to_string(st->status)}, {"capsule-protocol", "?1"}}));
  if (!co_await (*req)->Write(std::as_bytes(std::span(response)))) co_return;
  // Streams that a client opens in both directions have IDs 0, 4, 8 and so on, so the division is
  // exact: stream 8 gives 2.
  const uint64_t quarter = (*req)->Id() / 4;
  {
    std::lock_guard lock(st->mu);
    ++st->tunnels;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // Closed when the datagram loop ends. It stops StackToClient even if the stack stays open for a
  // later tunnel.
  auto over = notify::Signal::Make();
  boost::asio::co_spawn(ex, StackToClient(conn, st->stack, quarter, over), boost::asio::detached);
  // The capsules of the request's DATA frames, beside the datagrams.
  boost::asio::co_spawn(
      ex,
      [](std::shared_ptr<quic::Stream> s, std::shared_ptr<ServerState> st, quic::wire::Bytes buf) -> netio::Task<void> {
        // Gathers DATA bodies, because a capsule may be split over several frames or share one
        // with others.
        Bytes data;
        for (;;) {
          auto f = co_await ReadH3Frame(*s, buf);
          if (!f) co_return;
          // Frames of other types are skipped without ending the reader.
          if (f->first != h3::frame::kData) continue;
          data.insert(data.end(), f->second.begin(), f->second.end());
          auto parsed = ParseCapsules(data, 65535);
          if (!parsed) co_return;
          // Removes only what was parsed; the start of an unfinished capsule waits for the next
          // DATA frame.
          data.erase(data.begin(), data.begin() + static_cast<ptrdiff_t>(parsed->consumed));
          // Taken after the last co_await of the round and released at its end, so the mutex is
          // not held while the coroutine is suspended.
          std::lock_guard lock(st->mu);
          for (auto& c : parsed->capsules) st->capsules.push_back(std::move(c));
        }
      }(*req, st, std::move(buf)),
      boost::asio::detached);
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) break;
    quic::wire::Reader r(*d);
    uint64_t q = 0;
    // A malformed datagram or one of another stream is dropped, and the tunnel goes on.
    if (!r.Varint(q) || q != quarter) continue;
    auto packet = DecodeIPDatagram(r.Rest());
    if (!packet) continue;
    {
      std::lock_guard lock(st->mu);
      ++st->datagramsIn;
    }
    std::vector<std::byte> copy(reinterpret_cast<const std::byte*>(packet->data()),
                                reinterpret_cast<const std::byte*>(packet->data()) + packet->size());
    st->stack->Write(copy);
  }
  // Comes before the stack is closed and does not depend on keepStack, so this tunnel's reader
  // cannot take packets meant for the next one.
  over->Close();
  if (!st->keepStack) st->stack->Close();
}

// The same over HTTP/2: the CONNECT's bodies carry DATAGRAM capsules without a context ID.
inline netio::Task<void> ServeConnectIPOverH2(netio::ConnPtr conn, std::shared_ptr<ServerState> st) {
  mux::H2Options options;
  // The response is left to the Respond call below, which needs to send the status the test chose.
  options.auto_respond = false;
  auto session = mux::StartHttp2(conn, mux::Role::kServer, options, co_await boost::asio::this_coro::executor);
  if (!session) co_return;
  auto req = co_await (*session)->AcceptRequest();
  if (!req) co_return;
  auto head = co_await (*req)->Head();
  if (!head) co_return;
  {
    std::lock_guard lock(st->mu);
    for (const auto& [k, v] : *head) st->fields.push_back({k, v});
  }
  if (!(*req)->Respond(st->status, {})) co_return;
  auto str = std::make_shared<DatagramStream>(*req, *req);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [](std::shared_ptr<DatagramStream> str, std::shared_ptr<tun::netstack::Stack> stack) -> netio::Task<void> {
        std::vector<buf::Buffer> packets;
        for (;;) {
          packets.clear();
          // Waits without a signal, so closing the stack at the end of this function is what
          // releases it.
          auto n = co_await stack->ReadPackets(packets, 64);
          if (!n) co_return;
          for (auto& p : packets) {
            const auto b = p.Bytes();
            if (!co_await str->SendDatagram(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()))) co_return;
          }
        }
      }(str, st->stack),
      boost::asio::detached);
  for (;;) {
    auto d = co_await str->ReceiveDatagram();
    if (!d) break;
    {
      std::lock_guard lock(st->mu);
      ++st->datagramsIn;
    }
    std::vector<std::byte> copy(reinterpret_cast<const std::byte*>(d->data()),
                                reinterpret_cast<const std::byte*>(d->data()) + d->size());
    st->stack->Write(copy);
  }
  // Done whatever keepStack says, so a stack serves one tunnel over HTTP/2.
  st->stack->Close();
  (*session)->Close();
}

// The layer-4 server: every classic CONNECT is dialled over TCP (an unreachable one answered
// 502) and relayed, the stream's DATA frames to the TCP connection and its bytes back in DATA
// frames.
inline netio::Task<void> RelayL4(std::shared_ptr<quic::Stream> s) {
  namespace h3 = quic::http3;
  // Shared by the HEADERS read and the relay loop below, so that data sent right behind the
  // request is not lost.
  quic::wire::Bytes buf;
  auto head = co_await ReadH3Frame(*s, buf);
  if (!head || head->first != h3::frame::kHeaders) co_return;
  auto fields = quic::qpack::DecodeFieldSection(head->second);
  if (!fields) co_return;
  std::string authority;
  for (const auto& f : *fields) {
    if (f.name == ":authority") authority = f.value;
  }
  auto to = netio::ParseAddrPort("tcp", authority);
  // An authority that does not parse becomes a failed dial and takes the same 502 path as an
  // unreachable address.
  auto tcp = to ? co_await netio::DialTCP(*to) : Result<netio::ConnPtr>(Fail(Error("bad authority")));
  quic::wire::Bytes response;
  h3::AppendFrame(response, h3::frame::kHeaders,
                  quic::qpack::EncodeFieldSection(std::vector<quic::qpack::Field>{{":status", tcp ? "200" : "502"}}));
  // The response is written before tcp is tested, so a failed dial still reaches the client as a
  // 502 before the stream is closed for writing.
  if (!co_await s->Write(std::as_bytes(std::span(response))) || !tcp) {
    (void)s->CloseWrite();
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The two directions run apart, each ending with a CloseWrite of its own target, so one side may
  // finish sending while the other still has bytes to deliver.
  boost::asio::co_spawn(
      ex,
      [](std::shared_ptr<quic::Stream> s, netio::ConnPtr tcp) -> netio::Task<void> {
        std::array<std::byte, 8192> b{};
        for (;;) {
          auto n = co_await tcp->Read(b);
          if (!n) break;
          quic::wire::Bytes frame;
          h3::AppendFrame(frame, h3::frame::kData,
                          quic::wire::ByteView(reinterpret_cast<const uint8_t*>(b.data()), *n));
          if (!co_await s->Write(std::as_bytes(std::span(frame)))) break;
        }
        (void)s->CloseWrite();
      }(s, *tcp),
      boost::asio::detached);
  for (;;) {
    auto f = co_await ReadH3Frame(*s, buf);
    if (!f) break;
    if (f->first != h3::frame::kData) continue;
    if (!co_await (*tcp)->Write(std::as_bytes(std::span(f->second)))) break;
  }
  (void)(*tcp)->CloseWrite();
}

inline netio::Task<void> ServeL4(std::shared_ptr<quic::Connection> conn) {
  namespace h3 = quic::http3;
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  quic::wire::Bytes preface = {0x00};
  // Default settings are enough, as a classic CONNECT needs neither extended CONNECT nor
  // datagrams.
  h3::AppendFrame(preface, h3::frame::kSettings, h3::EncodeSettings(h3::Settings{}));
  if (!co_await (*control)->Write(std::as_bytes(std::span(preface)))) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->AcceptStream(true);
    if (!s) co_return;
    // Detached, so a slow dial for one stream does not hold up the next one.
    boost::asio::co_spawn(ex, RelayL4(*s), boost::asio::detached);
  }
}

}  // namespace zelk::masque::testing
