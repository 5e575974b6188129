// One stream of the V2Ray multiplexing framing (Mux.Cool) over a connection, as the
// v2ray-plugin client speaks it: a new-stream frame goes out with the first write, every
// write is a data frame, close sends the end frame. Frames are (numbers big-endian):
//   metadata length u16, stream id u16, status u8 (new 1, keep 2, end 3, keep-alive 4),
//   option u8 (1: a payload follows); new stream only: network u8 (TCP 1, UDP 2), port u16,
//   address (1 and 4 bytes IPv4, or 3 and 16 bytes IPv6); then, with a payload, its length
//   u16 and the bytes.
// One reader and one writer may run at once.
#pragma once

#include <atomic>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/net/wrapped.h"

namespace zelk::v2rayplugin {

inline constexpr size_t kMaxMetadata = 512;
inline constexpr size_t kMaxFramePayload = 0xFFFF;

enum Status : uint8_t { kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4 };
inline constexpr uint8_t kOptionData = 0x01;

class Mux final : public net::WrappedConn {
 public:
  // `frame`: the new-stream frame, sent with the first write.
  Mux(netio::ConnPtr conn, uint16_t id, std::vector<std::byte> frame, boost::asio::any_io_executor executor);

  // Payload of the current data frame; frames of other kinds are skipped.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  // One inner write: the new-stream frame (first write only) and the data frames of p (one
  // per 65,535 bytes). Reports p's length.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // Sends the end frame and closes the connection beneath, which a stuck end-frame write
  // does not hold up for more than a second.
  Result<void> Close() override;
  bool NeedHandshake() const override { return !opened_.load(); }

 private:
  netio::Task<Result<void>> Skip(size_t n);
  static netio::Task<void> SendEnd(std::shared_ptr<Mux> self);

  boost::asio::any_io_executor executor_;
  std::atomic<uint16_t> id_;
  std::vector<std::byte> pending_;  // the new-stream frame until the first write
  std::atomic<bool> opened_{false};
  size_t remain_ = 0;  // payload of the current data frame not read yet
  std::atomic<bool> closed_{false};
};

// The new-stream frame for a stream to host (an IP literal; another name is an error) and
// port over the network "udp" or, for any other name, TCP; nothing is sent yet.
Result<std::shared_ptr<Mux>> NewMux(netio::ConnPtr conn, uint16_t id, uint16_t port, std::string_view host,
                                    std::string_view network, boost::asio::any_io_executor executor);

}  // namespace zelk::v2rayplugin
