#include <utility>

#include "kernel/api/tunnel.h"

namespace zelk::api {
namespace {

// Joins one inbound datagram to its metadata; the key is taken once, since the tunnel hashes
// it to keep all datagrams of one source in one worker queue.
class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)),
        key_(packet_ ? packet_->LocalAddr().String() : std::string()) {}

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  const std::string& Key() const override { return key_; }
  netio::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  MetadataPtr Metadata() const override { return metadata_; }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    auto packet = packet_;  // outlives the adapter while the reply is in flight
    co_return co_await packet->WriteBack(b, std::move(addr));
  }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace zelk::api
