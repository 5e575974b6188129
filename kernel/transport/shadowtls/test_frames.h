// Test support: ClientHello and ServerHello frames built field by field, and a connected
// in-memory pair of streams (kernel TCP sockets on loopback) for the record layers.
#pragma once

#include <string>
#include <vector>

#include "kernel/transport/shadowtls/record.h"

namespace zelk::shadowtls::testframes {

inline void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

inline Bytes Extension(uint16_t type, const Bytes& data) {
  Bytes e;
  Put16(e, type);
  Put16(e, data.size());
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// server_name data with one entry of each (type, name).
inline Bytes ServerNameData(const std::vector<std::pair<uint8_t, std::string>>& entries) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    Put16(list, name.size());
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes data;
  Put16(data, list.size());
  data.insert(data.end(), list.begin(), list.end());
  return data;
}

// Wraps a handshake body in a handshake message and a record.
inline Bytes HandshakeFrame(uint8_t type, const Bytes& body) {
  Bytes f = {kHandshake, 3, 1};
  Put16(f, body.size() + 4);
  f.push_back(type);
  f.push_back(0);
  Put16(f, body.size());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A ClientHello with a 32-byte session id, one suite, no compression and the extensions
// (none at all when `extensions` is null).
inline Bytes ClientHelloFrame(const Bytes* extensions, size_t sessionIDLen = 32) {
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0xaa);  // random
  body.push_back(uint8_t(sessionIDLen));
  body.insert(body.end(), sessionIDLen, 0xbb);
  Put16(body, 2);
  Put16(body, 0x1301);
  body.push_back(1);
  body.push_back(0);
  if (extensions) {
    Put16(body, extensions->size());
    body.insert(body.end(), extensions->begin(), extensions->end());
  }
  return HandshakeFrame(kClientHello, body);
}

inline Bytes ClientHelloWithName(const std::string& name) {
  Bytes ext = Extension(0, ServerNameData({{0, name}}));
  return ClientHelloFrame(&ext);
}

// A ServerHello with a 32-byte session id and the extensions.
inline Bytes ServerHelloFrame(const Bytes& extensions) {
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0x5e);
  body.push_back(32);
  body.insert(body.end(), 32, 0x51);
  Put16(body, 0x1301);
  body.push_back(0);
  Put16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());
  return HandshakeFrame(kServerHello, body);
}

inline Bytes Record(uint8_t type, const Bytes& payload, uint8_t minor = 3) {
  Bytes f = {type, 3, minor};
  Put16(f, payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace zelk::shadowtls::testframes
