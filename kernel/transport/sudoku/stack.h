// The two directions of a Sudoku connection are encoded apart: the uplink (client to server)
// always in the grid encoding with the configured table, the downlink with the table of the
// opposite direction, in the grid encoding (pure downlink) or packed. `DirectionalConn` joins
// a reader of one direction and a writer of the other over one connection; the builders stack
// the codec connections for each side.
#pragma once

#include <memory>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/sudoku/config.h"
#include "kernel/transport/sudoku/obfs/sudoku/codec.h"

namespace zelk::sudoku {

class DirectionalConn final : public net::WrappedConn {
 public:
  DirectionalConn(netio::ConnPtr conn, netio::ConnPtr reader, netio::ConnPtr writer, std::vector<Flusher> flushers)
      : WrappedConn(std::move(conn)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        flushers_(std::move(flushers)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return reader_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return writer_->Write(p); }
  // A packed writer holds no bits between writes, so closing needs no flush of its own.
  Result<void> CloseWrite() override { return CloseWriteOf(*writer_); }
  bool SupportsCloseWrite() const override { return true; }
  // Runs the flush operations (the packed writer's last padding opportunity).
  netio::Task<Result<void>> Flush();

  // Swaps the writer during the server handshake, before anything else writes.
  void ReplaceWriter(netio::ConnPtr writer, std::vector<Flusher> flushers) {
    writer_ = std::move(writer);
    flushers_ = std::move(flushers);
  }
  const netio::ConnPtr& Reader() const { return reader_; }
  const netio::ConnPtr& Writer() const { return writer_; }

 private:
  netio::ConnPtr reader_, writer_;
  std::vector<Flusher> flushers_;
};

// The client's encoded connection over conn: the uplink codec itself when it also reads the
// downlink, else a DirectionalConn.
netio::ConnPtr buildClientObfsConn(netio::ConnPtr conn, const ProtocolConfig& cfg, const TablePtr& table);

struct ServerStack {
  std::shared_ptr<Conn> uplink;  // to stop recording or recover the recorded bytes
  std::shared_ptr<DirectionalConn> conn;
};
ServerStack buildServerObfsConn(netio::ConnPtr conn, const ProtocolConfig& cfg, const TablePtr& table, bool record);

}  // namespace zelk::sudoku
