// The client of a realm rendezvous service (its public HTTP JSON API): a server registers its
// realm and keeps it alive, follows its event stream and answers each connect attempt with
// its fresh addresses; a client asks to connect and gets the server's addresses. Requests
// authenticate with "Authorization: Bearer <token>": the realm token, or the session id.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/http/http.h"
#include "kernel/transport/hysteria2/event_stream.h"
#include "kernel/transport/hysteria2/punch.h"

namespace zelk::hysteria2 {

// The public documents' STUN servers, for a realm configured without any.
inline const std::vector<std::string> kDefaultStunServers = {"stun.nextcloud.com:3478", "stun.sip.us:3478",
                                                             "global.stun.twilio.com:3478"};

using RealmLookup = std::function<netio::Task<Result<std::vector<netio::IPAddr>>>(Context ctx, std::string host)>;

// At most this many of the addresses a rendezvous hands over are punched towards, so that it
// cannot choose how many datagrams we send.
inline constexpr size_t kMaxPunchAddresses = 8;

struct RealmOptions {
  std::string server_url;  // the service's base, "https://host[:port][/prefix]"
  std::string token;       // the realm token
  std::string realm_id;
  std::vector<std::string> stun_servers;  // "host:port"; empty: kDefaultStunServers
  // How the requests reach the service: its dialer or proxy, and the TLS settings.
  std::vector<http::OptionFunc> http;
  // Looks the STUN servers' names up; null: IP literals only.
  RealmLookup lookup;
};

struct RealmSession {
  std::string id;
  int ttl = 0;
};

struct PunchRequest {
  std::vector<std::string> addresses;  // the client's
  punch::Nonce nonce;
  punch::Key key;
};

// The service's refusals read "realm: <what> failed: <status> <error>: <message>".
class RealmAPI {
 public:
  explicit RealmAPI(RealmOptions options) : o_(std::move(options)) {}
  const RealmOptions& Options() const { return o_; }

  netio::Task<Result<RealmSession>> Register(Context ctx, std::vector<std::string> addresses);
  // Empty addresses keep the registered ones.
  netio::Task<Result<void>> Heartbeat(Context ctx, std::string session, std::vector<std::string> addresses);
  netio::Task<Result<void>> Deregister(Context ctx, std::string session);
  // The session's events as they come: `on_event` for each; returns when the stream ends
  // (the service ended the session, or the connection failed).
  netio::Task<Result<void>> Events(Context ctx, std::string session, std::function<void(StreamEvent)> on_event);
  netio::Task<Result<void>> AnswerConnect(Context ctx, std::string session, punch::Nonce nonce,
                                          std::vector<std::string> addresses);
  // The client's side: the server's addresses (the fresh ones, or those last registered).
  netio::Task<Result<std::vector<std::string>>> Connect(Context ctx, const PunchRequest& request);

 private:
  netio::Task<Result<std::string>> Call(Context ctx, std::string what, std::string method, std::string path,
                                        std::string bearer, std::string body);
  std::string Url(std::string_view suffix) const;

  RealmOptions o_;
};

// Whether the service refused the request with this status (401: a session it does not know).
bool IsRefusal(const Error& e, int status);

// A punch event's data: {"addresses":[...],"nonce":"<32 hex>","obfs":"<64 hex>"}.
Result<PunchRequest> ParsePunchEvent(std::string_view data);

}  // namespace zelk::hysteria2
