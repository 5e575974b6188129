/*
 * Holds the registered realms in memory and answers the API calls on them. A registration creates
 * a session, found by realm name and by id, that lasts until it is deregistered or its heartbeats
 * stop. A connect goes through beginConnect, armAttempt and finishConnect in that order: it leaves
 * a slot in the session, queues a punch event for the registered side and ends with that side's
 * answer, the addresses known before, or an error. Maps, sessions and slots are guarded by mu_;
 * wake callbacks are gathered under it and run after it is released.
 */
#include "kernel/listener/hysteria2_realm/server.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "kernel/common/log/log.h"

namespace zelk::hysteria2_realm {
namespace {

// Registration and each accepted heartbeat set the expiry to their own time plus this.
constexpr auto kTTL = std::chrono::seconds(kTTLSeconds);

Reply InvalidRealm() { return writeErr(400, "bad_request", "invalid realm name"); }
Reply InvalidJSON() { return writeErr(400, "bad_request", "invalid json"); }
Reply BadRequest(const std::string& text) { return writeErr(400, "bad_request", text); }
Reply InvalidRealmToken() { return writeErr(401, "invalid_token", "invalid realm token"); }
Reply InvalidSessionToken() { return writeErr(401, "invalid_token", "invalid session token"); }
Reply RealmNotFound() { return writeErr(404, "realm_not_found", "realm not registered"); }
Reply TTLReply() { return writeJSON(200, nlohmann::json{{"ttl", kTTLSeconds}}); }
Reply NoContent() { return Reply{204, ""}; }

// One JSON object, or nothing when the body is not one (a cut body never is). A JSON null
// decodes as an object without keys.
std::optional<nlohmann::json> DecodeObject(const Call& c) {
  if (c.bodyTooLong) return std::nullopt;
  // The last argument turns exceptions off: malformed text, an empty body included, gives a
  // discarded value instead.
  auto v = nlohmann::json::parse(c.body, nullptr, false);
  if (v.is_null()) return nlohmann::json::object();
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// The texts of a list field; nothing when the value is present but not a list of texts.
// An absent or null field gives an empty list.
std::optional<std::vector<std::string>> Texts(const nlohmann::json& obj, std::string_view key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A text field; an absent or null one is "".
std::optional<std::string> Text(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Lets a heartbeat come without a body, which DecodeObject would refuse.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Must be called without mu_ held, so that no callback runs under the lock. Empty callbacks are
// skipped.
void Wake(std::vector<std::function<void()>>& wakes) {
  for (auto& w : wakes) {
    if (w) w();
  }
}

}  // namespace

// The empty line ends the event for the reader, so the data must be a single line, which compact
// JSON is.
std::string formatEvent(const sessionEvent& e) { return fmt::format("event: {}\ndata: {}\n\n", e.kind, e.data); }

Result<std::shared_ptr<server>> server::newServer(std::string realmToken, int64_t maxRealms, int64_t maxRealmsPerIP,
                                                  std::string proxyHeader,
                                                  std::optional<std::string> realmNamePattern) {
  // An absent pattern means the default one; a pattern that is given but empty is used as it is.
  std::string pattern = realmNamePattern ? *realmNamePattern : std::string(kDefaultRealmNamePattern);
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  // A bad pattern is a configuration error for the caller, so RE2's own logging is turned off
  // above and the text is returned here.
  if (!re->ok()) return Failf("invalid realm name pattern \"{}\": {}", pattern, re->error());
  std::shared_ptr<server> s(new server());
  s->realm_token_ = std::move(realmToken);
  s->max_realms_ = maxRealms;
  s->max_realms_per_ip_ = maxRealmsPerIP;
  s->proxy_header_ = std::move(proxyHeader);
  s->realm_id_pattern_ = std::move(re);
  return s;
}

server::~server() = default;

// The match may lie anywhere in the name, so a pattern has to bring its own anchors: "home" alone
// would also accept "myhome1".
bool server::validRealm(std::string_view id) const { return RE2::PartialMatch(id, *realm_id_pattern_); }

size_t server::realmCount() const {
  std::lock_guard lock(mu_);
  return realms_.size();
}

// Finds the session whose id is the bearer token, or null. The lock is released on return, so
// another thread may close the session right afterwards; a caller that changes it must check
// `closed` again under mu_.
SessionPtr server::liveSession(const Call& c, TimePoint now) const {
  std::string token = bearer(c.authorization);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  const auto& s = it->second;
  // A session stays valid at the very moment of its expiry: with expires at 160 it is accepted at
  // 160 and refused after it. The realm in the path must match too, so a session cannot act on
  // another realm.
  if (!tokenEqual(s->id, token) || s->closed || s->expires < now || s->realmID != c.realm) return nullptr;
  return s;
}

// Checks the name, then the token, then the body, so a caller without the token learns nothing
// about its JSON. The session is built completely before the lock is taken and becomes visible to
// others on insertion.
Reply server::registerRealm(const Call& c, TimePoint now) {
  if (!validRealm(c.realm)) return InvalidRealm();
  // An empty configured token refuses everyone.
  if (realm_token_.empty() || !tokenEqual(realm_token_, bearer(c.authorization))) {
    log::Debugln("[RealmServer] register unauthorized realm={} remote={}", c.realm, c.remote);
    return InvalidRealmToken();
  }
  auto body = DecodeObject(c);
  if (!body) return InvalidJSON();
  auto addresses = Texts(*body, "addresses");
  if (!addresses) return InvalidJSON();
  if (auto bad = validateAddresses(*addresses)) return BadRequest(*bad);

  auto s = std::make_shared<session>();
  s->id = randToken();
  s->realmID = c.realm;
  s->addresses = *addresses;
  s->expires = now + kTTL;
  s->clientIP = c.remote;
  // The outcome is decided under the lock, while logging and building the reply wait until it is
  // released.
  enum { kOK, kTaken, kGlobal, kPerIP } outcome = kOK;
  {
    std::lock_guard lock(mu_);
    // The three checks and the insertion share one lock, so two callers cannot both take a name or
    // the last free place. An expired session keeps its name until the sweep removes it.
    if (realms_.contains(c.realm)) {
      outcome = kTaken;
    } else if (max_realms_ > 0 && static_cast<int64_t>(realms_.size()) >= max_realms_) {
      outcome = kGlobal;
    } else if (auto it = ip_counts_.find(c.remote);
               max_realms_per_ip_ > 0 && it != ip_counts_.end() && it->second >= max_realms_per_ip_) {
      outcome = kPerIP;
    } else {
      realms_[c.realm] = s;
      sessions_[s->id] = s;
      ++ip_counts_[c.remote];
    }
  }
  switch (outcome) {
    case kTaken:
      log::Debugln("[RealmServer] register conflict realm={} remote={}", c.realm, c.remote);
      return writeErr(409, "realm_taken", "realm already registered");
    case kGlobal:
      log::Debugln("[RealmServer] register rejected (global limit) realm={} remote={}", c.realm, c.remote);
      return writeErr(429, "realm_limit_reached", "global realm limit reached");
    case kPerIP:
      log::Debugln("[RealmServer] register rejected (per-ip limit) realm={} remote={}", c.realm, c.remote);
      return writeErr(429, "ip_limit_reached", "per-ip realm limit reached");
    case kOK:
      break;
  }
  log::Debugln("[RealmServer] registered realm={} session={} addresses={} remote={}", c.realm, s->id,
               s->addresses.size(), c.remote);
  return writeJSON(200, nlohmann::json{{"session_id", s->id}, {"ttl", kTTLSeconds}});
}

Reply server::deregister(const Call& c, TimePoint now) {
  if (!validRealm(c.realm)) return InvalidRealm();
  auto s = liveSession(c, now);
  if (!s) {
    log::Debugln("[RealmServer] deregister unauthorized realm={} remote={}", c.realm, c.remote);
    return InvalidSessionToken();
  }
  log::Debugln("[RealmServer] deregistered realm={} session={} remote={}", c.realm, s->id, c.remote);
  // If another thread has closed the session meanwhile, this does nothing and the reply is still
  // 204.
  removeSession(s);
  return NoContent();
}

Reply server::heartbeat(const Call& c, TimePoint now) {
  if (!validRealm(c.realm)) return InvalidRealm();
  auto s = liveSession(c, now);
  if (!s) {
    log::Debugln("[RealmServer] heartbeat unauthorized realm={} remote={}", c.realm, c.remote);
    return InvalidSessionToken();
  }
  // Stays empty when the heartbeat brings no addresses, and the registered ones are then kept. An
  // empty list is not the same: validateAddresses refuses it.
  std::optional<std::vector<std::string>> update;
  // A body that was too long was never read and so looks blank; the flag sends it to DecodeObject,
  // which rejects it. A rejected body returns before the expiry is moved.
  if (c.bodyTooLong || !Blank(c.body)) {
    auto body = DecodeObject(c);
    if (!body) return InvalidJSON();
    auto it = body->find("addresses");
    if (it != body->end() && !it->is_null()) {
      update = Texts(*body, "addresses");
      if (!update) return InvalidJSON();
      if (auto bad = validateAddresses(*update)) return BadRequest(*bad);
    }
  }
  {
    std::lock_guard lock(mu_);
    // The session may have been closed since liveSession let go of the lock. Renewing it then
    // would report a live session that is no longer in the maps.
    if (s->closed) {
      s = nullptr;
    } else {
      s->expires = now + kTTL;
      if (update) s->addresses = *update;
    }
  }
  if (!s) {
    log::Debugln("[RealmServer] heartbeat closed realm={} session={} remote={}", c.realm, bearer(c.authorization),
                 c.remote);
    return InvalidSessionToken();
  }
  log::Debugln("[RealmServer] heartbeat realm={} session={} addressesUpdated={} remote={}", c.realm, s->id,
               update.has_value(), c.remote);
  // A dropped ack is only logged: the session has been renewed by now, and the HTTP reply confirms
  // that.
  if (!sendEvent(s, sessionEvent{"heartbeat_ack", encodeJSON(nlohmann::json{{"ttl", kTTLSeconds}})})) {
    log::Debugln("[RealmServer] heartbeat ack dropped realm={} session={} remote={}", c.realm, s->id, c.remote);
  }
  return TTLReply();
}

std::variant<Reply, SessionPtr> server::openEvents(const Call& c, TimePoint now) {
  if (!validRealm(c.realm)) return InvalidRealm();
  auto s = liveSession(c, now);
  if (!s) {
    log::Debugln("[RealmServer] events unauthorized realm={} remote={}", c.realm, c.remote);
    return InvalidSessionToken();
  }
  log::Debugln("[RealmServer] events connected realm={} session={} remote={}", c.realm, s->id, c.remote);
  return s;
}

// Moves the queued events out in order and tells whether the session is still open. Both happen
// under one lock, so after false no further event can follow, because sendEvent refuses a closed
// session. With two streams on one session, an event goes to whichever takes it first.
bool server::takeEvents(const SessionPtr& s, std::vector<sessionEvent>& out) {
  std::lock_guard lock(mu_);
  while (!s->events.empty()) {
    out.push_back(std::move(s->events.front()));
    s->events.pop_front();
  }
  return !s->closed;
}

// Ids count up across all sessions, and removeWaker needs the one returned here.
uint64_t server::addWaker(const SessionPtr& s, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  uint64_t id = next_waker_++;
  s->wakers.emplace(id, std::move(wake));
  return id;
}

void server::removeWaker(const SessionPtr& s, uint64_t id) {
  std::lock_guard lock(mu_);
  s->wakers.erase(id);
}

// False means that the event was not queued, because the session is closed or its queue is full;
// older events are kept and the new one is dropped.
bool server::sendEvent(const SessionPtr& s, sessionEvent e) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    if (s->closed || s->events.size() >= kEventCapacity) return false;
    s->events.push_back(std::move(e));
    // The callbacks are copied because removeWaker may change the map as soon as the lock is
    // released.
    for (const auto& [id, w] : s->wakers) wakes.push_back(w);
  }
  Wake(wakes);
  return true;
}

std::variant<Reply, ConnectAttempt> server::beginConnect(const Call& c, TimePoint now) {
  if (!validRealm(c.realm)) return InvalidRealm();
  if (realm_token_.empty() || !tokenEqual(realm_token_, bearer(c.authorization))) {
    log::Debugln("[RealmServer] connect unauthorized realm={} remote={}", c.realm, c.remote);
    return InvalidRealmToken();
  }
  auto body = DecodeObject(c);
  if (!body) return InvalidJSON();
  auto addresses = Texts(*body, "addresses");
  auto nonce = Text(*body, "nonce");
  auto obfs = Text(*body, "obfs");
  // A missing nonce or obfs passes here as "" and then fails the length check below, so the caller
  // is told which field is wrong.
  if (!addresses || !nonce || !obfs) return InvalidJSON();
  if (auto bad = validateAddresses(*addresses)) return BadRequest(*bad);
  if (auto bad = validateHexField("nonce", *nonce, 32)) return BadRequest(*bad);
  if (auto bad = validateHexField("obfs", *obfs, 64)) return BadRequest(*bad);

  ConnectAttempt a;
  a.nonce = *nonce;
  a.obfs = *obfs;
  a.realm = c.realm;
  a.remote = c.remote;
  {
    std::lock_guard lock(mu_);
    auto it = realms_.find(c.realm);
    if (it != realms_.end() && !it->second->closed && !(it->second->expires < now)) {
      a.s = it->second;
      // Copied now, because a heartbeat may replace the session's addresses while the attempt
      // waits. This copy is the fallback when no answer comes.
      a.snapshot = a.s->addresses;
    }
  }
  if (!a.s) {
    log::Debugln("[RealmServer] connect realm not found realm={} remote={}", c.realm, c.remote);
    return RealmNotFound();
  }
  {
    std::lock_guard lock(mu_);
    // Checked again, as the lock was released in between. A nonce that is already waiting is
    // refused too: the answer is matched by nonce alone, so two attempts could not share one.
    if (!a.s->closed && a.s->pending.size() < kMaxPending && !a.s->pending.contains(a.nonce)) {
      a.slot = std::make_shared<pendingSlot>();
      a.s->pending.emplace(a.nonce, a.slot);
    }
  }
  if (!a.slot) {
    log::Debugln("[RealmServer] connect rate limited (pending) realm={} session={} remote={}", c.realm, a.s->id,
                 c.remote);
    return writeErr(503, "rate_limited", "too many in-flight connect attempts");
  }
  nlohmann::json punch = nlohmann::json::object();
  punch["addresses"] = *addresses;
  punch["nonce"] = a.nonce;
  punch["obfs"] = a.obfs;
  // The slot is in place before the event is queued, so even an immediate answer finds it. If the
  // event cannot be queued, nobody will answer, and the slot is taken out again.
  if (!sendEvent(a.s, sessionEvent{"punch", encodeJSON(punch)})) {
    cancelPending(a);
    log::Debugln("[RealmServer] connect rate limited realm={} session={} remote={}", c.realm, a.s->id, c.remote);
    return writeErr(503, "rate_limited", "server event buffer full");
  }
  log::Debugln("[RealmServer] connect notified realm={} session={} clientAddresses={} serverAddresses={} remote={}",
               c.realm, a.s->id, addresses->size(), a.snapshot.size(), c.remote);
  return a;
}

// Stores the callback that ends the wait. An answer or the session's end may have come since
// beginConnect, when there was no callback to run; false then tells the caller not to wait.
bool server::armAttempt(const ConnectAttempt& a, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (a.slot->closed || a.slot->addresses) return false;
  a.slot->wake = std::move(wake);
  return true;
}

void server::cancelPending(const ConnectAttempt& a) {
  std::lock_guard lock(mu_);
  auto it = a.s->pending.find(a.nonce);
  // After an answer has removed this slot, a new attempt may use the same nonce. Comparing the
  // slots keeps that newer entry in place.
  if (it != a.s->pending.end() && it->second == a.slot) a.s->pending.erase(it);
  a.slot->wake = nullptr;
}

Reply server::finishConnect(const ConnectAttempt& a, WaitEnd end) {
  // Done first: with the slot out of the map, no answer can arrive after the outcome has been read
  // below.
  cancelPending(a);
  std::optional<std::vector<std::string>> fresh;
  bool ended = end == WaitEnd::kSessionEnded;
  {
    std::lock_guard lock(mu_);
    // An answer that arrived with the timer still counts; a session that ended first does not.
    if (a.slot->addresses) {
      fresh = a.slot->addresses;
    } else if (a.slot->closed || a.s->closed) {
      ended = true;
    }
  }
  if (ended && !fresh) {
    log::Debugln("[RealmServer] connect canceled realm={} session={} remote={}", a.realm, a.s->id, a.remote);
    return RealmNotFound();
  }
  const std::vector<std::string>* chosen = &a.snapshot;
  // Three results: an answer gives its own addresses, a time-out gives the snapshot, and an ended
  // session without an answer has already returned 404. The nonce and obfs go back as the client
  // sent them.
  if (fresh && !fresh->empty()) {
    log::Debugln("[RealmServer] connect fresh addresses realm={} session={} addresses={} remote={}", a.realm, a.s->id,
                 fresh->size(), a.remote);
    chosen = &*fresh;
  } else if (!fresh) {
    log::Debugln("[RealmServer] connect response timed out realm={} session={} remote={}", a.realm, a.s->id, a.remote);
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["addresses"] = *chosen;
  reply["nonce"] = a.nonce;
  reply["obfs"] = a.obfs;
  return writeJSON(200, reply);
}

Reply server::connectResponse(const Call& c, std::string_view nonce, TimePoint now) {
  if (!validRealm(c.realm)) return InvalidRealm();
  // The nonce comes from the path and is checked for form here; the lookup below then needs the
  // same case of letters as in the connect request.
  if (auto bad = validateHexField("nonce", nonce, 32)) return BadRequest(*bad);
  auto s = liveSession(c, now);
  if (!s) {
    log::Debugln("[RealmServer] connect-response unauthorized realm={} remote={}", c.realm, c.remote);
    return InvalidSessionToken();
  }
  auto body = DecodeObject(c);
  if (!body) return InvalidJSON();
  auto addresses = Texts(*body, "addresses");
  if (!addresses) return InvalidJSON();
  if (auto bad = validateAddresses(*addresses)) return BadRequest(*bad);
  std::function<void()> wake;
  bool delivered = false;
  {
    std::lock_guard lock(mu_);
    auto it = s->pending.find(std::string(nonce));
    if (!s->closed && it != s->pending.end()) {
      it->second->addresses = *addresses;
      // Empty when the waiting side has not armed itself yet; armAttempt will then see the
      // addresses and not wait.
      wake = std::move(it->second->wake);
      // Removing the slot makes the first answer final: a second one for the same nonce gets 404.
      // The waiting call still owns the slot and reads the addresses from it.
      s->pending.erase(it);
      delivered = true;
    }
  }
  if (wake) wake();
  if (!delivered) {
    log::Debugln("[RealmServer] connect-response no pending realm={} session={} nonce={} remote={}", c.realm, s->id,
                 nonce, c.remote);
    return writeErr(404, "attempt_not_found", "no pending attempt for nonce");
  }
  log::Debugln("[RealmServer] connect-response delivered realm={} session={} addresses={} remote={}", c.realm, s->id,
               addresses->size(), c.remote);
  return NoContent();
}

// The caller must hold mu_ and run the collected callbacks after releasing it. Streams and waiting
// connects keep their own pointers to the session and slots, and learn of the end from the
// `closed` flags.
void server::removeSessionLocked(const SessionPtr& s, std::vector<std::function<void()>>& wakes) {
  s->closed = true;
  for (const auto& [id, w] : s->wakers) wakes.push_back(w);
  if (auto it = realms_.find(s->realmID); it != realms_.end() && it->second == s) realms_.erase(it);
  if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) {
    // Tied to the removal from sessions_, so one session is subtracted once. An address that
    // reaches 0 is erased, which keeps the map from growing with every client ever seen.
    if (auto ip = ip_counts_.find(s->clientIP); ip != ip_counts_.end() && --ip->second <= 0) ip_counts_.erase(ip);
    sessions_.erase(it);
  }
  for (auto& [nonce, slot] : s->pending) {
    // Set before the waiting connect is woken, so that finishConnect finds the reason and replies
    // that the realm is not registered.
    slot->closed = true;
    if (slot->wake) wakes.push_back(std::move(slot->wake));
  }
  s->pending.clear();
}

void server::removeSession(const SessionPtr& s) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    // A deregistration and the sweep may both get here for one session; the second finds it closed
    // and leaves.
    if (s->closed) return;
    removeSessionLocked(s, wakes);
  }
  Wake(wakes);
}

bool server::removeExpiredSession(const SessionPtr& s, TimePoint now) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    // The expiry is compared again because a heartbeat may have renewed the session after the
    // sweep picked it. True means that this very call removed it.
    if (s->closed || !(now > s->expires)) return false;
    removeSessionLocked(s, wakes);
  }
  Wake(wakes);
  return true;
}

// Works in two passes, since removal erases from sessions_, which must not happen while it is
// being walked, and takes mu_ itself. The collected pointers keep the sessions alive until they
// are logged.
void server::reaper(TimePoint now) {
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s->expires < now) expired.push_back(s);
    }
  }
  for (const auto& s : expired) {
    if (removeExpiredSession(s, now)) {
      log::Debugln("[RealmServer] session expired realm={} session={}", s->realmID, s->id);
    }
  }
}

}  // namespace zelk::hysteria2_realm
