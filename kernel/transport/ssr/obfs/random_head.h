// random_head: the client's first write sends a random head ended by its inverted CRC-32 and
// holds the data back; the server's first segment is swallowed, and that read releases the
// held data. From then on both directions pass unchanged.
#pragma once

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/ssr/obfs/obfs.h"
#include "kernel/transport/ssr/obfs/send_queue.h"

namespace zelk::ssr::obfs {

class RandomHead final : public Obfs {
 public:
  explicit RandomHead(Base base) : base_(std::move(base)) {}
  netio::ConnPtr StreamConn(netio::ConnPtr c) const override;

 private:
  Base base_;
};

// 4 to 99 random bytes and the complement of their CRC-32, little-endian.
std::vector<std::byte> RandomHeadBytes();

class RandomHeadConn final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  bool NeedHandshake() const override;
  bool WriterReplaceable() const override;
  bool ReaderReplaceable() const override;

 private:
  mutable SendQueue send_;  // its mutex guards the flags and held_
  bool has_sent_header_ = false;
  bool raw_trans_sent_ = false;
  bool raw_trans_recv_ = false;
  std::vector<std::byte> held_;  // written before the server's first segment
};

}  // namespace zelk::ssr::obfs
