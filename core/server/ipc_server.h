// The one IPC connection of the core process: dialled once to the UI's endpoint, read by one
// loop that hands every call to a task of its own, and written one whole frame at a time by
// any number of senders (replies, pushed batches).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/semaphore.h"

namespace zelk::core {

// Connects to the IPC address: a decimal integer (optional sign included) names a TCP port on
// 127.0.0.1 ("127.0.0.1:" + the text as given); anything else is a Unix socket path, reached
// as ConnectUnixAsRealUser does.
netio::Task<Result<netio::ConnPtr>> DialIpc(const std::string& address);
bool IsDecimalAddress(const std::string& address);
// Connects a blocking Unix stream socket to the path with the real user's file-system
// identity and admits only a listener of the real user; gives the connected descriptor.
Result<int> ConnectUnixAsRealUser(const std::string& path);

class IpcServer {
 public:
  // Called for every frame payload that the read loop took; runs in the read loop's task
  // and must only start work (a task per call), never wait for it.
  using PayloadHandler = std::function<void(std::string payload)>;

  static IpcServer& Instance();

  // dial, report the milestone, serve; returns when the connection has ended.
  netio::Task<void> StartServer(const std::string& address, PayloadHandler on_payload);
  netio::Task<void> Serve(netio::ConnPtr conn, PayloadHandler on_payload);

  // Writes one encoded payload as a frame on the current connection. Never fails: delivery
  // errors go to standard error and the frame is dropped.
  netio::Task<void> Send(std::string payload);

  bool Connected();

 private:
  AsyncMutex send_lock_;  // one frame on the wire at a time; taken before conn_lock_
  std::mutex conn_lock_;  // guards the connection slot
  netio::ConnPtr conn_;
  boost::asio::any_io_executor conn_ex_;  // the connection's strand: writes run there
};

}  // namespace zelk::core
