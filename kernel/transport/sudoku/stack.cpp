/*
 * Stacks the codec connections of each side over one raw connection, so that what one peer writes
 * with a table the other reads with the same one.
 */
#include "kernel/transport/sudoku/stack.h"

#include "kernel/transport/sudoku/obfs/sudoku/packed.h"

namespace zelk::sudoku {

netio::Task<Result<void>> DirectionalConn::Flush() {
  Result<void> first;
  for (auto& f : flushers_) {
    if (!f) continue;
    auto r = co_await f();
    // A failing flusher does not stop the later ones; the first error is kept and any others are
    // dropped.
    if (!r && first) first = std::move(r);
  }
  co_return first;
}

netio::ConnPtr buildClientObfsConn(netio::ConnPtr conn, const ProtocolConfig& cfg, const TablePtr& table) {
  auto uplink = NewConn(conn, table, cfg.PaddingMin, cfg.PaddingMax, false);
  TablePtr down = OppositeDirection(table);
  netio::ConnPtr reader;
  if (!cfg.EnablePureDownlink) {
    reader = std::make_shared<PackedConn>(conn, down, cfg.PaddingMin, cfg.PaddingMax);
  } else if (down.get() != table.get()) {
    reader = NewConn(conn, down, cfg.PaddingMin, cfg.PaddingMax, false);
  }
  // No reader was made because the downlink is pure and both directions share one table, so the
  // uplink codec reads as well.
  if (!reader) return uplink;
  return std::make_shared<DirectionalConn>(std::move(conn), std::move(reader), std::move(uplink),
                                           std::vector<Flusher>{});
}

ServerStack buildServerObfsConn(netio::ConnPtr conn, const ProtocolConfig& cfg, const TablePtr& table, bool record) {
  auto uplink = NewConn(conn, table, cfg.PaddingMin, cfg.PaddingMax, record);
  auto down =
      NewServerDownlinkWriter(conn, OppositeDirection(table), cfg.PaddingMin, cfg.PaddingMax, cfg.EnablePureDownlink);
  // The uplink is copied, not moved, because the returned stack hands it out too.
  auto dc =
      std::make_shared<DirectionalConn>(std::move(conn), uplink, std::move(down.writer), std::move(down.flushers));
  return {std::move(uplink), std::move(dc)};
}

}  // namespace zelk::sudoku
