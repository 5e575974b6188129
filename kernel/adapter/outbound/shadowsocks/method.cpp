/*
 * Turns a cipher name and a password into the client side of Shadowsocks. New checks the name and
 * builds the cipher; the dial methods then wrap a connection or packet socket in that cipher and
 * put the destination in front of what is sent. A built Method is shared as const, so one object
 * serves many connections.
 */
#include "kernel/adapter/outbound/shadowsocks/method.h"

#include <algorithm>
#include <array>

#include "kernel/adapter/outbound/shadowsocks/packet_conn.h"
#include "kernel/adapter/outbound/shadowsocks/request_conn.h"

namespace zelk::outbound::shadowsocks {
namespace {

// The names a Shadowsocks entry may give; the cipher library decides which it can build.
constexpr std::array<std::string_view, 39> kMethodNames = {
    "none",
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305",
    "rabbit128-poly1305",
    "aes-128-ccm",
    "aes-192-ccm",
    "aes-256-ccm",
    "aes-128-gcm-siv",
    "aes-256-gcm-siv",
    "aegis-128l",
    "aegis-256",
    "aez-384",
    "deoxys-ii-256-128",
    "lea-128-gcm",
    "lea-192-gcm",
    "lea-256-gcm",
    "ascon128",
    "ascon128a",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305",
    "2022-blake3-aes-128-ccm",
    "2022-blake3-aes-256-ccm",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "rc4-md5",
    "chacha20-ietf",
    "xchacha20",
    "chacha20",
};

}  // namespace

Result<MethodPtr> Method::New(std::string_view name, std::string_view password) {
  // The match is exact and runs on the name as given, so "AES-128-GCM" fails, and so does "dummy",
  // although that is a name the library is handed below.
  if (std::find(kMethodNames.begin(), kMethodNames.end(), name) == kMethodNames.end()) {
    return Fail(Error("unknown method: " + std::string(name)));
  }
  // The library's name for no encryption is "dummy"; the other names pass through unchanged.
  auto cipher = zelk::shadowsocks::core::PickCipher(name == "none" ? "dummy" : name, {}, password);
  if (!cipher) return Fail(std::move(cipher.error()));
  return std::make_shared<const Method>(std::move(*cipher));
}

// RequestConn sits outside the cipher, so the destination it adds is encrypted along with the
// payload.
netio::ConnPtr Method::DialEarlyConn(netio::ConnPtr conn, socks5::Addr destination) const {
  return std::make_shared<RequestConn>(cipher_->StreamConn(std::move(conn)), std::move(destination));
}

netio::Task<Result<netio::ConnPtr>> Method::DialConn(netio::ConnPtr conn, socks5::Addr destination) const {
  auto c = cipher_->StreamConn(std::move(conn));
  // Written through the cipher connection, not the raw one. If the write fails the caller gets the
  // error and no connection.
  if (auto w = co_await c->Write(destination); !w) co_return Fail(std::move(w.error()));
  co_return c;
}

packet::EnhancePacketConnPtr Method::DialPacketConn(netio::PacketConnPtr pc, netio::Addr server) const {
  return std::make_shared<PacketConn>(cipher_->PacketConn(std::move(pc)), std::move(server));
}

}  // namespace zelk::outbound::shadowsocks
