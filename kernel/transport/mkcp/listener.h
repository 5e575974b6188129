// Listening: any number of conversations over one or more packet connections on one port,
// each handed out as a stream connection once its first datagram arrives. Conversations are
// told apart by the sender's address and the conversation number; a first datagram that
// opens with a close command starts none. Each packet connection has a receive task on its
// own executor (where its operations must run), and a conversation's flush task runs on the
// executor of the packet connection it arrived on, which also carries its replies.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/context/end_post.h"
#include "kernel/transport/mkcp/conn.h"

namespace zelk::mkcp {

// A packet connection and the executor its operations must run on.
struct Socket {
  boost::asio::any_io_executor executor;
  netio::PacketConnPtr pc;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Connections that wait for Accept; a new conversation beyond them waits for room.
  static constexpr size_t kAcceptBacklog = 1024;
  // Datagrams read at once after a wake-up, and the packet socket's buffers when it is one.
  static constexpr int kBurst = 64;
  static constexpr int kSocketBuffer = 4 << 20;

  ~Listener();

  // The next new conversation; "use of closed network connection" once closed (a
  // conversation already waiting may still be handed out first).
  netio::Task<Result<netio::ConnPtr>> Accept();
  // Closes the packet connections and terminates every conversation at once, without a
  // close handshake. Never fails; later calls do nothing.
  Result<void> Close();
  netio::Addr Addr() const { return sockets_.front().pc->LocalAddr(); }

 private:
  friend Result<std::shared_ptr<Listener>> Start(std::vector<Socket> sockets, Context ctx, Config cfg);
  class SessionTransport;
  using SessionKey = std::pair<std::string, uint16_t>;
  struct Session {
    std::shared_ptr<Conn> conn;
    const Transport* transport;
  };

  Listener(std::vector<Socket> sockets, Config cfg, SecurityPtr security);
  static netio::Task<void> ReadLoop(std::shared_ptr<Listener> self, size_t socket);
  netio::Task<void> OnReceive(std::span<std::byte> datagram, netio::Addr from, size_t socket);
  // Waits for room in the accept queue; false once the listener is closed.
  netio::Task<bool> Enqueue(std::shared_ptr<Conn> c);
  void Remove(const SessionKey& key, const Transport* transport);

  const std::vector<Socket> sockets_;
  const Config cfg_;
  const SecurityPtr security_;
  const PacketReader reader_;
  std::optional<EndPost> watch_;

  std::mutex mu_;
  std::optional<std::map<SessionKey, Session>> sessions_;  // absent once closed
  std::deque<std::shared_ptr<Conn>> accept_;
  notify::WaitList acceptors_, room_;
  bool closed_ = false;
};

// Builds the authenticator (its error is returned) and starts serving the sockets (at least
// one, all on one port: SO_REUSEPORT sockets, over which the system spreads the senders by
// their addresses). The listener closes itself when ctx ends or a read of any socket fails.
Result<std::shared_ptr<Listener>> Start(std::vector<Socket> sockets, Context ctx, Config cfg);
// One socket, pc on `ex`.
Result<std::shared_ptr<Listener>> Start(const boost::asio::any_io_executor& ex, Context ctx, netio::PacketConnPtr pc,
                                        Config cfg);
// Start on the awaiting task's executor.
netio::Task<Result<std::shared_ptr<Listener>>> Listen(Context ctx, netio::PacketConnPtr pc, Config cfg);

}  // namespace zelk::mkcp
