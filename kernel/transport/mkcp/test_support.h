// Test support: a transport that keeps what a connection sends, and one that hands every
// datagram to another connection (optionally dropping some), so that two connections talk
// without sockets.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/transport/mkcp/conn.h"

namespace zelk::mkcp::testing {

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class RecordingTransport final : public Transport {
 public:
  netio::Task<Result<void>> WriteDatagram(std::span<const std::byte> d) override {
    std::lock_guard lock(mu);
    datagrams.emplace_back(d.begin(), d.end());
    co_return Result<void>{};
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  // The segments sent so far (read with reader), and forgets them.
  std::vector<Segment> Take(const PacketReader& reader) {
    std::lock_guard lock(mu);
    std::vector<Segment> out;
    for (auto& d : datagrams)
      for (auto& s : reader.Read(d)) out.push_back(std::move(s));
    datagrams.clear();
    return out;
  }

  std::mutex mu;
  std::vector<std::vector<std::byte>> datagrams;
  bool closed = false;
};

// Delivers to `peer` through its reader; `drop` may refuse a datagram by its index.
class LinkTransport final : public Transport {
 public:
  LinkTransport(PacketReader reader, std::function<bool(size_t)> drop = nullptr)
      : reader_(std::move(reader)), drop_(std::move(drop)) {}
  void Connect(std::shared_ptr<Conn> peer) { peer_ = peer; }

  netio::Task<Result<void>> WriteDatagram(std::span<const std::byte> d) override {
    const size_t index = sent_++;
    if (drop_ && drop_(index)) co_return Result<void>{};
    auto peer = peer_.lock();
    if (!peer) co_return Result<void>{};
    std::vector<std::byte> copy(d.begin(), d.end());
    auto segments = reader_.Read(copy);
    for (const auto& s : segments) {
      if (std::holds_alternative<DataSegment>(s)) ++dataSegments;
      if (auto* a = std::get_if<AckSegment>(&s)) {
        ++ackSegments;
        ackNumbers += a->numbers.size();
      }
    }
    peer->Input(std::move(segments));
    co_return Result<void>{};
  }
  void Close() override { closed = true; }

  bool closed = false;
  // What was delivered: data segments (copies included), acknowledgements and the numbers in them.
  std::atomic<size_t> dataSegments = 0, ackSegments = 0, ackNumbers = 0;

 private:
  PacketReader reader_;
  std::function<bool(size_t)> drop_;
  std::weak_ptr<Conn> peer_;
  size_t sent_ = 0;
};

}  // namespace zelk::mkcp::testing
