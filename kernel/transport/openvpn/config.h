// The configuration of one OpenVPN client session: filled once by the outbound, normalised and
// checked against the client options this kernel speaks (routed tun device, UDP or TCP, seven
// data ciphers, five digests, an inline CA, certificate or user/password login, at most one
// control-packet protection) by Prepare, read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/transport/openvpn/packet.h"

namespace zelk::transport::openvpn {

struct ClientConfig {
  std::string RemoteHost;
  uint16_t RemotePort = 0;
  std::string Proto, Dev, Cipher, Auth, CompLZO;
  std::string CA, Cert, Key;  // inline PEM texts
  std::string TLSAuth, TLSCrypt;
  std::string KeyDirection;
  std::string Username, Password;
  std::map<std::string, std::string> PeerInfo;
  std::chrono::nanoseconds PingInterval{0}, PingRestart{0}, TransitionWindow{0};
  bool TransitionWindowSet = false;
  Bytes TLSCryptKey, TLSAuthKey, TLSCryptV2Key, TLSCryptV2WrappedKey;  // filled by Prepare
  std::string TLSCryptV2;
  std::vector<std::string> DataCiphers;
  std::string FallbackCipher;

  // Normalises in place, checks, decodes the control keys.
  Result<void> Prepare();
  // The checks alone, on normalised values; the first failure.
  Result<void> ValidateInstallScriptSubset() const;
  // The data cipher for the server's list and pushed cipher.
  Result<std::string> NegotiateCipher(const std::vector<std::string>& serverCiphers, std::string_view pushed) const;
  size_t DataCipherKeyLength() const;
  // host:port, an IPv6 host in brackets.
  std::string RemoteAddress() const;
  // The key transition window after a rekey.
  std::chrono::nanoseconds Window() const;
};

std::string normalizeProto(std::string_view proto);
std::string normalizeCipher(std::string_view cipher);
std::string normalizeCompLZO(std::string_view comp);
// 32, 24 or 16 bytes by the cipher's name.
size_t CipherKeyLength(std::string_view cipher);
bool IsSupportedCipher(std::string_view cipher);

}  // namespace zelk::transport::openvpn
