/*
 * Serves trojan clients: it reads the request header, looks its key up among the configured users
 * and passes the connection on by command. TCP goes to the handler as a stream, UDP as a packet
 * connection, and the multiplex command opens a session whose streams return to the same dispatch
 * with a command and target of their own. The user name is attached once per connection and
 * inherited by its streams. The outer security layers are applied by ServeSecured before ServeConn
 * runs, and an optional shadowsocks layer is removed before the header is read.
 */
#include "kernel/listener/trojan/trojan.h"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/listener/security/security.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/transport/mux/session.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/read.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::listener::trojan {
namespace {

using Users = std::shared_ptr<const std::map<std::string, std::string, std::less<>>>;  // key -> user name

// A client must have sent its request header by then.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// The multiplexer a client asks for with command 127: smux version 1 without keep-alives.
mux::SmuxSettings MuxSettings() {
  // The receive buffer of 4194304 bytes equals 64 full stream buffers of 65536, so one stream that
  // is not being read can't use up the session's room alone.
  mux::SmuxSettings s;
  s.version = 1;
  s.max_frame = 32768;
  s.receive_buffer = 4194304;
  s.stream_buffer = 65536;
  return s;
}

// Declared ahead because the calls form a circle: ServeCommand starts ServeMux, which spawns
// ServeStream, which calls ServeCommand again.
netio::Task<void> ServeCommand(sing::ListenerHandlerPtr handler, uint8_t command, socks5::Addr target,
                               netio::ConnPtr conn, zelk::listener::inbound::Additions additions);

// A multiplexed stream opens with its command and target only.
netio::Task<void> ServeStream(sing::ListenerHandlerPtr handler, netio::ConnPtr stream,
                              zelk::listener::inbound::Additions additions) {
  // A failed read becomes command 0 below and is closed like an unknown command. No user key is
  // read here, since the connection was already matched to a user.
  auto command = co_await socks5::ReadByte(*stream);
  // A stream cannot nest another multiplexer.
  const auto c = command ? static_cast<uint8_t>(*command) : uint8_t{0};
  if (c != zelk::trojan::CommandTCP && c != zelk::trojan::CommandUDP) {
    (void)stream->Close();
    co_return;
  }
  auto target = co_await socks5::ReadAddr0(*stream);
  if (!target) {
    (void)stream->Close();
    co_return;
  }
  co_await ServeCommand(std::move(handler), c, std::move(*target), std::move(stream), std::move(additions));
}

// Every stream of the session in a task of its own, with the connection's additions (so its
// user); the session ends when accepting fails.
netio::Task<void> ServeMux(sing::ListenerHandlerPtr handler, netio::ConnPtr conn,
                           zelk::listener::inbound::Additions additions) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = mux::StartSmuxSession(std::move(conn), mux::Role::kServer, executor, MuxSettings());
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    // The stream task gets its own copies of the handler and the additions, so it does not depend
    // on this loop's variables and a slow stream does not hold up the next Accept.
    boost::asio::co_spawn(executor, ServeStream(handler, std::move(*stream), additions), boost::asio::detached);
  }
  session->Close();
}

// Whatever is neither TCP nor mux is handled as UDP, so callers must have rejected unknown
// commands first, as ServeStream and ServeConn do.
netio::Task<void> ServeCommand(sing::ListenerHandlerPtr handler, uint8_t command, socks5::Addr target,
                               netio::ConnPtr conn, zelk::listener::inbound::Additions additions) {
  if (command == zelk::trojan::CommandTCP) {
    co_await handler->HandleSocket(target, std::move(conn), std::move(additions));
    co_return;
  }
  if (command == zelk::trojan::CommandMux) {
    co_await ServeMux(std::move(handler), std::move(conn), std::move(additions));
    co_return;
  }
  // Each datagram names its own destination; the header's is the first one's.
  auto destination = socks5::AddrOf(target, "udp");
  // The source has to be read before the next line moves the connection into the packet wrapper.
  const netio::Addr source = conn->RemoteAddr();
  auto pc = std::make_shared<zelk::trojan::PacketConn>(std::move(conn));
  // If the header's target can't be turned into an address, an empty one is passed and the session
  // still starts, since the datagrams name their own destinations.
  auto done = co_await handler->NewPacketConnection(pc, source, destination.value_or(netio::Addr{}),
                                                    sing::ConnInfo{std::move(additions), {}});
  if (!done) handler->NewError(done.error());
}

// Arguments by value: the connection outlives the accept loop.
netio::Task<void> ServeConn(sing::ListenerHandlerPtr handler, Users users, zelk::shadowsocks::core::CipherPtr ss,
                            std::shared_ptr<const zelk::listener::inbound::Additions> additions, netio::ConnPtr conn) {
  (void)conn->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  // With shadowsocks enabled the trojan header itself is encrypted, so the connection is wrapped
  // before the first read. The handshake deadline is set earlier and so covers this layer too.
  if (ss) conn = ss->StreamConn(std::move(conn));
  auto request = co_await zelk::trojan::ReadRequest(*conn);
  // A header that can't be read gives the same end iterator as an unknown key, so both take the
  // one closing path below.
  const auto user = request ? users->find(std::string_view(request->key.data(), request->key.size())) : users->end();
  if (user == users->end() ||
      (request->command != zelk::trojan::CommandTCP && request->command != zelk::trojan::CommandUDP &&
       request->command != zelk::trojan::CommandMux)) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  // The shared list is read by all connections, so the user name goes into a copy that belongs to
  // this one.
  zelk::listener::inbound::Additions mine = *additions;
  mine.push_back(zelk::listener::inbound::WithInUser(user->second));
  co_await ServeCommand(std::move(handler), request->command, std::move(request->target), std::move(conn),
                        std::move(mine));
}

}  // namespace

Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                      zelk::listener::inbound::Additions additions, const ServerConfig& config) {
  zelk::shadowsocks::core::CipherPtr ss;
  if (config.SSEnabled) {
    if (config.SSPassword.empty()) return Fail(Error("empty password"));
    auto cipher = zelk::shadowsocks::core::PickCipher(config.SSMethod.empty() ? "AES-128-GCM" : config.SSMethod, {},
                                                      config.SSPassword);
    if (!cipher) return Fail(cipher.error());
    ss = std::move(*cipher);
  }
  auto users = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  // The map is keyed by what NewKey derives from the password, the form in which the client sends
  // it, so a lookup needs no hashing. If two users share a password, the later entry replaces the
  // earlier one's name.
  for (const User& u : config.Users) {
    const auto key = zelk::trojan::NewKey(u.Password);
    (*users)[std::string(key.data(), key.size())] = u.Username;
  }
  // The listener's additions travel with each connection; the handler adds none of its own.
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::Trojan, {}});
  // The callback holds the handler, the user map and the cipher through shared pointers and copies
  // them into each ServeConn call, so running connections keep them alive after the listener is
  // gone.
  return security::ServeSecured(
      lc, config.Listen, config.TLS, tunnel, std::move(additions), "TROJAN",
      [handler, users = Users(users), ss](netio::ConnPtr conn,
                                          std::shared_ptr<const zelk::listener::inbound::Additions> additions) {
        return ServeConn(handler, users, ss, std::move(additions), std::move(conn));
      },
      config.WsPath, config.GrpcServiceName);
}

}  // namespace zelk::listener::trojan
