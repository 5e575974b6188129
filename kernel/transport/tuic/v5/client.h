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

#include "kernel/common/singleflight/singleflight.h"
#include "kernel/transport/tuic/types/types.h"
#include "kernel/transport/tuic/v5/inbox.h"

namespace zelk::tuic::v5 {

struct ClientOption {
  std::array<std::byte, 16> Uuid{};
  std::string Password;
  types::UdpRelayMode UdpRelayMode = types::UdpRelayMode::Datagram;
  size_t MaxUdpRelayPacketSize = MaxRelayPayloadV5;
  // At most this many minus one relays and associations run at once on a connection.
  int64_t MaxOpenStreams = 100;
};

class Client final : public types::Client, public std::enable_shared_from_this<Client> {
 public:
  // `udp`: the client serves UDP associations (the pool keeps TCP and UDP clients apart).
  static std::shared_ptr<Client> New(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dial);
  Client(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dial);
  // The last holder's release ends the connection at once.
  ~Client() override;

  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, api::MetadataPtr metadata) override;
  int64_t OpenStreams() const override { return open_streams_.load(); }
  std::chrono::steady_clock::time_point LastVisited() const override;
  void SetLastVisited(std::chrono::steady_clock::time_point t) override;
  void Close() override;

  // How long a closed relay or association still counts as open.
  static constexpr auto kReleaseDelay = std::chrono::seconds(5);

 private:
  struct Receivers;
  netio::Task<Result<types::QuicLive>> GetQuicConn(Context ctx);
  netio::Task<Result<types::QuicLive>> DialNew(Context ctx);
  // Counts one more relay or association; the limit's error when it is reached.
  Result<void> TakeStream();
  // After the delay, one fewer open; the last one of a closed client ends its connection.
  void ReleaseLater(types::QuicLive live);
  void DeferQuicConn(const types::QuicLive& live, const std::optional<Error>& err);
  // Drops and closes `which` (the current connection when none) and ends every association.
  void ForceClose(std::optional<types::QuicLive> which, const std::string& reason);
  std::shared_ptr<Inbox> FindInput(uint16_t id);
  void DropInput(uint16_t id);

  const std::shared_ptr<const ClientOption> option_;
  const bool udp_;
  const types::DialFunc dial_;
  singleflight::Group<types::QuicLive> dialing_;
  std::mutex mu_;
  std::optional<types::QuicLive> live_;                          // under mu_
  std::unordered_map<uint16_t, std::shared_ptr<Inbox>> inputs_;  // under mu_
  std::atomic<int64_t> open_streams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> last_visited_{0};
};

}  // namespace zelk::tuic::v5
