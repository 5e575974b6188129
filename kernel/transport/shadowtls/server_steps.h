// The pieces the server's version routines share: what a routine returns, the helper-task
// adapters, and the relays that end a connection served to a handshake server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/transport/shadowtls/record.h"
#include "kernel/transport/shadowtls/server.h"

namespace zelk::shadowtls {

struct Served {
  netio::ConnPtr conn;
  std::string user;  // empty: no user
};

netio::Task<Result<Served>> serverV1(Context ctx, netio::ConnPtr conn, std::shared_ptr<const ServerConfig> config);
netio::Task<Result<Served>> serverV2(Context ctx, netio::ConnPtr conn, std::shared_ptr<const ServerConfig> config);
netio::Task<Result<Served>> serverV3(Context ctx, netio::ConnPtr conn, std::shared_ptr<const ServerConfig> config);

// A copier's result in the shape the task queue carries.
netio::Task<Result<Bytes>> AsTaskResult(netio::Task<Result<void>> work);
netio::Task<Result<Bytes>> CopyAll(netio::ConnPtr dst, netio::ConnPtr src);

// Relays both ways until both directions end; both connections end closed. The context's
// end closes them and is the error; otherwise ErrConnectionRelayed().
netio::Task<Result<Served>> RelayToFallback(Context ctx, netio::ConnPtr client, netio::ConnPtr handshake);

// After a copy direction: an error closes both connections, a clean end half-closes dst.
void finishCopyDirection(const netio::ConnPtr& dst, const netio::ConnPtr& src, const Result<Bytes>& result);

// The errors that say more than "the connection ended", joined line by line; none when
// nothing remains.
std::optional<Error> joinCopyErrors(const std::vector<Error>& errors);

// Closes the connection when the scope ends, on every way out of a routine.
struct CloseOnExit {
  netio::ConnPtr conn;
  ~CloseOnExit() {
    if (conn) (void)conn->Close();
  }
};

}  // namespace zelk::shadowtls
