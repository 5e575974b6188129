// Connections dialled ahead of need for the tunnel's HTTP client. A new session sends its
// authorisation, first pull and first upload in quick succession, each on a connection of its
// own (the server closes every request's connection); while the authorisation is in flight a
// few connections to the server are opened (TLS included) and parked for a short while, and
// the client's dials take them instead of paying for a TCP and TLS handshake each. One
// process-wide limiter bounds the parked and pending connections of all clients together.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"

namespace zelk::sudoku::httpmask {

inline constexpr size_t kPreconnectLimit = 64;
inline constexpr auto kPreparedConnLifetime = std::chrono::seconds(4);
inline constexpr auto kPreconnectDeadline = std::chrono::seconds(4);
inline constexpr auto kTLSDialLimit = std::chrono::seconds(10);

// Entries are taken without waiting; each is given back through its release operation, which
// runs at most once.
class preconnectLimiter {
 public:
  explicit preconnectLimiter(size_t capacity = kPreconnectLimit) : capacity_(capacity) {}
  // The release operation, or none when every entry is taken.
  std::function<void()> acquire();
  size_t inUse() const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  size_t used_ = 0;
};
// The one limiter of the process.
const std::shared_ptr<preconnectLimiter>& processPreconnectLimiter();

struct preparedConn {
  netio::ConnPtr conn;
  // Where the connection's socket lives: only tasks there may use it.
  boost::asio::any_io_executor executor;
  TimePoint expiresAt{};
  std::function<void()> release;
  TimerHandle expiry;  // stopped when the connection leaves the pool another way
  void releaseSlot() {
    if (auto r = std::exchange(release, nullptr)) r();
  }
};

class preparedConnPool : public std::enable_shared_from_this<preparedConnPool> {
 public:
  using ConnDial = std::function<netio::Task<Result<netio::ConnPtr>>(Context)>;

  explicit preparedConnPool(std::shared_ptr<preconnectLimiter> limiter) : limiter_(std::move(limiter)) {}
  ~preparedConnPool();

  // Opens connections on ex until count of those on ex are parked or pending; done (when given)
  // runs once every connection started here has been parked or dropped, or at once when none
  // starts.
  void fill(Context ctx, int count, ConnDial dial, std::function<void()> done, const boost::asio::any_io_executor& ex);
  // The oldest connection parked on the calling task's executor, waiting while one is pending
  // there; nullptr when none is (the caller dials fresh). A socket serves only tasks of its own
  // executor, so one parked by another task of a shared client stays for that one. The
  // context's error when it ends while waiting.
  netio::Task<Result<netio::ConnPtr>> take(Context ctx);
  // Closes the parked connections; close also ends the pool for good.
  void close();
  void clearIdle();

  size_t parked() const;
  int pending() const;
  // Connections handed out so far.
  size_t served() const;

 private:
  void notifyLocked();
  void expire(const std::shared_ptr<preparedConn>& entry);
  void drain(bool markClosed);
  // Parked and pending connections of ex.
  int heldOnLocked(const boost::asio::any_io_executor& ex) const;
  static netio::Task<void> worker(std::shared_ptr<preparedConnPool> self, boost::asio::any_io_executor ex, Context ctx,
                                  ConnDial dial, std::shared_ptr<std::function<void()>> done,
                                  std::shared_ptr<int> left);

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<preparedConn>> ready_;
  std::vector<boost::asio::any_io_executor> pending_;  // one per connection being opened
  std::shared_ptr<notify::Signal> changed_ = notify::Signal::Make();
  bool closed_ = false;
  std::shared_ptr<preconnectLimiter> limiter_;
  size_t served_ = 0;
};

// The dial operations of the tunnel's HTTP client: connections to the URL host come from the
// pool when one is parked or pending, all others are dialled fresh. The URL host is dialled at
// the dial address, and its TLS name is the server name.
class preconnectDialer : public std::enable_shared_from_this<preconnectDialer> {
 public:
  preconnectDialer(std::string urlHost, std::string dialAddr, std::string serverName,
                   std::shared_ptr<const ca::TLSConfig> tlsConfig, DialFunc dial,
                   std::shared_ptr<preparedConnPool> pool)
      : url_host_(std::move(urlHost)),
        dial_addr_(std::move(dialAddr)),
        server_name_(std::move(serverName)),
        tls_config_(std::move(tlsConfig)),
        dial_(std::move(dial)),
        pool_(std::move(pool)) {}

  // Starts opening count connections (TLS ones with the flag) that outlive the caller's
  // context but not its deadline nor 4 s; the operation returned abandons those still being
  // opened.
  std::function<void()> preconnect(const Context& ctx, bool tls, int count, const boost::asio::any_io_executor& ex);

  netio::Task<Result<netio::ConnPtr>> dialContext(Context ctx, std::string network, std::string address);
  netio::Task<Result<netio::ConnPtr>> dialTLSContext(Context ctx, std::string network, std::string address);
  netio::Task<Result<netio::ConnPtr>> dialFresh(Context ctx, std::string network, std::string address);
  netio::Task<Result<netio::ConnPtr>> dialTLSFresh(Context ctx, std::string network, std::string address);

  void close() {
    if (pool_) pool_->close();
  }
  void clearIdle() {
    if (pool_) pool_->clearIdle();
  }
  const std::shared_ptr<preparedConnPool>& pool() const { return pool_; }

 private:
  netio::Task<Result<netio::ConnPtr>> dialPooled(Context ctx, std::string network, std::string address, bool tls);

  std::string url_host_, dial_addr_, server_name_;
  std::shared_ptr<const ca::TLSConfig> tls_config_;
  DialFunc dial_;
  std::shared_ptr<preparedConnPool> pool_;
};

}  // namespace zelk::sudoku::httpmask
