// The client the TUIC outbound holds for one server: every TCP relay and every UDP
// association goes to the least loaded of several clients, each with its own QUIC connection
// (TCP and UDP on separate sets); a client at its stream limit makes the pool open another,
// and clients idle for 30 minutes are closed when the next choice passes them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/transport/tuic/types/types.h"
#include "kernel/transport/tuic/v4/client.h"
#include "kernel/transport/tuic/v5/client.h"

namespace zelk::tuic {

class PoolClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Makes a client for TCP (udp false) or UDP; by default a version 5 client of the option.
  using ClientMaker = std::function<types::ClientPtr(bool udp)>;

  PoolClient(std::shared_ptr<const v5::ClientOption> option, types::DialFunc dial);
  // Every client a version 4 one.
  PoolClient(std::shared_ptr<const v4::ClientOption> option, types::DialFunc dial);
  PoolClient(ClientMaker maker, Clock now);
  ~PoolClient();

  static constexpr auto kIdleTimeout = std::chrono::minutes(30);

  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata);
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, api::MetadataPtr metadata);

  // The clients of one kind, newest first.
  std::vector<types::ClientPtr> Clients(bool udp);

 private:
  struct List {
    std::mutex mu;
    std::vector<types::ClientPtr> clients;  // newest first
  };
  List& ListOf(bool udp) { return udp ? udp_ : tcp_; }
  types::ClientPtr GetClient(bool udp);
  types::ClientPtr NewClient(bool udp);
  types::ClientPtr NewClientLocked(List& list, bool udp);  // under list.mu

  ClientMaker maker_;
  Clock now_;
  List tcp_, udp_;
};

}  // namespace zelk::tuic
