/*
 * Turns the two handshake payloads into bytes and back, and picks the version and suite for a
 * request. Key and salt follow the short head as raw bytes, so the decoders find them by offset:
 * fixed in a response, shifted by the suite count in a request. Negotiate fills in the status,
 * version and suite alone; its caller adds the key and salt before encoding.
 */
#include "kernel/transport/mieru/handshake.h"

#include <algorithm>

namespace zelk::mieru {

std::vector<uint8_t> EncodeRequest(const HandshakeRequest& r) {
  std::vector<uint8_t> b = {r.versionMin, r.versionMax, static_cast<uint8_t>(r.suites.size())};
  for (Suite s : r.suites) b.push_back(static_cast<uint8_t>(s));
  b.insert(b.end(), r.publicKey.begin(), r.publicKey.end());
  b.insert(b.end(), r.salt.begin(), r.salt.end());
  return b;
}

Result<HandshakeRequest> DecodeRequest(std::span<const uint8_t> b) {
  if (b.size() < 3) return Fail(Error("mieru handshake request too short"));
  HandshakeRequest r;
  r.versionMin = b[0];
  r.versionMax = b[1];
  const size_t count = b[2];
  if (count < 1 || count > 4) return Failf("invalid mieru suite count {}", count);
  // The needed length depends on the count, so it is checked again before any suite is read: 2
  // suites need 3 + 2 + 32 + 16 = 53 bytes, with the key at 5 and the salt at 37.
  if (b.size() < 3 + count + 32 + 16) return Fail(Error("mieru handshake request too short"));
  for (size_t i = 0; i < count; ++i) {
    if (!KnownSuite(b[3 + i])) return Failf("unknown mieru suite {}", b[3 + i]);
    r.suites.push_back(static_cast<Suite>(b[3 + i]));
  }
  std::copy_n(b.begin() + 3 + count, 32, r.publicKey.begin());
  std::copy_n(b.begin() + 3 + count + 32, 16, r.salt.begin());
  return r;
}

std::vector<uint8_t> EncodeResponse(const HandshakeResponse& r) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(r.status), r.version, static_cast<uint8_t>(r.suite)};
  b.insert(b.end(), r.publicKey.begin(), r.publicKey.end());
  b.insert(b.end(), r.salt.begin(), r.salt.end());
  return b;
}

Result<HandshakeResponse> DecodeResponse(std::span<const uint8_t> b) {
  if (b.size() != kResponseSize) return Fail(Error("mieru handshake response must be 51 bytes"));
  HandshakeResponse r;
  r.status = static_cast<HandshakeStatus>(b[0]);
  r.version = b[1];
  if (!KnownSuite(b[2])) return Failf("unknown mieru suite {}", b[2]);
  r.suite = static_cast<Suite>(b[2]);
  std::copy_n(b.begin() + 3, 32, r.publicKey.begin());
  std::copy_n(b.begin() + 35, 16, r.salt.begin());
  return r;
}

HandshakeResponse Negotiate(const HandshakeRequest& req, std::span<const Suite> serverPreference) {
  HandshakeResponse out;
  // A client range of 1 to 3 gives min(3, 2) = 2, not below max(1, 2) = 2, so version 2 is chosen.
  // A range of 3 to 4 gives 2 < 3 and is refused, with the version left at 0.
  const uint8_t version = std::min(req.versionMax, kProtocolVersion);
  if (version < std::max(req.versionMin, kProtocolVersion)) {
    out.status = HandshakeStatus::NoCommonVersion;
    return out;
  }
  for (Suite s : serverPreference) {
    if (std::find(req.suites.begin(), req.suites.end(), s) != req.suites.end()) {
      out.version = version;
      out.suite = s;
      return out;
    }
  }
  out.status = HandshakeStatus::NoCommonSuite;
  return out;
}

}  // namespace zelk::mieru
