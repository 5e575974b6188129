// The server side of mekya on a stream listener (already behind the inbound's TLS when it has
// one): HTTP/1.1 and HTTP/2 (also without negotiation) are served on it, each session becomes
// a client address of one packet connection, and an mKCP listener over that packet connection
// yields the streams that Accept hands out.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "kernel/common/netio/tcp.h"
#include "kernel/transport/mekya/server.h"
#include "kernel/transport/mkcp/listener.h"

namespace zelk::mekya {

// How long a served HTTP connection may stay silent both ways.
inline constexpr auto kHTTPIdleTimeout = std::chrono::seconds(240);

class Listener final : public netio::TcpListener, public std::enable_shared_from_this<Listener> {
 public:
  ~Listener() override;

  // The next mKCP connection; "use of closed network connection" once the mKCP listener is
  // closed.
  netio::Task<Result<Accepted>> Accept() override;
  // Stops serving HTTP (closing the served connections), closes the mKCP listener, the
  // packet connection and the outer listener; the outer listener's error, if any. Later
  // calls do nothing.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return outer_->LocalAddr(); }

  const std::shared_ptr<server>& Handler() const { return server_; }

 private:
  friend Result<std::shared_ptr<Listener>> Start(const boost::asio::any_io_executor& ex, Context ctx,
                                                 std::shared_ptr<netio::TcpListener> outer, Config cfg);
  explicit Listener(std::shared_ptr<netio::TcpListener> outer) : outer_(std::move(outer)) {}
  static netio::Task<void> Serve(std::shared_ptr<Listener> self);
  static netio::Task<void> ServeOne(std::weak_ptr<Listener> self, netio::ConnPtr conn);
  // Ends idle sessions every kSweepInterval until the listener closes.
  static netio::Task<void> Sweep(std::weak_ptr<server> server, std::shared_ptr<notify::Signal> closed);
  // False once closed (the connection is then closed).
  bool Track(const netio::ConnPtr& conn);
  void Untrack(const netio::ConnPtr& conn);

  const std::shared_ptr<netio::TcpListener> outer_;
  std::shared_ptr<wrappedPacketConn> packet_conn_;
  std::shared_ptr<mkcp::Listener> mkcp_;
  std::shared_ptr<server> server_;
  boost::asio::any_io_executor executor_;
  AfterFuncStop watch_;
  std::mutex mu_;
  std::set<netio::ConnPtr> served_;
  bool closed_ = false;
  std::shared_ptr<notify::Signal> closed_signal_ = notify::Signal::Make();
};

// The mKCP listener's error (its authenticator) is returned. The listener serves on `ex` and
// closes itself when ctx ends; a failure of the outer listener other than its closing ends
// the mKCP side too.
Result<std::shared_ptr<Listener>> Start(const boost::asio::any_io_executor& ex, Context ctx,
                                        std::shared_ptr<netio::TcpListener> outer, Config cfg);
// Start on the awaiting task's executor.
netio::Task<Result<std::shared_ptr<Listener>>> Listen(Context ctx, std::shared_ptr<netio::TcpListener> outer,
                                                      Config cfg);

}  // namespace zelk::mekya
