// The helper's HTTP server on its Unix socket. It admits only the owner: every accepted
// connection whose peer UID (SO_PEERCRED) is not the owner's, root included, is closed before
// a byte is read or written. Each admitted connection is served on its own strand, over
// HTTP/1.1 or, when it opens with the HTTP/2 preface, over HTTP/2; the routes decide every
// reply for both.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "helper/service/hub/error.h"
#include "helper/service/hub/message_log.h"
#include "helper/service/hub/owner.h"
#include "helper/service/hub/routes.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::helper_linux {

inline constexpr std::string_view kHelperSocketPath = "/run/zelkcloud/helper.sock";

struct ServerLimits {
  // A connection with no complete request this long after it was accepted or after its last
  // reply is closed, so that silent clients cannot use up the descriptors.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Connections beyond this many open ones are closed at accept.
  size_t max_connections = 256;
  // Takes one pending connection off the listening socket, non-blocking and close-on-exec, or
  // fails with errno set (accept4 when empty). The tests stand in for it to make accepting
  // fail as it does in a process that has run out of descriptors.
  std::function<int(int listen_fd)> accept;
};

struct ServerConfig {
  std::string socket_path{kHelperSocketPath};
  hub::OwnerIdentity owner;
  ServerLimits limits;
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
  // busy one after the reply it is serving, an HTTP/2 one sends GOAWAY and closes after its
  // open streams. Safe from any thread, more than once.
  void Shutdown();
  // Blocks until, after Shutdown, the accept loop has ended and the last connection closed.
  void WaitDrained();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::helper_linux
