/*
 * Serves VLESS on the connections that the security layer hands over. New checks the settings,
 * builds the user table and the optional decryption instance, then gives ServeSecured a callback
 * that starts ServeConn for each connection. ServeConn decrypts if asked to, reads the request
 * header, matches the user and flow, and passes the stream or packet connection to the common
 * handler. The user table is shared and constant, so the coroutines read it without a lock.
 */
#include "kernel/listener/sing_vless/vless.h"

#include "kernel/common/utils/uuid.h"
#include "kernel/listener/security/security.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/transport/socks5/read.h"
#include "kernel/transport/vless/client.h"
#include "kernel/transport/vless/encryption/server.h"
#include "kernel/transport/vless/server.h"
#include "kernel/transport/vmess/codec/mux_server.h"

namespace zelk::listener::sing_vless {
namespace {

constexpr std::string_view kVision = "xtls-rprx-vision";

struct RegisteredUser {
  utils::UUID id;
  std::string name;
  std::string flow;
};
using Users = std::shared_ptr<const std::vector<RegisteredUser>>;

// Returns a pointer into the shared vector, so it is valid only while the caller holds users. The
// scan stops at the first match: of two entries with the same id, the earlier one gives the name
// and flow.
const RegisteredUser* Find(const Users& users, const utils::UUID& id) {
  for (const auto& u : *users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

// A client must have sent its request header by then.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// Arguments by value: the connection outlives the accept loop.
netio::Task<void> ServeConn(sing::ListenerHandlerPtr handler, Users users,
                            std::shared_ptr<const zelk::listener::inbound::Additions> additions,
                            vless::encryption::ServerInstancePtr decryption, netio::ConnPtr conn) {
  (void)conn->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  // Null when encryption is off; the request is then read straight from conn.
  if (decryption) {
    // A client that fails the handshake learns nothing: no answer, no log line.
    auto decrypted = co_await decryption->Handshake(conn);
    if (!decrypted) {
      (void)conn->Close();
      co_return;
    }
    // From here on conn is the decrypted stream, so the request header and the payload are both
    // read through it.
    conn = std::move(*decrypted);
  }
  // The callback only tells the reader whether an id is known. The record itself is looked up
  // again below for its name and flow.
  auto request =
      co_await vless::ReadRequest(conn, [users](const utils::UUID& id) { return Find(users, id) != nullptr; });
  if (!request || (request->Command != vless::CommandTCP && request->Command != vless::CommandUDP &&
                   request->Command != vless::CommandMux)) {
    (void)conn->Close();
    co_return;
  }
  const RegisteredUser* user = Find(users, request->User);
  // A request without addons counts as asking for the empty flow. So a user set to
  // xtls-rprx-vision is refused when the client names no flow, and a user without a flow is
  // refused when the client names one.
  const std::string asked = request->RequestAddons ? request->RequestAddons->Flow : std::string();
  if (user == nullptr || asked != user->flow) {  // a client must ask for its user's flow
    (void)conn->Close();
    co_return;
  }
  const bool udp = request->Command == vless::CommandUDP;
  // A multiplexing request names no destination: its sessions do.
  auto destination = request->Command == vless::CommandMux
                         ? std::optional(netio::Addr::FromFqdn("tcp", std::string(vmess::codec::kMuxCoolHost), 0))
                         : socks5::AddrOf(vless::ToSocksAddr(request->Dst), udp ? "udp" : "tcp");
  auto served = vless::NewServerConn(conn, *request);
  if (!served || !destination) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  const netio::Addr source = conn->RemoteAddr();
  sing::ConnInfo info{*additions, user->name};
  Result<void> done;
  if (udp) {
    // The packet connection gets its own copy of destination, because the next statement moves the
    // original into the handler.
    auto pc = std::make_shared<vless::PacketConn>(std::move(*served), *destination);
    done = co_await handler->NewPacketConnection(std::move(pc), source, std::move(*destination), std::move(info));
  } else {
    done = co_await handler->NewConnection(std::move(*served), source, std::move(*destination), std::move(info));
  }
  if (!done) handler->NewError(done.error());
}

}  // namespace

// The mode and flow checks come before the decryption instance is created, so their early returns
// leave nothing to close. After that point a failure has to close the instance, and on success the
// listener's close hook does so.
Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                      zelk::listener::inbound::Additions additions, const ServerConfig& config) {
  if (config.XHTTP) {
    const std::string& mode = config.XHTTP->Mode;
    if (mode != "" && mode != "auto" && mode != "stream-one" && mode != "stream-up" && mode != "packet-up") {
      return Fail(Error("unsupported xhttp mode"));
    }
  }
  auto users = std::make_shared<std::vector<RegisteredUser>>();
  for (const User& u : config.Users) {
    if (!u.Flow.empty() && u.Flow != kVision) return Failf("unsupported flow: {}", u.Flow);
    users->push_back({utils::UUIDMap(u.UUID), u.Username, u.Flow});
  }
  auto decryption = vless::encryption::NewServer(config.Decryption);
  if (!decryption) return Fail(decryption.error());
  // The listener's additions travel with each connection; the handler adds none of its own.
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::Vless, {}});
  auto l = security::ServeSecured(
      lc, config.Listen, config.TLS, tunnel, std::move(additions), "VLESS",
      [handler, users = Users(users), instance = *decryption](
          netio::ConnPtr conn, std::shared_ptr<const zelk::listener::inbound::Additions> additions) {
        // Each coroutine gets its own references to the handler, user table and instance, so a
        // connection still being served keeps them alive after the listener has gone.
        return ServeConn(handler, users, std::move(additions), instance, std::move(conn));
      },
      config.WsPath, config.GrpcServiceName, config.XHTTP ? &*config.XHTTP : nullptr);
  // No instance stays active after a failed creation; else it ends with the listener.
  if (!l) {
    if (*decryption) (*decryption)->Close();
    return l;
  }
  if (*decryption) (*l)->OnClose([instance = *decryption] { instance->Close(); });
  return l;
}

}  // namespace zelk::listener::sing_vless
