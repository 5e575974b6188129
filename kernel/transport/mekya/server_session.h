// The server side of one mekya session: the datagrams of its requests queue for the mKCP
// listener, and the listener's datagrams for the session queue for its streaming responses.
// A session is also its client's datagram address for the mKCP listener.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/transport/mekya/config.h"
#include "kernel/transport/mekya/queue.h"
#include "kernel/transport/xhttp/server.h"

namespace zelk::mekya {

class server;

// One streaming response; cancelled when it ends or a newer one displaces it.
struct writingConnection {
  Context ctx;
  CancelFunc cancel;
};

class serverSession : public std::enable_shared_from_this<serverSession> {
 public:
  serverSession(const Context& parent, std::string id, std::optional<netio::Addr> remote, std::weak_ptr<server> owner,
                const Config& cfg);
  ~serverSession();

  // The datagrams of a request body, each queued (waiting for room): a bundle cut short fails
  // with "unexpected EOF" after the datagrams before it were queued; the end of the session
  // with its context's error.
  netio::Task<Result<void>> ingest(std::span<const std::byte> body);
  // The next datagram from the client, cut to p; the context's error once the session ended.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p);
  // Queues a datagram for the client without waiting: dropped (and reported written) when the
  // queue is full; the context's error once the session ended, unless there is room.
  Result<size_t> Write(std::span<const std::byte> p);
  // Leaves the server's table and ends the session.
  void Close();
  // Streams queued datagrams as bundles until the duration or size limit, the session's end,
  // a newer response displacing this one, or `gone` (the client went away).
  netio::Task<void> writeResponse(xhttp::ResponseWriter& w, std::shared_ptr<notify::Signal> gone);

  const std::string& ID() const { return session_id_; }
  const netio::Addr& Addr() const { return addr_; }
  const Context& ctx() const { return ctx_; }
  size_t WritingConnections() const;
  // No request came since `since` and no response streams now.
  bool IdleSince(Clock::time_point since) const;
  // A request of the session arrived.
  void Touch() { last_active_.store(Clock::now().time_since_epoch().count()); }

 private:
  std::shared_ptr<writingConnection> beginWritingConnection();
  void finishWritingConnection(const std::shared_ptr<writingConnection>& wc);

  Context ctx_;
  CancelFunc cancel_;
  const std::string session_id_;
  const netio::Addr addr_;
  const std::weak_ptr<server> server_;
  WaitQueue<buf::Buffer> writer_chan_;
  WaitQueue<buf::Buffer> reader_chan_;
  const int max_write_size_;
  const std::chrono::milliseconds max_write_duration_;
  const int max_simultaneous_write_connection_;
  mutable std::mutex writing_mu_;
  std::list<std::shared_ptr<writingConnection>> writing_conns_;  // oldest first
  std::atomic<Clock::rep> last_active_{Clock::now().time_since_epoch().count()};
};

// A session's datagram address: network "tcp" and its client's address (both empty when the
// request's remote address was no TCP address), with the session id carried where String()
// does not show it, so that replies find their session even when two share a client address.
netio::Addr SessionAddr(const std::optional<netio::Addr>& remote, const std::string& id);
std::string SessionOf(const netio::Addr& a);

}  // namespace zelk::mekya
