/*
 * Decides what becomes of a freshly opened tunnel connection, and marks a server-side one with its
 * user hash so that later code can ask for it.
 */
#include "kernel/transport/sudoku/obfs/httpmask/early.h"

namespace zelk::sudoku::httpmask {

netio::Task<Result<netio::ConnPtr>> applyEarlyHandshakeOrUpgrade(netio::ConnPtr conn, const ClientEarlyHandshake* early,
                                                                 UpgradeFunc upgrade) {
  // An early handshake that is not ready falls through to the upgrade, but a wrap that fails ends
  // the call without trying it.
  if (early && early->WrapConn && (!early->Ready || early->Ready())) {
    auto w = early->WrapConn(conn);
    if (!w) co_return Fail(std::move(w.error()));
    co_return *w ? std::move(*w) : conn;
  }
  if (upgrade) {
    auto u = co_await upgrade(conn);
    if (!u) co_return Fail(std::move(u.error()));
    co_return *u ? std::move(*u) : conn;
  }
  co_return conn;
}

netio::ConnPtr wrapEarlyHandshakeConn(netio::ConnPtr conn, std::string userHash) {
  return std::make_shared<EarlyHandshakeConn>(std::move(conn), std::move(userHash));
}

std::optional<std::string> EarlyHandshakeUserHash(const netio::ConnPtr& conn) {
  // Looks at the outermost connection only, so a further wrapper around it hides the hash.
  if (auto* e = dynamic_cast<EarlyHandshakeConn*>(conn.get())) return e->UserHash();
  return std::nullopt;
}

}  // namespace zelk::sudoku::httpmask
