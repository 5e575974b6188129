// Many TCP streams over one Sudoku connection: after its handshake the client announces a
// multiplexed session (KIPTypeStartMux) and opens one stream per target, the opening carrying
// the encoded target address; the server accepts the streams and decodes their targets. The
// framing itself is the mux package's Sudoku framing. `MultiplexDialer` keeps one client
// session per outbound, creates it on demand and replaces it once it has died; after its first
// stream a background maintainer keeps a live session in place even while no stream is open.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/mux/session.h"

namespace zelk::sudoku {

class MultiplexClient {
 public:
  explicit MultiplexClient(mux::SessionPtr sess) : sess_(std::move(sess)) {}
  netio::Task<Result<netio::ConnPtr>> Dial(Context ctx, std::string address);
  void Close() {
    if (sess_) sess_->Close();
  }
  bool IsClosed() const { return !sess_ || sess_->IsClosed(); }

 private:
  mux::SessionPtr sess_;
};

// Announces the session on a handshaken connection and starts the client side on the
// awaiting task's executor.
netio::Task<Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(Context ctx, netio::ConnPtr conn);

class MultiplexServer {
 public:
  explicit MultiplexServer(mux::SessionPtr sess) : sess_(std::move(sess)) {}
  struct Accepted {
    netio::ConnPtr conn;
    std::string target;
  };
  // The next stream and its target.
  netio::Task<Result<Accepted>> AcceptTCP();
  void Close() {
    if (sess_) sess_->Close();
  }

 private:
  mux::SessionPtr sess_;
};

// The server side over a handshaken connection whose session message was KIPTypeStartMux, on
// the awaiting task's executor.
netio::Task<Result<std::shared_ptr<MultiplexServer>>> AcceptMultiplexServer(netio::ConnPtr conn);

// A connection whose Sudoku client handshake is complete.
using MultiplexBaseDialer = std::function<netio::Task<Result<netio::ConnPtr>>(Context)>;

class MultiplexDialer : public std::enable_shared_from_this<MultiplexDialer> {
 public:
  explicit MultiplexDialer(MultiplexBaseDialer dialBase) : dial_base_(std::move(dialBase)) {}
  ~MultiplexDialer();
  // A stream to address on the current session, or on a new one when the current one has
  // died (two attempts).
  netio::Task<Result<netio::ConnPtr>> Dial(Context ctx, std::string address);
  // Ends the dialer for good: its maintainer is told to stop (it ends at its next wake-up,
  // within 100 ms), its session is closed.
  Result<void> Close();
  // Keeps one live session: creates it (retrying after 250 ms, doubling up to 5 s), waits for
  // it to end, and 250 ms after that creates the next; until ctx ends or the dialer closes.
  static netio::Task<void> Maintain(std::weak_ptr<MultiplexDialer> self, Context ctx);

 private:
  void startMaintaining(const boost::asio::any_io_executor& ex);
  netio::Task<Result<std::shared_ptr<MultiplexClient>>> getOrCreateClient(Context ctx);
  void discardClient(const std::shared_ptr<MultiplexClient>& c);

  MultiplexBaseDialer dial_base_;
  std::mutex mu_;
  bool creating_ = false;
  std::shared_ptr<notify::Signal> create_done_;
  std::shared_ptr<MultiplexClient> client_;
  bool closed_ = false;
  bool maintaining_ = false;
  CancelFunc maintain_stop_;
};

Result<std::shared_ptr<MultiplexDialer>> NewMultiplexDialer(MultiplexBaseDialer dialBase);

}  // namespace zelk::sudoku
