// Key method 2: the records the client and the server exchange inside TLS once it is up (key
// sources, options string, login, peer info), and the derivation of the data-channel keys from
// them with the TLS 1.0 pseudo-random function under OpenVPN's labels.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/transport/openvpn/packet.h"

namespace zelk::transport::openvpn {

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{}, Random2{};
};
struct KeySource2 {
  KeySource Client, Server;
};

struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options, Username, Password, PeerInfo;
  Bytes MarshalClient() const;
};

struct KeyMaterial {
  Bytes SendCipherKey, SendHMACKey, RecvCipherKey, RecvHMACKey;
};

// The two errors that say more bytes must come first.
Error ErrKM2TooShort();      // "key method 2 packet too short"
Error ErrStringTruncated();  // "openvpn string truncated"
bool NeedsMoreKM2Bytes(const Error& e);

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string user,
                                                   std::string pass);
// The server's record and the bytes it occupies.
Result<std::pair<KeyMethod2Record, size_t>> ParseServerKeyMethod2RecordConsumed(std::span<const uint8_t> b);
// Whether the bytes hold a whole server record with its three trailing strings, and its length.
std::pair<bool, size_t> RecordComplete(std::span<const uint8_t> b);
bool looksLikeFollowingTLSControl(std::span<const uint8_t> b);

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO);
std::string InstallScriptPeerInfo(std::string_view cipher, const std::vector<std::string>& dataCiphers,
                                  std::string_view compLZO, const std::map<std::string, std::string>& peerInfo);

Bytes openvpnPRF(std::span<const uint8_t> secret, std::string_view label, std::vector<std::span<const uint8_t>> seed,
                 size_t n);
// "unsupported data cipher key length %d".
Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& src, const SessionID& client, const SessionID& server,
                                            size_t keyLength);

}  // namespace zelk::transport::openvpn
