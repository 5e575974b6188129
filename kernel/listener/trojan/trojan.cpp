#include "kernel/listener/trojan/trojan.h"

#include <map>

#include "kernel/listener/security/security.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/read.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::listener::trojan {
namespace {

using Users = std::shared_ptr<const std::map<std::string, std::string, std::less<>>>;  // key -> user name

// A client must have sent its request header by then.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// Arguments by value: the connection outlives the accept loop.
netio::Task<void> ServeConn(sing::ListenerHandlerPtr handler, Users users, zelk::shadowsocks::core::CipherPtr ss,
                            std::shared_ptr<const zelk::listener::inbound::Additions> additions, netio::ConnPtr conn) {
  (void)conn->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  if (ss) conn = ss->StreamConn(std::move(conn));
  auto request = co_await zelk::trojan::ReadRequest(*conn);
  const auto user = request ? users->find(std::string_view(request->key.data(), request->key.size())) : users->end();
  if (user == users->end() ||
      (request->command != zelk::trojan::CommandTCP && request->command != zelk::trojan::CommandUDP)) {
    (void)conn->Close();
    co_return;
  }
  const uint8_t command = request->command;
  const socks5::Addr target = std::move(request->target);
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  zelk::listener::inbound::Additions mine = *additions;
  mine.push_back(zelk::listener::inbound::WithInUser(user->second));
  if (command == zelk::trojan::CommandTCP) {
    co_await handler->HandleSocket(target, std::move(conn), std::move(mine));
    co_return;
  }
  // Each datagram names its own destination; the header's is the first one's.
  auto destination = socks5::AddrOf(target, "udp");
  const netio::Addr source = conn->RemoteAddr();
  auto pc = std::make_shared<zelk::trojan::PacketConn>(std::move(conn));
  auto done = co_await handler->NewPacketConnection(pc, source, destination.value_or(netio::Addr{}),
                                                    sing::ConnInfo{std::move(mine), {}});
  if (!done) handler->NewError(done.error());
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
  for (const User& u : config.Users) {
    const auto key = zelk::trojan::NewKey(u.Password);
    (*users)[std::string(key.data(), key.size())] = u.Username;
  }
  // The listener's additions travel with each connection; the handler adds none of its own.
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::Trojan, {}});
  return security::ServeSecured(
      lc, config.Listen, config.TLS, tunnel, std::move(additions), "TROJAN",
      [handler, users = Users(users), ss](netio::ConnPtr conn, std::shared_ptr<const zelk::listener::inbound::Additions> additions) {
        return ServeConn(handler, users, ss, std::move(additions), std::move(conn));
      },
      config.WsPath, config.GrpcServiceName);
}

}  // namespace zelk::listener::trojan
