// One SSH client connection and the direct-tcpip channels on it. libssh sessions are not
// thread-safe and do their own polling, so each connection gets a thread of its own that
// makes every libssh call of the session: the blocking handshake and authentication first,
// then a non-blocking event loop that opens channels and moves their bytes. libssh talks to
// one end of a socket pair; the other end is relayed to the dialled connection by kernel
// tasks, so the server may be reached through any dialer. Channels are netio::Conn streams
// usable from any task; they hand bytes to the thread through bounded queues.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/ssh/keys.h"
#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"

namespace zelk::outbound::ssh {

struct ClientSettings {
  std::string host;  // server host, for libssh's bookkeeping only
  std::string user;
  std::string password;
  PrivateKey key;
  std::vector<std::string> hostKeys;  // wire forms; empty: any key is accepted
  std::string hostKeyAlgorithms;      // comma-separated; empty: the library's list
  std::string version;                // client version text wanted
};

class Client {
 public:
  struct Impl;
  Client(std::shared_ptr<Impl> impl, netio::ConnPtr server, netio::ConnPtr pipe,
         std::shared_ptr<notify::Signal> pumpsDone)
      : impl_(std::move(impl)), server_(std::move(server)), pipe_(std::move(pipe)), pumps_done_(std::move(pumpsDone)) {}
  ~Client();

  // The SSH handshake over conn, bounded by ctx. On failure conn is closed.
  static netio::Task<Result<std::shared_ptr<Client>>> Connect(Context ctx, netio::ConnPtr conn,
                                                              std::shared_ptr<const ClientSettings> settings);

  // A direct-tcpip channel to host:port, bounded by ctx.
  netio::Task<Result<netio::ConnPtr>> Open(Context ctx, std::string host, uint16_t port);
  // Ends the connection; every channel fails.
  Result<void> Close();
  // Completes when the connection has ended (the server or Close ended it) and its
  // sockets are closed.
  netio::Task<void> Wait();
  bool Closed() const;

 private:
  // The thread shares impl_ and holds no kernel socket: those stay here, on the I/O side.
  std::shared_ptr<Impl> impl_;
  netio::ConnPtr server_;  // the dialled connection
  netio::ConnPtr pipe_;    // our end of libssh's socket pair
  std::shared_ptr<notify::Signal> pumps_done_;
};

}  // namespace zelk::outbound::ssh
