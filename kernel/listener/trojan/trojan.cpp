#include "kernel/listener/trojan/trojan.h"

#include <array>
#include <map>

#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/security/security.h"
#include "kernel/transport/socks5/read.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::listener::trojan {
namespace {

using Users = std::shared_ptr<const std::map<std::string, std::string, std::less<>>>;  // key -> user name

bool IsCRLF(std::span<const std::byte> b) { return b[0] == std::byte{'\r'} && b[1] == std::byte{'\n'}; }

// Arguments by value: the connection outlives the accept loop.
netio::Task<void> ServeConn(api::TunnelPtr tunnel, Users users,
                            std::shared_ptr<const zelk::listener::inbound::Additions> additions, netio::ConnPtr conn) {
  // Key, CRLF and command.
  std::array<std::byte, zelk::trojan::kKeyLength + 3> head;
  if (!co_await netio::ReadFull(*conn, head)) {
    (void)conn->Close();
    co_return;
  }
  const std::string_view key(reinterpret_cast<const char*>(head.data()), zelk::trojan::kKeyLength);
  const auto user = users->find(key);
  const uint8_t command = static_cast<uint8_t>(head[zelk::trojan::kKeyLength + 2]);
  if (user == users->end() || !IsCRLF(std::span(head).subspan(zelk::trojan::kKeyLength, 2)) ||
      command != zelk::trojan::CommandTCP) {
    (void)conn->Close();
    co_return;
  }
  auto target = co_await socks5::ReadAddr0(*conn);
  std::array<std::byte, 2> crlf;
  if (!target || !co_await netio::ReadFull(*conn, crlf) || !IsCRLF(crlf)) {
    (void)conn->Close();
    co_return;
  }
  zelk::listener::inbound::Additions mine = *additions;
  mine.push_back(zelk::listener::inbound::WithInUser(user->second));
  auto [c, metadata] = zelk::listener::inbound::NewSocket(*target, std::move(conn), api::Type::Trojan, mine);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

}  // namespace

Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                      zelk::listener::inbound::Additions additions, const ServerConfig& config) {
  auto users = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const User& u : config.Users) {
    const auto key = zelk::trojan::NewKey(u.Password);
    (*users)[std::string(key.data(), key.size())] = u.Username;
  }
  return security::ServeSecured(
      lc, config.Listen, config.TLS, tunnel, std::move(additions), "TROJAN",
      [tunnel, users = Users(users)](netio::ConnPtr conn, std::shared_ptr<const zelk::listener::inbound::Additions> additions) {
        return ServeConn(tunnel, users, std::move(additions), std::move(conn));
      });
}

}  // namespace zelk::listener::trojan
