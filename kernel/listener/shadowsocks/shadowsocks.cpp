/*
 * Serves Shadowsocks on TCP, UDP or kcptun. New checks the settings, then opens the sockets of
 * each address and starts a loop on each, with one cipher and one handler shared by all. A stream
 * passes from the raw connection through obfs and decryption to its target address and then the
 * handler. ReadLoop splits each opened datagram at its address and gives the tunnel a Packet that
 * can answer the sender. Reads and replies of one UDP socket share a strand.
 */
#include "kernel/listener/shadowsocks/shadowsocks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/sockopt/sockopt.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/security/security.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/transport/kcptun/server.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/simple-obfs/http.h"
#include "kernel/transport/simple-obfs/tls.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::listener::shadowsocks {
namespace {

namespace asio = boost::asio;
using zelk::shadowsocks::core::CipherPtr;

// The 2022 methods have a server side of their own; the others are symmetric.
netio::ConnPtr ServerStream(const CipherPtr& cipher, netio::ConnPtr conn) {
  if (const auto* m2022 = dynamic_cast<const zelk::shadowsocks::core::Aead2022Cipher*>(cipher.get())) {
    return m2022->ServerStreamConn(std::move(conn));
  }
  return cipher->StreamConn(std::move(conn));
}
packet::EnhancePacketConnPtr ServerPackets(const CipherPtr& cipher, netio::PacketConnPtr pc) {
  if (const auto* m2022 = dynamic_cast<const zelk::shadowsocks::core::Aead2022Cipher*>(cipher.get())) {
    return m2022->ServerPacketConn(std::move(pc));
  }
  return cipher->PacketConn(std::move(pc));
}

// A client must have sent its target by then.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// New has already refused unknown modes, so the last return is reached only for the empty mode,
// which leaves the stream as it is.
netio::ConnPtr Deobfuscated(const std::string& mode, netio::ConnPtr raw) {
  if (mode == "http") return zelk::obfs::NewHTTPObfsServer(std::move(raw));
  if (mode == "tls") return zelk::obfs::NewTLSObfsServer(std::move(raw));
  return raw;
}

// Arguments by value: the connection outlives the accept loop.
netio::Task<void> ServeConn(sing::ListenerHandlerPtr handler, CipherPtr cipher, std::string obfs, netio::ConnPtr raw) {
  (void)raw->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  zelk::listener::inbound::Additions additions;
  // The user is asked of raw first, because raw is moved into the wrappers on the next line and is
  // null afterwards.
  if (auto user = security::LayerUser(raw)) additions.push_back(zelk::listener::inbound::WithInUser(*user));
  // The obfs framing is the outer one on the wire, so it is taken off before the cipher sees the
  // bytes.
  auto conn = ServerStream(cipher, Deobfuscated(obfs, std::move(raw)));
  // This read pulls through both wrappers, so a failure in either of them, a malformed address and
  // an expired deadline all end in the same close.
  auto target = co_await socks5::ReadAddr0(*conn);
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  // The handler takes the target as a span. The bytes live in this frame, which stays suspended
  // until HandleSocket has finished.
  co_await handler->HandleSocket(*target, std::move(conn), std::move(additions));
}

// One decrypted datagram; replies are sealed back to its sender from the same socket.
class Packet final : public api::UDPPacketInAddr {
 public:
  // data holds the whole plaintext, address included, and addrLen is where the payload starts. An
  // IPv4 target takes 1 + 4 + 2 = 7 bytes, so 107 decrypted bytes give a Data() of 100.
  Packet(packet::EnhancePacketConnPtr pc, asio::any_io_executor strand, netio::Addr from, buf::Buffer data,
         size_t addrLen)
      : pc_(std::move(pc)),
        strand_(std::move(strand)),
        from_(std::move(from)),
        data_(std::move(data)),
        addr_len_(addrLen) {}
  std::span<const std::byte> Data() const override { return data_.Bytes().subspan(addr_len_); }
  // Releases the buffer while addr_len_ stays as it was, so Data() may be called only before Drop.
  void Drop() override { data_ = buf::Buffer(); }
  // The client's address; the address of our own socket is InAddr.
  netio::Addr LocalAddr() const override { return from_; }
  netio::Addr InAddr() const override { return pc_->LocalAddr(); }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr source) override {
    // A reply has the layout of a request: the address it came from, then the payload. A source
    // that has no SOCKS form fails before anything is sent.
    auto addr = socks5::ParseAddrToSocksAddr(source);
    if (!addr) co_return Fail(Errorf("invalid source address {}", source.String()));
    std::vector<std::byte> reply(addr->begin(), addr->end());
    reply.insert(reply.end(), b.begin(), b.end());
    // The socket's reads run on its strand; the sealed write joins them there.
    auto written = co_await asio::co_spawn(strand_, Send(pc_, std::move(reply), from_), asio::use_awaitable);
    if (!written) co_return Fail(written.error());
    // Reports the caller's payload size, since the count from the socket would also cover the
    // address put in front.
    co_return b.size();
  }

 private:
  // Static and with its arguments by value, so the coroutine on the strand owns the bytes and the
  // socket handle and uses no member of Packet.
  static netio::Task<Result<size_t>> Send(packet::EnhancePacketConnPtr pc, std::vector<std::byte> reply,
                                          netio::Addr to) {
    co_return co_await pc->WriteTo(reply, to);
  }

  packet::EnhancePacketConnPtr pc_;
  asio::any_io_executor strand_;
  netio::Addr from_;
  buf::Buffer data_;
  size_t addr_len_;
};

netio::Task<void> ReadLoop(packet::EnhancePacketConnPtr pc, asio::any_io_executor strand,
                           listener::common::ClosedFlag closed, api::TunnelPtr tunnel,
                           std::shared_ptr<const zelk::listener::inbound::Additions> additions) {
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (!d) {
      // The flag is checked as well as the error kind: after Close, a read that fails with some
      // other error must also end the loop instead of being retried forever.
      if (closed->load() || d.error().Is(ErrorKind::kClosed)) co_return;
      continue;  // a datagram that does not open is dropped
    }
    const auto bytes = d->data.Bytes();
    const auto addrLen = socks5::SplitAddrLen(bytes);
    // A datagram without a complete address at its front has no target and is dropped without an
    // answer.
    if (!addrLen) continue;
    // Copied out because the buffer behind bytes moves into the Packet on the next line, while the
    // metadata still needs the target after that.
    const std::vector<std::byte> target(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*addrLen));
    auto p = std::make_shared<Packet>(pc, strand, std::move(d->from), std::move(d->data), *addrLen);
    auto [pkt, metadata] = zelk::listener::inbound::NewPacket(target, std::move(p), api::Type::ShadowSocks, *additions);
    tunnel->HandleUDPPacket(std::move(pkt), std::move(metadata));
  }
}

// Every kcptun stream in a task of its own on its session's executor, until the socket closes.
netio::Task<void> ServeKcpTun(kcptun::Config config, netio::PacketConnPtr pc, listener::common::ConnHandler serve) {
  kcptun::Server server(std::move(config));
  // New spawns this coroutine on the socket's strand, so ex is that strand and the streams take
  // turns with the socket's own work.
  const auto ex = co_await asio::this_coro::executor;
  (void)co_await server.Serve(std::move(pc), [serve, ex](netio::ConnPtr stream) {
    asio::co_spawn(ex, serve(std::move(stream)), asio::detached);
  });
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const asio::any_io_executor& ex,
                                                zelk::listener::inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                                zelk::listener::inbound::Additions additions,
                                                const ServerConfig& config) {
  // Cipher and mode are checked before the first socket is opened, so a bad setting leaves nothing
  // to close.
  auto cipher = zelk::shadowsocks::core::PickCipher(config.Cipher, {}, config.Password);
  if (!cipher) return Fail(cipher.error());
  if (!config.ObfsMode.empty() && config.ObfsMode != "http" && config.ObfsMode != "tls") {
    return Failf("unsupported simple obfs mode: {}", config.ObfsMode);
  }
  if (additions.empty()) additions = zelk::listener::inbound::DefaultAdditions("SHADOWSOCKS");
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::ShadowSocks, additions});
  // The handler above has taken its copy, so the list can be moved here; the UDP loops share this
  // one read-only.
  auto shared = std::make_shared<const zelk::listener::inbound::Additions>(std::move(additions));
  // From here on each early return destroys out, and its destructor closes the sockets already
  // stored in it. A socket therefore has to be stored before a later step can fail.
  std::shared_ptr<Listener> out(new Listener());
  auto serveStream = [handler, cipher = *cipher, obfs = config.ObfsMode](netio::ConnPtr conn) {
    return ServeConn(handler, cipher, obfs, std::move(conn));
  };
  for (const std::string& addr : listener::common::SplitAddressList(config.Listen)) {
    // KcpTun opens the UDP socket even when Udp is off, and takes precedence when both are set.
    if (config.Udp || config.KcpTun) {
      const auto strand = NewStrandOf(ex);
      // The UDP socket needs a listen config bound to its strand; only the route mark is taken
      // over from lc.
      zelk::listener::inbound::ListenConfig udpConfig(strand, lc.RouteMark());
      auto pc = udpConfig.ListenPacket(Context::Background(), "udp", addr);
      if (!pc) return Fail(pc.error());
      // A failure here is only logged, and the socket is served all the same.
      if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: {}", r.error());
      auto udp = std::make_shared<listener::common::PacketListener>(*pc, addr);
      // Stored before TCP is tried: if the TCP listen on the same address fails, this socket is
      // closed along with out.
      out->udp_.push_back(udp);
      if (config.KcpTun) {
        // kcptun takes the socket; its streams are Shadowsocks streams, and no TCP is served.
        asio::co_spawn(strand, ServeKcpTun(*config.KcpTun, *pc, serveStream), asio::detached);
        continue;
      }
      // This is the strand that WriteBack later sends on, which keeps a reply from running at the
      // same time as a read.
      asio::co_spawn(strand, ReadLoop(ServerPackets(*cipher, *pc), strand, udp->Closed(), tunnel, shared),
                     asio::detached);
    }
    auto l = lc.Listen(Context::Background(), "tcp", addr);
    if (!l) return Fail(l.error());
    auto secured = security::WrapSecurity(*l, config.Security, tunnel);
    // The bare listener is not in tcp_ yet, so the destructor would not reach it and it is closed
    // by hand.
    if (!secured) {
      (void)(*l)->Close();
      return Fail(secured.error());
    }
    auto tcp = std::make_shared<listener::common::StreamListener>(*secured, addr);
    out->tcp_.push_back(tcp);
    listener::common::StartAcceptLoop(lc.Executor(), *secured, tcp->Closed(), serveStream);
  }
  return out;
}

Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const {
  auto out = listener::common::AddressesOf(tcp_);
  for (auto& a : listener::common::AddressesOf(udp_)) out.push_back(std::move(a));
  return out;
}

Result<void> Listener::Close() {
  auto tcp = listener::common::CloseEach(tcp_);
  auto udp = listener::common::CloseEach(udp_);
  // Both groups have been closed by now, whatever the first returned. A UDP error is reported
  // ahead of a TCP one; the TCP result is returned when UDP closed without error.
  return udp ? tcp : udp;
}

}  // namespace zelk::listener::shadowsocks
