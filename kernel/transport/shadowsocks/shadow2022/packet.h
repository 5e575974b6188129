// The 2022 packets. AES methods: the separate header (session id, packet id) as one AES
// block under the key, then the body sealed with the session's subkey (derived from the key
// and the session id) under the header's last 12 bytes. ChaCha methods: a random 24-byte
// nonce, then session id, packet id and body sealed with the key itself (XChaCha). Body:
// type, timestamp, (server: the client's session id,) padding, SOCKS address, payload.
// Packet ids are checked against a sliding window per session.
//
// Through the packet interface both ends look like the AEAD packets: each datagram written
// or read is a SOCKS address followed by the payload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/shadowsocks/shadow2022/method.h"

namespace zelk::shadow2022 {

// Accepts each packet id once; ids older than the window are refused.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 64;
  bool Accept(uint64_t id);

 private:
  bool started_ = false;
  uint64_t top_ = 0;   // highest accepted id
  uint64_t bits_ = 0;  // bit i: top_ - i was accepted
};

// The wire form shared by both ends: sealing and opening one datagram in place.
class PacketCodec {
 public:
  // A client writes its separate headers under its first identity key when it has any (and
  // the identity headers behind them), else under the key; everything else uses the key.
  PacketCodec(MethodPtr method, bool server);
  bool Ok() const { return ok_; }
  const Method& method() const { return *method_; }

  struct Opened {
    uint64_t session_id;
    uint64_t packet_id;
    std::span<std::byte> body;  // type, timestamp, ... up to the payload's end
  };
  // Bytes in front of the body when sealing: separate header and identity headers, or nonce
  // and ids.
  size_t Front() const;
  // Seals body (already at out[Front(), Front() + n)) for the session; aead is the sending
  // session's AEAD (AES) or unused (ChaCha). Returns the datagram.
  std::span<std::byte> Seal(std::span<std::byte> out, size_t n, uint64_t session_id, uint64_t packet_id,
                            shadowaead::AEAD* aead);
  // Opens a datagram in place. AES: cached(session id) is the session's receiving AEAD or
  // nullptr; then a fresh one is made and left in `fresh` for the caller to keep once the
  // packet passed its checks. (Defined where it is used.)
  template <class Lookup>
  Result<Opened> Open(std::span<std::byte> pkt, shadowaead::AEADPtr& fresh, Lookup&& cached);

 private:
  // AES: the plain separate header (session id, packet id) of a datagram.
  Result<std::array<std::byte, 16>> DecryptHeader(std::span<const std::byte> pkt);
  // AES: opens the body with the receiving session's AEAD.
  Result<Opened> OpenAes(std::span<std::byte> pkt, const std::array<std::byte, 16>& header, shadowaead::AEAD& aead);
  // ChaCha: opens the whole datagram with the key.
  Result<Opened> OpenChacha(std::span<std::byte> pkt);

  MethodPtr method_;
  bool server_;
  bool ok_ = true;
  std::unique_ptr<AesBlock> send_block_, recv_block_;
  shadowaead::AEADPtr chacha_;
};

// Reading is the same at both ends: a datagram is opened in place and handed out as its
// address-and-payload part.
class SessionPacketConn : public net::WrappedPacketConn {
 public:
  SessionPacketConn(packet::EnhancePacketConnPtr pc, MethodPtr method, bool server)
      : WrappedPacketConn(std::move(pc)), codec_(std::move(method), server) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;

 protected:
  // Opens a datagram in place; returns its address-and-payload part.
  virtual Result<std::span<std::byte>> Unpack(std::span<std::byte> pkt, const netio::Addr& from) = 0;

  std::mutex mu_;  // the codec's contexts, the AEADs and the session state
  PacketCodec codec_;
};

class ClientPacketConn final : public SessionPacketConn {
 public:
  ClientPacketConn(packet::EnhancePacketConnPtr pc, MethodPtr method);
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  uint64_t SessionId() const { return session_id_; }

 private:
  Result<std::span<std::byte>> Unpack(std::span<std::byte> pkt, const netio::Addr& from) override;

  uint64_t session_id_;
  std::atomic<uint64_t> packet_id_{0};
  shadowaead::AEADPtr send_aead_;
  bool have_remote_ = false;
  uint64_t remote_id_ = 0;
  shadowaead::AEADPtr recv_aead_;
  ReplayWindow window_;
};

class ServerPacketConn final : public SessionPacketConn {
 public:
  ServerPacketConn(packet::EnhancePacketConnPtr pc, MethodPtr method);
  // `to` must be a client address a packet came from; the reply goes into its session.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;

 private:
  struct Session {
    uint64_t server_id;
    uint64_t next_packet = 0;
    shadowaead::AEADPtr recv_aead, send_aead;  // AES only
    ReplayWindow window;
  };
  Result<std::span<std::byte>> Unpack(std::span<std::byte> pkt, const netio::Addr& from) override;

  std::unordered_map<uint64_t, Session> sessions_;  // by the client's session id
  std::unordered_map<std::string, uint64_t> by_addr_;
};

std::shared_ptr<ClientPacketConn> NewClientPacketConn(netio::PacketConnPtr pc, MethodPtr method);
std::shared_ptr<ServerPacketConn> NewServerPacketConn(netio::PacketConnPtr pc, MethodPtr method);

}  // namespace zelk::shadow2022
