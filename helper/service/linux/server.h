// The helper's HTTP server on its Unix socket. It admits only the owner: every accepted
// connection whose peer UID (SO_PEERCRED) is not the owner's, root included, is closed before
// a byte is read or written. Each admitted connection is served on its own strand; the
// routes decide every reply.
#pragma once

#include <memory>
#include <string>

#include "helper/service/hub/error.h"
#include "helper/service/hub/message_log.h"
#include "helper/service/hub/owner.h"
#include "helper/service/hub/routes.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::helper_linux {

inline constexpr std::string_view kHelperSocketPath = "/run/zelkcloud/helper.sock";

struct ServerConfig {
  std::string socket_path{kHelperSocketPath};
  hub::OwnerIdentity owner;
};

class HelperServer {
 public:
  HelperServer(Runtime& runtime, ServerConfig config, std::shared_ptr<hub::HelperRoutes> routes,
               std::shared_ptr<hub::MessageLog> log);
  ~HelperServer();
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // Removes a leftover socket file, binds and listens, and gives the socket file mode 0660.
  hub::HelperResult<void> Bind();
  // Starts accepting (after Bind).
  void Start();
  // Stops accepting and asks every open connection to finish: an idle one closes at once, a
  // busy one after the reply it is serving. Safe from any thread, more than once.
  void Shutdown();
  // Blocks until, after Shutdown, the accept loop has ended and the last connection closed.
  void WaitDrained();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::helper_linux
