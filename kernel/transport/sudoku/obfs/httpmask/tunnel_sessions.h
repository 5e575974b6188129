// The server's table of the tunnel's stream and poll sessions. A session is an in-memory
// pipe: its tunnel end is the Sudoku server's connection, its session end is written by
// uploads (strictly in sequence order) and read by pulls (one at a time; a newer pull takes
// over). Downlink bytes stay pending until a pull has written them, so a broken pull loses
// nothing. A session idle for its lifetime without a pull is reaped.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::sudoku::httpmask {

// The pull that serves a session now: stopping it closes its HTTP connection.
struct sessionPullLease {
  std::shared_ptr<notify::Signal> cancel = notify::Signal::Make();
  std::shared_ptr<notify::Signal> done = notify::Signal::Make();
  netio::ConnPtr rawConn;
  void stop() {
    if (cancel->Closed()) return;
    cancel->Close();
    if (rawConn) (void)rawConn->Close();
  }
};

struct tunnelSession {
  netio::ConnPtr conn;  // the session end of the pipe
  TimePoint lastActive;
  bool uplinkClosed = false, downlinkClosed = false;  // under the table's lock
  std::shared_ptr<notify::Signal> closed = notify::Signal::Make();

  notify::AsyncMutex uploadMu;  // held across one upload
  uint64_t nextUploadSeq = 1;

  std::mutex pullMu;
  std::shared_ptr<sessionPullLease> pull;

  std::mutex downlinkMu;
  std::vector<std::byte> pendingDownlink;
};

struct sessionTable {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<tunnelSession>> sessions;
};

// The session of the token, its activity refreshed; nullptr when none.
std::shared_ptr<tunnelSession> sessionGet(sessionTable& t, const std::string& token);
// Refreshes the activity; false when the token no longer maps to this very session.
bool sessionTouch(sessionTable& t, const std::string& token, const std::shared_ptr<tunnelSession>& s);
void sessionClose(sessionTable& t, const std::string& token);
// The uplink (fin) or the downlink (the Sudoku server's end of stream) is over; both over
// removes the session.
void sessionHalfClose(sessionTable& t, const std::string& token, bool uplink);
void closeAllSessions(sessionTable& t);

// Removes the session once it has been idle for ttl without a pull.
netio::Task<void> reapLater(std::shared_ptr<sessionTable> t, std::string token, std::chrono::milliseconds ttl);

// Applies one upload in sequence order: repeated numbers succeed without writing, a number
// ahead is "upload sequence gap".
netio::Task<Result<void>> writeSessionUpload(sessionTable& t, const std::string& token,
                                             const std::shared_ptr<tunnelSession>& s, uint64_t seq,
                                             std::span<const std::byte> data);
inline constexpr std::string_view kSequenceGap = "upload sequence gap";

// The pending downlink: stored only when nothing is pending; acknowledged from the front.
std::vector<std::byte> pendingDownlink(tunnelSession& s);
void storeDownlink(tunnelSession& s, std::span<const std::byte> b);
void acknowledgeDownlink(tunnelSession& s, size_t n);

// Takes the session's pull over for conn (stopping and awaiting an older one); nullptr when
// the session is gone.
netio::Task<std::shared_ptr<sessionPullLease>> beginSessionPull(sessionTable& t, const std::string& token,
                                                                const std::shared_ptr<tunnelSession>& s,
                                                                netio::ConnPtr conn);
void endSessionPull(tunnelSession& s, const std::shared_ptr<sessionPullLease>& lease);

// 16 random bytes in URL-safe base64 without padding.
Result<std::string> newSessionToken();

}  // namespace zelk::sudoku::httpmask
