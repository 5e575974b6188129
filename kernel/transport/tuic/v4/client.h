// The TUIC version 4 client: one QUIC connection at a time, authenticated with the shared token
// on a unidirectional stream; each TCP relay a bidirectional stream that starts with Connect and
// is answered with Response (checked at once, or with fast open at the first read); each UDP
// association a 32-bit id. Only a client for UDP receives anything.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kernel/transport/tuic/types/client_base.h"
#include "kernel/transport/tuic/v4/packet_conn.h"

namespace zelk::tuic::v4 {

struct ClientOption {
  std::array<std::byte, 32> Token{};  // GenTKN of the token text
  types::UdpRelayMode UdpRelayMode = types::UdpRelayMode::Datagram;
  std::chrono::milliseconds RequestTimeout{8000};
  size_t MaxUdpRelayPacketSize = 1252;
  bool FastOpen = false;
  int64_t MaxOpenStreams = 100;
};

class Client final : public types::ClientBase<uint32_t, Packet>, public std::enable_shared_from_this<Client> {
 public:
  // `udp`: the client serves UDP associations (the pool keeps TCP and UDP clients apart).
  static std::shared_ptr<Client> New(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dial);
  explicit Client(std::shared_ptr<const ClientOption> option);  // use New
  ~Client() override;

  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, api::MetadataPtr metadata) override;

 private:
  struct Receivers;

  const std::shared_ptr<const ClientOption> option_;
};

}  // namespace zelk::tuic::v4
