// The handshake payloads of protocol version 2. The client's open-session request starts with
// its version range, its cipher suites in order of preference, an ephemeral X25519 key and a
// 16-byte salt; the server's open-session response is its status, the chosen version and
// suite, its own key and salt. Both are sealed under the static key of the suite that the
// client listed first.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/mieru/cipher.h"

namespace zelk::mieru {

inline constexpr uint8_t kProtocolVersion = 2;

enum class HandshakeStatus : uint8_t { Ok = 0, NoCommonVersion = 1, NoCommonSuite = 2 };

struct HandshakeRequest {
  uint8_t versionMin = kProtocolVersion;
  uint8_t versionMax = kProtocolVersion;
  std::vector<Suite> suites;  // 1 to 4
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 16> salt{};
};

struct HandshakeResponse {
  HandshakeStatus status = HandshakeStatus::Ok;
  uint8_t version = 0;
  Suite suite = Suite::XChaCha20Poly1305;
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 16> salt{};
};

inline constexpr size_t kResponseSize = 51;

std::vector<uint8_t> EncodeRequest(const HandshakeRequest& r);
// "mieru handshake request too short"; "invalid mieru suite count %d"; "unknown mieru suite %d".
// Bytes after the prefix are ignored.
Result<HandshakeRequest> DecodeRequest(std::span<const uint8_t> b);
std::vector<uint8_t> EncodeResponse(const HandshakeResponse& r);
// "mieru handshake response must be 51 bytes"; "unknown mieru suite %d".
Result<HandshakeResponse> DecodeResponse(std::span<const uint8_t> b);

// The server's choice for a request: the version (the lower of the two maxima, if both ranges
// allow it) and the first suite of the server's preference that the client lists.
HandshakeResponse Negotiate(const HandshakeRequest& req, std::span<const Suite> serverPreference);

}  // namespace zelk::mieru
