/*
 * Tests the realm service's register, heartbeat, connect, event and deregister operations by
 * calling the server object directly, with no network and no waiting. Small helpers build the
 * requests and parse the replies, and a time point passed to the calls stands in for the passage
 * of time, so expiry is tested by adding seconds to it. Most tests first register a realm with the
 * realm token and keep the returned session id, which is the bearer token for that session's own
 * routes. The tests also do the HTTP layer's part in a connect: begin it, arm a waker, then finish
 * it with the way the wait ended.
 */
#include "kernel/listener/hysteria2_realm/server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/listener/hysteria2_realm/test_values.h"

namespace zelk::hysteria2_realm {
namespace {

using namespace testvalues;

// The empty optional selects the default name pattern. With the default limits one client IP can
// hold four sessions, so a test that registers more needs other IPs or a larger perIP.
std::shared_ptr<server> NewServer(int64_t maxRealms = 65536, int64_t perIP = 4) {
  auto s = server::newServer(kToken, maxRealms, perIP, "", std::nullopt);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// An empty token leaves the Authorization header empty instead of sending "Bearer " with nothing
// after it. A test that needs the latter has to build its Call by hand.
Call Req(std::string realm, std::string token, std::string body = "", std::string ip = "10.0.0.1") {
  return Call{std::move(realm), token.empty() ? "" : "Bearer " + token, std::move(body), false, std::move(ip)};
}

nlohmann::json Body(const Reply& r) { return nlohmann::json::parse(r.body); }

// Returns the session id, or an empty string when registration fails, so the body of an error
// reply is never read for fields it lacks.
std::string Register(server& s, const std::string& realm, TimePoint now, std::string ip = "10.0.0.1") {
  auto r = s.registerRealm(Req(realm, kToken, R"({"addresses":["1.1.1.1:1000"]})", std::move(ip)), now);
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return "";
  auto b = Body(r);
  EXPECT_EQ(b["ttl"], 60);
  return b["session_id"].get<std::string>();
}

// The braces decide the JSON shape: a list of pairs that start with a string becomes an object,
// while the one-element inner list becomes an array.
std::string ConnectBody(std::string nonce = kNonce) {
  return nlohmann::json{{"addresses", {"2.2.2.2:2000"}}, {"nonce", nonce}, {"obfs", kObfs}}.dump();
}

TEST(RealmServer, RealmNames) {
  auto s = NewServer();
  struct Case {
    std::string name;
    bool ok;
  };
  // The default pattern takes one leading letter or digit and up to 63 more characters, so 64 is
  // the longest valid name and 65 fails. The four valid names share one client IP and use up its
  // default limit of four; a fifth would get 429 instead of 200.
  const Case cases[] = {
      {"a", true},
      {"Home-Server_1", true},
      {"9lives", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"-lead", false},
      {"_lead", false},
      {"has space", false},
      {"dot.name", false},
      {"ünï", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s->validRealm(c.name), c.ok) << c.name;
    auto r = s->registerRealm(Req(c.name, kToken, R"({"addresses":["1.1.1.1:1"]})"), Clock::now());
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"message\":\"invalid realm name\"}\n");
    }
  }
}

// The pattern is searched for inside the name, not matched against all of it. A custom pattern
// that should limit the whole name therefore needs its own ^ and $, as the default has.
TEST(RealmServer, PatternMatchesAnywhereAndBadPatternFails) {
  auto s = server::newServer(kToken, 0, 0, "", std::string("ab"));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->validRealm("xxabyy"));
  EXPECT_FALSE((*s)->validRealm("xxyy"));
  auto bad = server::newServer(kToken, 0, 0, "", std::string("(ab"));
  ASSERT_FALSE(bad.has_value());
  // Only the prefix with the quoted pattern is compared, because the rest is the regex library's
  // own text.
  EXPECT_TRUE(bad.error().Message().starts_with("invalid realm name pattern \"(ab\": ")) << bad.error().Message();
}

TEST(RealmServer, RegisterErrors) {
  auto now = Clock::now();
  // Three realms in total, two per IP. The refused calls below must not use up a slot, or
  // registering "second" later would fail.
  auto s = NewServer(3, 2);
  Register(*s, "taken", now);
  struct Case {
    Call call;
    int status;
    std::string error;
    std::string message;
  };
  // The first case has an empty body and still gets 401, so the token is checked before the body
  // is decoded. The body null decodes like an empty object and fails on the missing addresses, not
  // as invalid json.
  const Case cases[] = {
      {Req("r1", ""), 401, "invalid_token", "invalid realm token"},
      {Req("r1", "wrong", R"({"addresses":["1.1.1.1:1"]})"), 401, "invalid_token", "invalid realm token"},
      {Req("r1", kToken, "not json"), 400, "bad_request", "invalid json"},
      {Req("r1", kToken, R"({"addresses":"1.1.1.1:1"})"), 400, "bad_request", "invalid json"},
      {Req("r1", kToken, R"({})"), 400, "bad_request", "at least one address required"},
      {Req("r1", kToken, "null"), 400, "bad_request", "at least one address required"},
      {Req("r1", kToken, R"({"addresses":["nope"]})"), 400, "bad_request", "invalid address: nope"},
      {Req("taken", kToken, R"({"addresses":["1.1.1.1:1"]})"), 409, "realm_taken", "realm already registered"},
  };
  for (const auto& c : cases) {
    auto r = s->registerRealm(c.call, now);
    EXPECT_EQ(r.status, c.status) << c.call.body;
    EXPECT_EQ(Body(r), (nlohmann::json{{"error", c.error}, {"message", c.message}})) << r.body;
  }
  // A body cut at the limit never decodes.
  auto cut = Req("r1", kToken, R"({"addresses":["1.1.1.1:1"]})");
  // The text itself is valid JSON, so the flag alone causes the refusal.
  cut.bodyTooLong = true;
  EXPECT_EQ(Body(s->registerRealm(cut, now))["message"], "invalid json");

  Register(*s, "second", now);  // the second session of 10.0.0.1
  // This IP now holds two of its two sessions while the server holds two of three, so only the
  // per-IP limit can refuse.
  auto perIP = s->registerRealm(Req("third", kToken, R"({"addresses":["1.1.1.1:1"]})"), now);
  EXPECT_EQ(perIP.status, 429);
  EXPECT_EQ(Body(perIP)["error"], "ip_limit_reached");
  EXPECT_EQ(Body(perIP)["message"], "per-ip realm limit reached");
  Register(*s, "third", now, "10.0.0.2");
  // The server is full at three and this IP has no session yet, which leaves the global limit as
  // the only cause.
  auto global = s->registerRealm(Req("fourth", kToken, R"({"addresses":["1.1.1.1:1"]})", "10.0.0.3"), now);
  EXPECT_EQ(global.status, 429);
  EXPECT_EQ(Body(global)["error"], "realm_limit_reached");
  EXPECT_EQ(Body(global)["message"], "global realm limit reached");
}

TEST(RealmServer, EmptyTokenRefusesEveryone) {
  // The configured token and the one presented are both empty, so a plain comparison would accept
  // the call. Realm "r" is not registered either, so the 401 from the connect also shows that the
  // token is checked before the realm is looked up.
  auto s = *server::newServer("", 0, 0, "", std::nullopt);
  auto r = s->registerRealm(Call{"r", "Bearer ", R"({"addresses":["1.1.1.1:1"]})", false, "1.1.1.1"}, Clock::now());
  EXPECT_EQ(r.status, 401);
  auto c = s->beginConnect(Call{"r", "Bearer ", ConnectBody(), false, "1.1.1.1"}, Clock::now());
  ASSERT_TRUE(std::holds_alternative<Reply>(c));
  EXPECT_EQ(std::get<Reply>(c).status, 401);
}

TEST(RealmServer, SessionTokenIsBoundToItsRealmAndExpires) {
  auto now = Clock::now();
  auto s = NewServer();
  auto id = Register(*s, "home", now);
  auto other = Register(*s, "other", now);
  const std::string unauthorized = "{\"error\":\"invalid_token\",\"message\":\"invalid session token\"}\n";
  // A live session id is refused when the path names a different realm.
  EXPECT_EQ(s->heartbeat(Req("home", other), now).body, unauthorized);
  EXPECT_EQ(s->heartbeat(Req("home", kToken), now).body, unauthorized);
  // The refusal at 61 s does not remove the session, so the heartbeat at 50 s that follows still
  // finds it.
  EXPECT_EQ(s->heartbeat(Req("home", id), now + std::chrono::seconds(61)).body, unauthorized);

  // Each heartbeat moves the expiry to 60 s from then.
  auto hb = s->heartbeat(Req("home", id, "  \n"), now + std::chrono::seconds(50));
  // A body of only whitespace counts as no body and refreshes the session without changing its
  // addresses.
  EXPECT_EQ(hb.status, 200);
  EXPECT_EQ(hb.body, "{\"ttl\":60}\n");
  // 105 s is past the first expiry at 60 s but before the renewed one at 50 + 60 = 110 s. This
  // call moves it on to 165 s.
  EXPECT_EQ(s->heartbeat(Req("home", id), now + std::chrono::seconds(105)).status, 200);

  s->reaper(now + std::chrono::seconds(120));
  EXPECT_EQ(s->realmCount(), 1u);  // "other" is gone, "home" lives until 165 s
  // At 55 s "other" would not have expired yet, so the 401 comes from its removal by the reaper.
  EXPECT_EQ(s->heartbeat(Req("other", other), now + std::chrono::seconds(55)).status, 401);
  s->reaper(now + std::chrono::seconds(166));
  EXPECT_EQ(s->realmCount(), 0u);
  // The name and the IP count are free again.
  Register(*s, "home", now + std::chrono::seconds(166));
}

TEST(RealmServer, HeartbeatBodies) {
  auto now = Clock::now();
  auto s = NewServer();
  auto id = Register(*s, "home", now);
  EXPECT_EQ(Body(s->heartbeat(Req("home", id, "{"), now))["message"], "invalid json");
  EXPECT_EQ(Body(s->heartbeat(Req("home", id, R"({"addresses":[]})"), now))["message"],
            "at least one address required");
  // A null list means no change, unlike the empty list above, which is an error.
  EXPECT_EQ(s->heartbeat(Req("home", id, R"({"addresses":null})"), now).status, 200);
  EXPECT_EQ(s->heartbeat(Req("home", id, R"({"addresses":["3.3.3.3:3"]})"), now).status, 200);
  // The connect snapshot now holds the updated addresses.
  auto a = s->beginConnect(Req("home", kToken, ConnectBody()), now);
  ASSERT_TRUE(std::holds_alternative<ConnectAttempt>(a));
  EXPECT_EQ(std::get<ConnectAttempt>(a).snapshot, std::vector<std::string>{"3.3.3.3:3"});

  auto es = s->openEvents(Req("home", id), now);
  ASSERT_TRUE(std::holds_alternative<SessionPtr>(es));
  std::vector<sessionEvent> events;
  EXPECT_TRUE(s->takeEvents(std::get<SessionPtr>(es), events));
  // The two refused heartbeats queued nothing; each accepted one queued an ack.
  ASSERT_EQ(events.size(), 3u);  // two acks, then the punch
  EXPECT_EQ(formatEvent(events[0]), "event: heartbeat_ack\ndata: {\"ttl\":60}\n\n");
  EXPECT_EQ(formatEvent(events[2]), "event: punch\ndata: {\"addresses\":[\"2.2.2.2:2000\"],\"nonce\":\"" + kNonce +
                                        "\",\"obfs\":\"" + kObfs + "\"}\n\n");
}

TEST(RealmServer, ConnectGetsFreshAddresses) {
  auto now = Clock::now();
  auto s = NewServer();
  auto id = Register(*s, "home", now);
  auto started = s->beginConnect(Req("home", kToken, ConnectBody(), "10.9.9.9"), now);
  ASSERT_TRUE(std::holds_alternative<ConnectAttempt>(started));
  auto& a = std::get<ConnectAttempt>(started);
  int woken = 0;
  // Arming succeeds only while the slot is open and unanswered, so it has to come before the
  // response for the waker to be called.
  ASSERT_TRUE(s->armAttempt(a, [&] { ++woken; }));

  auto wrong = s->connectResponse(Req("home", id, R"({"addresses":["4.4.4.4:4"]})"), std::string(32, 'c'), now);
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(Body(wrong), (nlohmann::json{{"error", "attempt_not_found"}, {"message", "no pending attempt for nonce"}}));
  // The body has no addresses either, so this message shows that the nonce is checked first.
  EXPECT_EQ(Body(s->connectResponse(Req("home", id, "{}"), "xyz", now))["message"], "nonce must be 32 hex characters");
  EXPECT_EQ(s->connectResponse(Req("home", kToken, "{}"), kNonce, now).status, 401);

  auto ok = s->connectResponse(Req("home", id, R"({"addresses":["4.4.4.4:4"]})"), kNonce, now);
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  // The three refused responses before it woke nobody.
  EXPECT_EQ(woken, 1);
  // A nonce is answered once.
  EXPECT_EQ(s->connectResponse(Req("home", id, R"({"addresses":["4.4.4.4:4"]})"), kNonce, now).status, 404);

  // The addresses come from the attempt's slot, which the response filled, and not from the
  // snapshot taken when the connect began.
  auto reply = s->finishConnect(a, WaitEnd::kAnswered);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Body(reply), (nlohmann::json{{"addresses", {"4.4.4.4:4"}}, {"nonce", kNonce}, {"obfs", kObfs}}));
}

TEST(RealmServer, ConnectTimeoutUsesSnapshotAndFreesTheNonce) {
  auto now = Clock::now();
  auto s = NewServer();
  auto id = Register(*s, "home", now);
  auto a = std::get<ConnectAttempt>(s->beginConnect(Req("home", kToken, ConnectBody()), now));
  // The same nonce may not wait twice.
  auto dup = s->beginConnect(Req("home", kToken, ConnectBody()), now);
  ASSERT_TRUE(std::holds_alternative<Reply>(dup));
  EXPECT_EQ(Body(std::get<Reply>(dup)),
            (nlohmann::json{{"error", "rate_limited"}, {"message", "too many in-flight connect attempts"}}));
  // With no answer the reply falls back to the addresses registered when the connect began.
  // Finishing also removes the nonce, so a late response finds nothing and the same nonce can
  // start a new attempt.
  auto reply = s->finishConnect(a, WaitEnd::kTimedOut);
  EXPECT_EQ(Body(reply)["addresses"], nlohmann::json({"1.1.1.1:1000"}));
  EXPECT_EQ(s->connectResponse(Req("home", id, R"({"addresses":["4.4.4.4:4"]})"), kNonce, now).status, 404);
  EXPECT_TRUE(std::holds_alternative<ConnectAttempt>(s->beginConnect(Req("home", kToken, ConnectBody()), now)));
}

TEST(RealmServer, ConnectErrors) {
  auto now = Clock::now();
  auto s = NewServer();
  Register(*s, "home", now);
  struct Case {
    Call call;
    int status;
    std::string message;
  };
  // A nonce of the wrong type fails the decoding, while a missing one decodes and then fails the
  // length check.
  const Case cases[] = {
      {Req("home", "bad", ConnectBody()), 401, "invalid realm token"},
      {Req("home", kToken, "[]"), 400, "invalid json"},
      {Req("home", kToken, R"({"addresses":["1.1.1.1:1"],"nonce":5,"obfs":""})"), 400, "invalid json"},
      {Req("home", kToken, R"({"addresses":["1.1.1.1:1"],"obfs":""})"), 400, "nonce must be 32 hex characters"},
      {Req("home", kToken, nlohmann::json{{"addresses", {"1.1.1.1:1"}}, {"nonce", kNonce}, {"obfs", "zz"}}.dump()), 400,
       "obfs must be 64 hex characters"},
      {Req("away", kToken, ConnectBody()), 404, "realm not registered"},
  };
  for (const auto& c : cases) {
    auto r = s->beginConnect(c.call, now);
    ASSERT_TRUE(std::holds_alternative<Reply>(r)) << c.call.body;
    EXPECT_EQ(std::get<Reply>(r).status, c.status) << c.call.body;
    EXPECT_EQ(Body(std::get<Reply>(r))["message"], c.message) << c.call.body;
  }
  // No reaper has run, so the session is still stored, but a connect treats an expired one as not
  // registered.
  auto expired = s->beginConnect(Req("home", kToken, ConnectBody()), now + std::chrono::seconds(61));
  EXPECT_EQ(std::get<Reply>(expired).status, 404);
}

TEST(RealmServer, PendingAndEventLimits) {
  auto now = Clock::now();
  auto s = NewServer();
  Register(*s, "home", now);
  // Zero-padded to 32 hex digits, the length a nonce must have.
  auto nonce = [](int i) { return fmt::format("{:032x}", i); };
  std::vector<ConnectAttempt> attempts;
  // Each connect takes one pending place and queues one punch, so 16 of them fill both limits at
  // once.
  for (int i = 0; i < 16; ++i) {
    auto r = s->beginConnect(Req("home", kToken, ConnectBody(nonce(i))), now);
    ASSERT_TRUE(std::holds_alternative<ConnectAttempt>(r)) << i;
    attempts.push_back(std::get<ConnectAttempt>(r));
  }
  // Both limits are reached here, and the reply names the pending one, so that is checked before
  // the event is queued.
  auto full = s->beginConnect(Req("home", kToken, ConnectBody(nonce(16))), now);
  EXPECT_EQ(Body(std::get<Reply>(full))["message"], "too many in-flight connect attempts");
  // Freeing a nonce leaves the event queue full (16 punches nobody read).
  s->cancelPending(attempts.back());
  auto buffer = s->beginConnect(Req("home", kToken, ConnectBody(nonce(17))), now);
  EXPECT_EQ(std::get<Reply>(buffer).status, 503);
  EXPECT_EQ(Body(std::get<Reply>(buffer))["message"], "server event buffer full");
  // The refused attempt did not keep its nonce.
  EXPECT_EQ(attempts.front().s->pending.size(), 15u);
}

TEST(RealmServer, DeregisterEndsWaitsAndStreams) {
  auto now = Clock::now();
  auto s = NewServer();
  auto id = Register(*s, "home", now);
  auto es = std::get<SessionPtr>(s->openEvents(Req("home", id), now));
  int streamWakes = 0, connectWakes = 0;
  auto waker = s->addWaker(es, [&] { ++streamWakes; });
  auto a = std::get<ConnectAttempt>(s->beginConnect(Req("home", kToken, ConnectBody()), now));
  EXPECT_EQ(streamWakes, 1);  // the punch
  ASSERT_TRUE(s->armAttempt(a, [&] { ++connectWakes; }));

  // The realm token can register and connect but cannot end a session; that takes the session id.
  EXPECT_EQ(s->deregister(Req("home", kToken), now).status, 401);
  auto del = s->deregister(Req("home", id), now);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // One wake for the punch and one for the end of the session.
  EXPECT_EQ(streamWakes, 2);
  EXPECT_EQ(connectWakes, 1);
  EXPECT_EQ(s->deregister(Req("home", id), now).status, 401);

  std::vector<sessionEvent> events;
  // False reports the end, yet the output is still filled, so a reader must send what it got
  // before it stops.
  EXPECT_FALSE(s->takeEvents(es, events));
  EXPECT_EQ(events.size(), 1u);  // the punch queued before the end is still handed out
  s->removeWaker(es, waker);
  // The wait is reported as answered, but the session ended before any addresses arrived, so the
  // reply is still the 404. The attempt holds its own reference to the session, which keeps it
  // usable after removal.
  auto reply = s->finishConnect(a, WaitEnd::kAnswered);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(Body(reply)["error"], "realm_not_found");
  EXPECT_EQ(s->realmCount(), 0u);
  Register(*s, "home", now);
}

}  // namespace
}  // namespace zelk::hysteria2_realm
