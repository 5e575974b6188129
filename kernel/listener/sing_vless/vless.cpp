#include "kernel/listener/sing_vless/vless.h"

#include "kernel/listener/inbound/metadata.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/listener/security/security.h"
#include "kernel/transport/vless/server.h"

namespace zelk::listener::sing_vless {
namespace {

constexpr std::string_view kVision = "xtls-rprx-vision";

struct RegisteredUser {
  utils::UUID id;
  std::string name;
  std::string flow;
};
using Users = std::shared_ptr<const std::vector<RegisteredUser>>;

const RegisteredUser* Find(const Users& users, const utils::UUID& id) {
  for (const auto& u : *users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

// Arguments by value: the connection outlives the accept loop.
netio::Task<void> ServeConn(api::TunnelPtr tunnel, Users users,
                            std::shared_ptr<const zelk::listener::inbound::Additions> additions, netio::ConnPtr conn) {
  auto request = co_await vless::ReadRequest(conn, [users](const utils::UUID& id) { return Find(users, id) != nullptr; });
  if (!request || request->Command != vless::CommandTCP) {
    (void)conn->Close();
    co_return;
  }
  const RegisteredUser* user = Find(users, request->User);
  const std::string asked = request->RequestAddons ? request->RequestAddons->Flow : std::string();
  if (user == nullptr || asked != user->flow) {  // a client must ask for its user's flow
    (void)conn->Close();
    co_return;
  }
  auto served = vless::NewServerConn(conn, *request);
  if (!served) {
    (void)conn->Close();
    co_return;
  }
  zelk::listener::inbound::Additions mine = *additions;
  mine.push_back(zelk::listener::inbound::WithInUser(user->name));
  auto [c, metadata] =
      zelk::listener::inbound::NewSocket(vless::ToSocksAddr(request->Dst), std::move(*served), api::Type::Vless, mine);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

}  // namespace

Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                      zelk::listener::inbound::Additions additions, const ServerConfig& config) {
  auto users = std::make_shared<std::vector<RegisteredUser>>();
  for (const User& u : config.Users) {
    if (!u.Flow.empty() && u.Flow != kVision) return Failf("unsupported flow: {}", u.Flow);
    users->push_back({utils::UUIDMap(u.UUID), u.Username, u.Flow});
  }
  return security::ServeSecured(
      lc, config.Listen, config.TLS, tunnel, std::move(additions), "VLESS",
      [tunnel, users = Users(users)](netio::ConnPtr conn, std::shared_ptr<const zelk::listener::inbound::Additions> additions) {
        return ServeConn(tunnel, users, std::move(additions), std::move(conn));
      });
}

}  // namespace zelk::listener::sing_vless
