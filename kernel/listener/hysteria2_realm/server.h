// The rendezvous state of one realm service: realms by name, sessions by id, per-IP counts,
// the pending connect attempts of each session and its queue of events. Every operation is
// one route's work on an already read request; the HTTP layer only waits where a route waits
// (the event stream, a connect), woken through the wakers registered here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/listener/hysteria2_realm/fields.h"

namespace re2 {
class RE2;
}

namespace zelk::hysteria2_realm {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr size_t kEventCapacity = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr auto kConnectWait = std::chrono::seconds(10);
inline constexpr std::string_view kDefaultRealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";

struct sessionEvent {
  std::string kind;
  std::string data;  // the JSON text of the event's data
};
// "event: <kind>\ndata: <json>\n\n".
std::string formatEvent(const sessionEvent& e);

// The one-slot answer queue of a pending nonce.
struct pendingSlot {
  std::optional<std::vector<std::string>> addresses;  // set once, by the connect response
  bool closed = false;                                // the session ended first
  std::function<void()> wake;                         // the waiting connect's waker
};

struct session {
  std::string id;
  std::string realmID;
  std::vector<std::string> addresses;
  TimePoint expires;
  std::deque<sessionEvent> events;
  bool closed = false;  // doubles as the fired `done` signal
  std::string clientIP;
  std::map<std::string, std::shared_ptr<pendingSlot>> pending;
  // Event-stream readers to wake when an event is queued or the session ends.
  std::map<uint64_t, std::function<void()>> wakers;
};
using SessionPtr = std::shared_ptr<session>;

// What a request carries that the routes read.
struct Call {
  std::string realm;          // the {id} path segment
  std::string authorization;  // the "Authorization" header
  std::string body;           // at most kBodyLimit bytes; longer bodies are cut by the reader
  bool bodyTooLong = false;
  std::string remote;  // client IP (clientIP)
};

// A connect that has notified the session and now waits for its answer.
struct ConnectAttempt {
  SessionPtr s;
  std::string nonce;
  std::string obfs;
  std::vector<std::string> snapshot;
  std::shared_ptr<pendingSlot> slot;
  std::string realm;
  std::string remote;
};
enum class WaitEnd { kAnswered, kTimedOut, kSessionEnded };

class server {
 public:
  // Without a pattern the default pattern is compiled.
  static Result<std::shared_ptr<server>> newServer(std::string realmToken, int64_t maxRealms, int64_t maxRealmsPerIP,
                                                   std::string proxyHeader,
                                                   std::optional<std::string> realmNamePattern);
  ~server();

  const std::string& proxyHeader() const { return proxy_header_; }
  bool validRealm(std::string_view id) const;

  Reply registerRealm(const Call& c, TimePoint now);
  Reply deregister(const Call& c, TimePoint now);
  Reply heartbeat(const Call& c, TimePoint now);
  Reply connectResponse(const Call& c, std::string_view nonce, TimePoint now);
  // The session whose events the caller streams, or the error reply.
  std::variant<Reply, SessionPtr> openEvents(const Call& c, TimePoint now);
  // The attempt to wait for, or the reply when the connect ends at once.
  std::variant<Reply, ConnectAttempt> beginConnect(const Call& c, TimePoint now);
  // The reply after the wait; removes the nonce from the session.
  Reply finishConnect(const ConnectAttempt& a, WaitEnd end);
  // Removes the nonce of an attempt whose request went away.
  void cancelPending(const ConnectAttempt& a);

  // Takes the queued events; false once the session has ended (after its last events).
  bool takeEvents(const SessionPtr& s, std::vector<sessionEvent>& out);
  uint64_t addWaker(const SessionPtr& s, std::function<void()> wake);
  void removeWaker(const SessionPtr& s, uint64_t id);
  // Sets the waker of an attempt's slot; false when the slot is already filled or closed.
  bool armAttempt(const ConnectAttempt& a, std::function<void()> wake);

  // Ends every session whose expiry is earlier than now.
  void reaper(TimePoint now);
  size_t realmCount() const;

 private:
  server() = default;
  SessionPtr liveSession(const Call& c, TimePoint now) const;
  void removeSessionLocked(const SessionPtr& s, std::vector<std::function<void()>>& wakes);
  void removeSession(const SessionPtr& s);
  bool removeExpiredSession(const SessionPtr& s, TimePoint now);
  bool sendEvent(const SessionPtr& s, sessionEvent e);

  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionPtr> realms_;
  std::unordered_map<std::string, SessionPtr> sessions_;
  std::unordered_map<std::string, int64_t> ip_counts_;
  std::string realm_token_;
  int64_t max_realms_ = 0;
  int64_t max_realms_per_ip_ = 0;
  std::string proxy_header_;
  std::unique_ptr<re2::RE2> realm_id_pattern_;
  uint64_t next_waker_ = 1;
};

}  // namespace zelk::hysteria2_realm
