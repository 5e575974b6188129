// The server's PUSH_REPLY options (addresses, routes, DNS servers, cipher, peer id, auth
// token, continuation) and the zero-terminated control messages of the TLS stream around them:
// splitting, fatal messages (AUTH_FAILED, RESTART, HALT, EXIT) as errors, continued replies
// and auth-pending notices merged into one record.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kernel/common/netio/addr.h"
#include "kernel/transport/openvpn/packet.h"

namespace zelk::transport::openvpn {

struct IPPrefix {
  netio::IPAddr addr;
  int bits = 0;
  bool operator==(const IPPrefix&) const = default;
  std::string String() const;
};

struct PushReply {
  std::string Raw;
  std::vector<IPPrefix> Prefixes, Routes;
  std::vector<netio::IPAddr> DNS;
  uint32_t PeerID = 0xFFFFFF;
  bool Redirect = false, BlockIPv6 = false;
  std::vector<std::string> DataCiphers;
  std::string Cipher, AuthTokenUser, AuthTokenPass;
  int PushContinuation = 0;
  bool HasPushReply = false;
  std::chrono::nanoseconds AuthPendingTimeout{0};
  std::chrono::steady_clock::time_point authPendingUntil{};  // unset until anchored
  bool hasAuthPending = false;

  bool CarriesAuthPending() const { return hasAuthPending || AuthPendingTimeout.count() != 0; }
  // (user, token, true) when a token was pushed.
  std::tuple<std::string, std::string, bool> AuthToken() const;
};

Result<PushReply> parsePushReplyInner(std::string_view message);
std::vector<std::string> splitPushOptions(std::string_view message);
Result<IPPrefix> parseIPv4Ifconfig(std::string_view addr, std::string_view second);
Result<IPPrefix> parseIPv4Route(std::string_view network, std::string_view mask);
Result<PushReply> parseAuthPendingTimeout(std::string_view message);

Error ErrAuthFailed();        // "openvpn authentication failed"
Error ErrServerTerminated();  // "openvpn server terminated the control session"

struct SplitMessages {
  std::vector<std::string> messages;
  Bytes rest;
};
SplitMessages splitControlMessages(std::span<const uint8_t> b);
// The error the complete messages call for, or none.
std::optional<Error> controlMessageError(std::span<const uint8_t> b);
struct TakenPush {
  std::optional<PushReply> reply;
  Bytes rest;
  bool complete = false;
};
TakenPush takePushReply(std::span<const uint8_t> b);
// Sets the auth-pending deadline once: the anchor (now when unset) plus the timeout.
void anchorAuthPendingDeadline(std::optional<PushReply>& reply, std::chrono::steady_clock::time_point anchor);
std::optional<PushReply> mergePushReply(const std::optional<PushReply>& older, std::optional<PushReply> newer);
inline constexpr size_t kTLSControlLimit = 1 << 20;
// "openvpn TLS control buffer exceeds %d bytes".
Result<void> appendTLSControl(Bytes& buffer, std::span<const uint8_t> more);

}  // namespace zelk::transport::openvpn
