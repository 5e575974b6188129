// The TUIC version 5 client: one QUIC connection to the server at a time, authenticated on a
// unidirectional stream as soon as it is up; every TCP relay a bidirectional stream that starts
// with Connect, every UDP association an id of its own whose packets go out by datagram or
// stream and come back through the receive tasks. A network error drops the connection and
// the next call dials a new one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kernel/transport/tuic/types/client_base.h"
#include "kernel/transport/tuic/v5/command.h"

namespace zelk::tuic::v5 {

struct ClientOption {
  std::array<std::byte, 16> Uuid{};
  std::string Password;
  types::UdpRelayMode UdpRelayMode = types::UdpRelayMode::Datagram;
  size_t MaxUdpRelayPacketSize = MaxRelayPayloadV5;
  // At most this many minus one relays and associations run at once on a connection.
  int64_t MaxOpenStreams = 100;
};

class Client final : public types::ClientBase<uint16_t, Packet>, public std::enable_shared_from_this<Client> {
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

}  // namespace zelk::tuic::v5
