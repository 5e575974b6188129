// The request handler of a mekya server: every request names its session in X-Session-ID,
// brings the client's datagrams in its body, and is answered by a streaming response that
// carries the server's datagrams back.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/transport/mekya/packet_conn.h"
#include "kernel/transport/xhttp/server.h"

namespace zelk::mekya {

// A request body longer than this is refused (413) rather than held in memory.
inline constexpr size_t kMaxRequestBody = 8 << 20;
// Sessions one server holds at once: a new id beyond them is refused (500) until some expire.
inline constexpr size_t kMaxSessions = 4096;
// A session without a request for this long (and no response streaming) is ended; clients
// poll far more often while they are in use.
inline constexpr auto kSessionIdle = std::chrono::minutes(5);
// How often the listener looks for idle sessions.
inline constexpr auto kSweepInterval = std::chrono::seconds(30);

class server : public std::enable_shared_from_this<server> {
 public:
  server(const Context& ctx, Config cfg, std::shared_ptr<wrappedPacketConn> packetConn, boost::asio::any_io_executor ex)
      : ctx_(ctx), cfg_(std::move(cfg)), packet_conn_(std::move(packetConn)), executor_(std::move(ex)) {}

  // 400 "invalid session id", 400 with the body's read error, 500 with the registration
  // error, 400 with the bundle error; else 200 and the streamed datagrams.
  netio::Task<void> ServeHTTP(xhttp::ResponseWriter& w, xhttp::Request& req);

  // The stored session of the id, else a new one registered with the packet connection;
  // "mekya: too many sessions" when kMaxSessions are held.
  Result<std::shared_ptr<serverSession>> getSession(const std::string& id, const std::optional<netio::Addr>& remote);
  void removeSession(const std::string& id, const serverSession* s);
  size_t Sessions() const;
  // Ends every session idle since `since`; how many.
  size_t ExpireIdle(Clock::time_point since);

 private:
  const Context ctx_;
  const Config cfg_;
  const std::shared_ptr<wrappedPacketConn> packet_conn_;
  const boost::asio::any_io_executor executor_;  // where the sessions' readers run
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<serverSession>> sessions_;
};

// Reads a request body whole; "mekya: request body too large" beyond the limit. The body is
// left open: under HTTP/2 it is also the stream the answer goes out on.
netio::Task<Result<std::string>> ReadBody(const netio::ConnPtr& body, size_t limit);

}  // namespace zelk::mekya
