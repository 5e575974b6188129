// Opening a mieru session on a connection, either side. The client seals its open-session
// request under the static key of its first suite and the current slot; the server finds the
// user, slot and suite whose key opens it (users whose hint matches first), refuses a replayed
// nonce or a timestamp off its clock by more than a minute without answering, and answers
// under the same key. Both then switch to the session keys and run the SOCKS5 conversation
// that names the destination.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/transport/mieru/handshake.h"
#include "kernel/transport/mieru/replay.h"
#include "kernel/transport/mieru/session.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::mieru {

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandUDPAssociate = 3;

struct ClientProfile {
  std::string username;
  std::string password;
  std::vector<Suite> suites = {Suite::XChaCha20Poly1305};
  NowFunc now = [] { return WallClock::now(); };
  Padding padding;
};

// The session opened for the command and destination (SOCKS address form), after the server's
// success reply. A response that no suite and slot opens is a time-out ("... check the clocks").
netio::Task<Result<SessionPtr>> ClientOpen(netio::ConnPtr raw, const ClientProfile& profile, uint8_t command,
                                           std::span<const std::byte> target);

struct ServerUser {
  std::string name;
  std::string password;
};

struct ServerProfile {
  std::vector<ServerUser> users;
  bool userHintIsMandatory = false;
  std::vector<Suite> preference = {kAllSuites.begin(), kAllSuites.end()};
  NowFunc now = [] { return WallClock::now(); };
  Padding padding;
  std::shared_ptr<ReplayWindow> replay = std::make_shared<ReplayWindow>();
};

// What a client asked for, SOCKS5 style.
struct Request {
  uint8_t command = 0;
  std::string fqdn;         // empty for an IP destination
  std::vector<uint8_t> ip;  // 4 or 16 bytes; empty for a name
  uint16_t port = 0;
  socks5::Addr target;  // the same in SOCKS address form
};

struct Accepted {
  SessionPtr session;  // User() names the authenticated user
  Request request;
};

// A failure before authentication ("mieru: no user's key opens the request", a replay, a bad
// timestamp) leaves nothing written; the caller closes the connection.
netio::Task<Result<Accepted>> ServerOpen(netio::ConnPtr raw, const ServerProfile& profile);

// The 10-byte SOCKS5 success reply the server's handler writes into the session.
netio::Task<Result<void>> WriteSuccessReply(netio::Conn& session);

}  // namespace zelk::mieru
