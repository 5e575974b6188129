// The engine's QUIC mode between its own client and server over an in-memory carrier that
// behaves as a QUIC connection would: handshake bytes per encryption level, delivered only
// once the level's read keys are installed.
#include "kernel/component/tls/engine/quic.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::tls {
namespace {

using zelk::testing::RunTask;

// One end of the carrier, with its arrays indexed by the numeric value of QuicLevel. A write
// collects in this end's unflushed buffer, a flush moves it to the peer's inbox, and the peer's
// read takes it from there. There are no locks, since QuicHandshake runs both ends on one
// executor.
class MemoryQuic : public QuicHandshakeIO {
 public:
  struct Secret {
    uint16_t suite = 0;
    Bytes bytes;
  };

  // Not owning, as a shared_ptr in each direction would form a cycle. It must be set before a
  // flush, a read that waits or an alert, which all use it unchecked.
  MemoryQuic* peer = nullptr;
  // Bytes the peer has flushed and this end has not read yet. What is left after a handshake stays
  // here, which is how FirstTicket finds the server's ticket.
  std::array<Bytes, 4> inbox;
  std::array<Bytes, 4> unflushed;
  // An empty optional means that no key was installed for that level and direction. Flushing and
  // reading both test this, and so do the tests afterwards.
  std::array<std::optional<Secret>, 4> read_secrets, write_secrets;
  std::vector<QuicLevel> write_levels;  // the level of every write, in order
  std::optional<Alert> alert;
  bool closed = false;
  // Made on the first wait, because it needs the running coroutine's executor. It has to be reset
  // before that run's io_context goes away.
  std::unique_ptr<boost::asio::steady_timer> wake;

  // Write keys are not checked here but at the flush, so the order of writing and installing keys
  // within one flight does not matter.
  void WriteHandshake(QuicLevel level, ByteView data) override {
    write_levels.push_back(level);
    auto& out = unflushed[static_cast<size_t>(level)];
    out.insert(out.end(), data.begin(), data.end());
  }
  netio::Task<Result<void>> FlushHandshake() override {
    // Goes from the lowest level up. Order is kept within a level, while writes interleaved across
    // levels reach the peer's inboxes grouped by level.
    for (size_t level = 0; level < 4; ++level) {
      if (unflushed[level].empty()) continue;
      // A QUIC connection cannot send at a level whose write keys it lacks.
      if (level != 0 && !write_secrets[level]) co_return Fail(Error("test: data at a level without write keys"));
      // Appends, so that several flushes add up when the peer has not read in between.
      auto& in = peer->inbox[level];
      in.insert(in.end(), unflushed[level].begin(), unflushed[level].end());
      unflushed[level].clear();
    }
    // Woken after every level has been moved, so the reader sees the whole flight at once.
    peer->Wake();
    co_return Result<void>{};
  }
  // Hands over everything waiting at the level, which may be several handshake messages in one
  // piece. The caller has to split them.
  netio::Task<Result<Bytes>> ReadHandshake(QuicLevel level) override {
    const auto i = static_cast<size_t>(level);
    if (i != 0 && !read_secrets[i]) co_return Fail(Error("test: read at a level without read keys"));
    // A wake does not say which level got data. A reader waiting at kHandshake may be woken by
    // bytes at kInitial and must then wait again.
    while (inbox[i].empty()) {
      // Reached with an empty inbox, so bytes delivered before the close are still read.
      // ServerRefusesWithTheFittingAlert needs this: it fills the inbox and marks the client
      // closed before the server starts.
      if (closed || peer->closed) co_return Fail(Error("test: connection closed"));
      if (!wake) wake = std::make_unique<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
      wake->expires_after(std::chrono::seconds(10));
      auto [ec] = co_await wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // Wake cancels the timer, which completes the wait with an error, so an error here means
      // "look again". No error means that the ten seconds ran out.
      if (!ec) co_return Fail(Error("test: nothing arrived"));
    }
    Bytes out = std::move(inbox[i]);
    // A moved-from vector has no guaranteed contents, so it is cleared before the next flush
    // appends to it.
    inbox[i].clear();
    co_return out;
  }
  // Keeps a copy of the secret, so the view need not outlive the call. A second secret for the
  // same level and direction replaces the first.
  Result<void> SetSecret(QuicLevel level, bool read, const SuiteInfo& suite, ByteView secret) override {
    (read ? read_secrets : write_secrets)[static_cast<size_t>(level)] =
        Secret{suite.id, Bytes(secret.begin(), secret.end())};
    return {};
  }
  // Marks this end closed as well, so a peer waiting in ReadHandshake fails at once instead of
  // after its ten-second timeout.
  void SendAlert(Alert a) override {
    alert = a;
    closed = true;
    peer->Wake();
  }
  // A wake with no wait pending is not remembered. That loses nothing, because ReadHandshake looks
  // at its inbox and the closed flags before each wait.
  void Wake() {
    if (wake) wake->cancel();
  }
};

// Owns both ends and links them. The raw peer pointers hold as long as the pair does, so it must
// outlive the handshake.
struct QuicPair {
  std::shared_ptr<MemoryQuic> client = std::make_shared<MemoryQuic>();
  std::shared_ptr<MemoryQuic> server = std::make_shared<MemoryQuic>();
  QuicPair() {
    client->peer = server.get();
    server->peer = client.get();
  }
};

// Both results start as errors, so a side that never got to its end counts as failed.
struct QuicOutcome {
  Result<std::shared_ptr<Conn>> client = Fail(Error("not run"));
  Result<std::shared_ptr<Conn>> server = Fail(Error("not run"));
};

// Runs the server as a spawned coroutine and the client in the calling one, then waits for the
// server. The server's coroutine refers to locals of this run, which is why the run does not
// simply end with the client.
QuicOutcome QuicHandshake(QuicPair& pair, std::shared_ptr<const ca::TLSConfig> ccfg, ClientHelloPlan plan,
                          ClientHooks hooks, std::shared_ptr<const ServerConfig> scfg) {
  QuicOutcome out;
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Cancelling a timer that nobody waits on has no later effect. Without this flag, a server
    // that finished before the client would leave the wait below running for its full ten seconds.
    bool server_done = false;
    boost::asio::steady_timer done(ex, std::chrono::seconds(10));
    boost::asio::co_spawn(
        ex,
        [&]() -> netio::Task<void> {
          out.server = co_await QuicServer(pair.server, scfg);
          server_done = true;
          done.cancel();
        },
        boost::asio::detached);
    out.client = co_await QuicClient(pair.client, ccfg, std::move(plan), std::move(hooks));
    // A client can fail without sending an alert, for instance when QuicClient rejects the plan.
    // Closing its end and waking the server makes the server's pending read fail promptly.
    if (!out.client) pair.client->closed = true, pair.server->Wake();
    // The server's cancel ends this wait with an error code; as_tuple returns it as a value where
    // plain use_awaitable would throw.
    if (!server_done) co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The timers belong to this run's io_context.
    pair.client->wake.reset();
    pair.server->wake.reset();
  });
  return out;
}

const Bytes kClientParams = {0x04, 0x02, 0x41, 0x00};  // initial_max_data 256
const Bytes kServerParams = {0x0e, 0x01, 0x08};        // active_connection_id_limit 8

// Configurations for both sides, plus what each saw of the other's transport parameters. The
// callbacks capture this, so the object must stay in place while a handshake runs. Tests edit scfg
// and ccfg between handshakes, and the next one sees the change.
struct QuicEngine {
  testing::TestPki pki;
  std::shared_ptr<ServerConfig> scfg = std::make_shared<ServerConfig>();
  std::shared_ptr<ca::TLSConfig> ccfg = pki.Config();
  Bytes seen_client_params, seen_server_params;

  QuicEngine() {
    scfg->certificate = pki.Certificate(pki.Leaf("P-256"));
    scfg->alpn = {"h3"};
    // Records the parameters and lets the handshake go on. A hello without the extension leaves
    // the earlier value in place.
    scfg->inspect_client_hello = [this](const ClientHello& hello, ByteView) -> Result<void> {
      if (const Extension* e = FindExtension(hello.extensions, kExtQuicTransportParameters))
        seen_client_params = e->data;
      return {};
    };
    scfg->extra_encrypted_extensions = [](const ClientHello&) {
      return Extensions{{kExtQuicTransportParameters, kServerParams}};
    };
    ccfg->NextProtos = {"h3"};
  }
  // Builds a new set for each call, since QuicHandshake moves the hooks into the client.
  ClientHooks Hooks() {
    ClientHooks hooks;
    hooks.on_encrypted_extensions = [this](const Extensions& exts) -> Result<void> {
      if (const Extension* e = FindExtension(exts, kExtQuicTransportParameters)) seen_server_params = e->data;
      return {};
    };
    return hooks;
  }
};

TEST(QuicMode, SecretsPerLevelParametersAndExporterAgree) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "with a HelloRetryRequest" : "one round trip");
    QuicEngine e;
    // The first hello carries no P-384 key share, so a server limited to that group has to ask for
    // another hello.
    if (retry) e.scfg->groups = {kGroupP384};
    QuicPair pair;
    auto plan = QuicClientHello(*e.ccfg, kClientParams);
    ASSERT_TRUE(plan);
    auto out = QuicHandshake(pair, e.ccfg, std::move(*plan), e.Hooks(), e.scfg);
    ASSERT_TRUE(out.client) << out.client.error().Message();
    ASSERT_TRUE(out.server) << out.server.error().Message();

    EXPECT_EQ(e.seen_client_params, kClientParams);
    EXPECT_EQ(e.seen_server_params, kServerParams);
    EXPECT_EQ((*out.client)->State().negotiated_protocol, "h3");
    EXPECT_EQ((*out.client)->State().group, retry ? kGroupP384 : kGroupX25519);
    for (auto level : {QuicLevel::kHandshake, QuicLevel::kApplication}) {
      const auto i = static_cast<size_t>(level);
      // Asserted rather than expected, because the lines below dereference these optionals.
      ASSERT_TRUE(pair.client->write_secrets[i] && pair.server->read_secrets[i]);
      ASSERT_TRUE(pair.server->write_secrets[i] && pair.client->read_secrets[i]);
      EXPECT_EQ(pair.client->write_secrets[i]->bytes, pair.server->read_secrets[i]->bytes);
      EXPECT_EQ(pair.server->write_secrets[i]->bytes, pair.client->read_secrets[i]->bytes);
      // Guards against one secret being installed for both directions, which the two equalities
      // above would not notice.
      EXPECT_NE(pair.client->write_secrets[i]->bytes, pair.server->write_secrets[i]->bytes);
    }
    // The client's hellos at Initial, its Finished at Handshake; nothing at Application.
    std::vector<QuicLevel> expected(retry ? 2 : 1, QuicLevel::kInitial);
    // Gives Initial, Handshake for one round trip and Initial, Initial, Handshake with a retry.
    expected.push_back(QuicLevel::kHandshake);
    EXPECT_EQ(pair.client->write_levels, expected);
    EXPECT_EQ(pair.server->write_levels.front(), QuicLevel::kInitial);
    EXPECT_EQ(pair.server->write_levels.back(), QuicLevel::kHandshake);
    // Exported material depends on the handshake's secrets and transcript, so equal values show
    // that both sides finished with the same view of it.
    auto a = (*out.client)->ExportKeyingMaterial("EXPORTER-test", {}, 32);
    auto b = (*out.server)->ExportKeyingMaterial("EXPORTER-test", {}, 32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(pair.client->alert || pair.server->alert);
  }
}

// Each case starts from a valid plan and breaks one rule of a QUIC hello. The missing parameters
// are caught by QuicClient itself, the other two inside the handshake it starts.
TEST(QuicMode, ClientRefusesHellosQuicForbids) {
  struct Case {
    const char* why;
    std::function<void(ClientHelloPlan&)> edit;
  } cases[] = {
      {"no transport parameters",
       [](ClientHelloPlan& p) {
         std::erase_if(p.hello.extensions, [](const Extension& x) { return x.type == kExtQuicTransportParameters; });
       }},
      {"a session id", [](ClientHelloPlan& p) { p.hello.session_id.assign(32, 1); }},
      {"TLS 1.2 offered",
       [](ClientHelloPlan& p) {
         FindExtension(p.hello.extensions, kExtSupportedVersions)->data =
             EncodeSupportedVersions({kVersionTLS13, kVersionTLS12});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    QuicEngine e;
    QuicPair pair;
    auto plan = QuicClientHello(*e.ccfg, kClientParams);
    ASSERT_TRUE(plan);
    c.edit(*plan);
    auto out = QuicHandshake(pair, e.ccfg, std::move(*plan), e.Hooks(), e.scfg);
    EXPECT_FALSE(out.client);
    // No hello reaches the server. It fails because QuicHandshake closes the client's end and
    // wakes it.
    EXPECT_FALSE(out.server);
    EXPECT_TRUE(pair.client->write_levels.empty());  // nothing left the client
  }
}

// Feeds a marshalled hello straight to the server, because the client refuses to send the first
// two of these. The last case changes the server's protocol list instead of the hello.
TEST(QuicMode, ServerRefusesWithTheFittingAlert) {
  struct Case {
    const char* why;
    std::function<void(QuicEngine&, ClientHello&)> edit;
    Alert alert;
  } cases[] = {
      {"no transport parameters",
       [](QuicEngine&, ClientHello& h) {
         std::erase_if(h.extensions, [](const Extension& x) { return x.type == kExtQuicTransportParameters; });
       },
       Alert::kMissingExtension},
      {"a session id", [](QuicEngine&, ClientHello& h) { h.session_id.assign(32, 1); }, Alert::kIllegalParameter},
      {"no common application protocol", [](QuicEngine& e, ClientHello&) { e.scfg->alpn = {"h2"}; },
       Alert::kNoApplicationProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    QuicEngine e;
    QuicPair pair;
    auto plan = QuicClientHello(*e.ccfg, kClientParams);
    ASSERT_TRUE(plan);
    c.edit(e, plan->hello);
    auto hello = MarshalClientHello(plan->hello);
    ASSERT_TRUE(hello);
    // Index 0 is kInitial, the level that is readable without installed keys.
    pair.server->inbox[0] = *hello;
    pair.client->closed = true;  // the client sends nothing more
    Result<std::shared_ptr<Conn>> server = Fail(Error("not run"));
    RunTask([&]() -> netio::Task<void> {
      server = co_await QuicServer(pair.server, e.scfg);
      pair.server->wake.reset();
    });
    EXPECT_FALSE(server);
    EXPECT_EQ(pair.server->alert, c.alert);
    // The refusal comes before any ServerHello, so the alert is the server's sole output.
    EXPECT_TRUE(pair.server->write_levels.empty());
  }
}

// The body of the first NewSessionTicket the server wrote at the application level.
Bytes FirstTicket(MemoryQuic& client) {
  // The client's handshake does not read at the application level, so the ticket sits at the very
  // start of this inbox. An empty result means that no complete ticket is there.
  Bytes& in = client.inbox[static_cast<size_t>(QuicLevel::kApplication)];
  if (in.size() < 4 || in[0] != static_cast<uint8_t>(HandshakeType::kNewSessionTicket)) return {};
  // The length is 24 bits, big-endian: 00 01 02 gives 258.
  size_t len = size_t{in[1]} << 16 | size_t{in[2]} << 8 | in[3];
  if (in.size() < 4 + len) return {};
  // Drops the 4-byte header, since SessionFromTicket takes the message body.
  return Bytes(in.begin() + 4, in.begin() + 4 + static_cast<ptrdiff_t>(len));
}

// A handshake offering the session with early data.
QuicOutcome ResumeWith(QuicEngine& e, QuicPair& pair, ClientSessionPtr session) {
  auto plan = QuicClientHello(*e.ccfg, kClientParams);
  // Both results then read "not run", which the callers' checks report as failures.
  if (!plan) return {};
  plan->resume = std::move(session);
  plan->early_data = true;
  return QuicHandshake(pair, e.ccfg, std::move(*plan), e.Hooks(), e.scfg);
}

// Each case does a full handshake to get a ticket, changes one thing, then resumes with the same
// QuicEngine. Resumption and early data are judged apart: several cases expect the session to
// resume while its early data is refused.
TEST(QuicMode, ResumptionAndEarlyData) {
  struct Case {
    const char* why;
    std::function<void(QuicEngine&, ClientSession&)> second;  // edits before the second handshake
    // When fails is set, the test stops after the server's alert and does not look at the other
    // two.
    bool resumed, early, fails;
  } cases[] = {
      {"early data taken", [](QuicEngine&, ClientSession&) {}, true, true, false},
      {"server takes no early data now", [](QuicEngine& e, ClientSession&) { e.scfg->max_early_data = 0; }, true, false,
       false},
      {"the ticket's limits no longer hold",
       [](QuicEngine& e, ClientSession&) { e.scfg->accept_early_data = [](ByteView) { return false; }; }, true, false,
       false},
      {"another ticket key", [](QuicEngine& e, ClientSession&) { e.scfg->tickets = *TicketKeys::New(); }, false, false,
       false},
      {"another application protocol",
       [](QuicEngine& e, ClientSession&) {
         // The ticket was issued under "h3" and this handshake settles on "h3-other". Early data
         // is bound to the protocol of the original session, so it is refused while the PSK itself
         // still resumes.
         e.scfg->alpn = {"h3-other", "h3"};
         e.ccfg->NextProtos = {"h3-other"};
       },
       true, false, false},
      {"a retry request: full handshake", [](QuicEngine& e, ClientSession&) { e.scfg->groups = {kGroupP384}; }, false,
       false, false},
      {"a wrong PSK fails the binder",
       [](QuicEngine&, ClientSession& s) { s.psk = SecretBytes(Bytes(s.psk.Size(), 0x55)); }, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    QuicEngine e;
    e.scfg->tickets = *TicketKeys::New();
    e.scfg->max_early_data = kQuicEarlyData;
    // Sealed into the ticket and handed back to accept_early_data on resumption, where the
    // recorder below expects the same two bytes.
    e.scfg->ticket_app_data = {7, 7};
    Bytes ticket_data;
    ClientSessionPtr session;
    {
      QuicPair pair;
      auto plan = QuicClientHello(*e.ccfg, kClientParams);
      ASSERT_TRUE(plan);
      auto out = QuicHandshake(pair, e.ccfg, std::move(*plan), e.Hooks(), e.scfg);
      ASSERT_TRUE(out.client && out.server);
      EXPECT_FALSE((*out.client)->State().did_resume);
      auto s = (*out.client)->SessionFromTicket(FirstTicket(*pair.client));
      ASSERT_TRUE(s) << s.error().Message();
      session = *s;
      EXPECT_EQ(session->max_early_data, kQuicEarlyData);
      EXPECT_EQ(session->alpn, "h3");
    }
    // A separate object, so a case can alter the PSK while the session from the first handshake
    // stays as it was.
    auto edited = std::make_shared<ClientSession>();
    edited->cipher_suite = session->cipher_suite;
    edited->psk = SecretBytes(Bytes(session->psk.View().begin(), session->psk.View().end()));
    edited->ticket = session->ticket;
    edited->age_add = session->age_add;
    edited->lifetime = session->lifetime;
    edited->max_early_data = session->max_early_data;
    edited->received = session->received;
    c.second(e, *edited);
    std::optional<Bytes> seen_data;
    // A case may have set its own callback, which must stay. Otherwise this one accepts and
    // records what the ticket carried.
    if (!e.scfg->accept_early_data) {
      e.scfg->accept_early_data = [&](ByteView d) {
        seen_data = Bytes(d.begin(), d.end());
        return true;
      };
    }
    QuicPair pair;
    auto out = ResumeWith(e, pair, edited);
    if (c.fails) {
      EXPECT_FALSE(out.server);
      EXPECT_EQ(pair.server->alert, Alert::kDecryptError);
      // Leaves before the checks below, which read the state of two finished connections.
      continue;
    }
    ASSERT_TRUE(out.client) << out.client.error().Message();
    ASSERT_TRUE(out.server) << out.server.error().Message();
    const auto& cs = (*out.client)->State();
    EXPECT_EQ(cs.did_resume, c.resumed);
    EXPECT_EQ((*out.server)->State().did_resume, c.resumed);
    EXPECT_EQ(cs.early_data_accepted, c.early);
    EXPECT_EQ((*out.server)->State().early_data_accepted, c.early);
    // A resumed server shows no certificate; a full handshake does.
    EXPECT_EQ(cs.peer_certificates.empty(), c.resumed);
    const auto early = static_cast<size_t>(QuicLevel::kEarlyData);
    // The client keys its 0-RTT data whenever it offers it; the server only when it takes it.
    if (c.early) {
      // Equal secrets show that the server can read what the client sends before the handshake
      // completes.
      ASSERT_TRUE(pair.client->write_secrets[early] && pair.server->read_secrets[early]);
      EXPECT_EQ(pair.client->write_secrets[early]->bytes, pair.server->read_secrets[early]->bytes);
      EXPECT_EQ(seen_data, (Bytes{7, 7}));
    } else {
      EXPECT_FALSE(pair.server->read_secrets[early]);
    }
    auto a = (*out.client)->ExportKeyingMaterial("EXPORTER-test", {}, 32);
    auto b = (*out.server)->ExportKeyingMaterial("EXPORTER-test", {}, 32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // The resumed connection hands out a ticket of its own.
    EXPECT_TRUE((*out.client)->SessionFromTicket(FirstTicket(*pair.client)));
  }
}

// Offers one session twice to the same server configuration. The ticket may resume again, but its
// early data is taken the first time only, since 0-RTT data could otherwise be replayed.
TEST(QuicMode, EarlyDataTakenOncePerTicket) {
  QuicEngine e;
  e.scfg->tickets = *TicketKeys::New();
  e.scfg->max_early_data = kQuicEarlyData;
  ClientSessionPtr session;
  {
    QuicPair pair;
    auto out = QuicHandshake(pair, e.ccfg, std::move(*QuicClientHello(*e.ccfg, kClientParams)), e.Hooks(), e.scfg);
    ASSERT_TRUE(out.client && out.server);
    auto s = (*out.client)->SessionFromTicket(FirstTicket(*pair.client));
    ASSERT_TRUE(s);
    session = *s;
  }
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first use" : "the same ticket again");
    QuicPair pair;
    auto out = ResumeWith(e, pair, session);
    ASSERT_TRUE(out.client && out.server);
    EXPECT_TRUE((*out.server)->State().did_resume);
    EXPECT_EQ((*out.server)->State().early_data_accepted, first);
  }
}

// With room for two sessions, the third Put drops ticket 1 and leaves ticket 2 under "a" and
// ticket 3 under "b". The first Take of "a" gives 2. The second finds nothing, though it would
// find ticket 1 had the eviction not happened.
TEST(SessionCache, OffersEachTicketOnceNewestFirst) {
  ClientSessionCache cache(2);
  auto make = [](uint32_t lifetime, uint8_t tag) {
    auto s = std::make_shared<ClientSession>();
    s->lifetime = lifetime;
    s->ticket = {tag};
    // The lifetime counts from this moment, so 60 outlasts the test and 0 has run out by the time
    // of the Take.
    s->received = std::chrono::steady_clock::now();
    return s;
  };
  cache.Put("a", make(60, 1));
  cache.Put("a", make(60, 2));
  cache.Put("b", make(0, 3));  // expired at once
  auto first = cache.Take("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ticket, Bytes{2});
  EXPECT_FALSE(cache.Take("b"));
  // Capacity 2: the third Put pushed the oldest out.
  EXPECT_FALSE(cache.Take("a"));
}

// A ticket must open under the key that sealed it and give back its contents, and must fail under
// another key or after any change.
TEST(SessionTickets, SealedTicketsOpenOnlyUnderTheirKey) {
  auto k1 = *TicketKeys::New();
  auto k2 = *TicketKeys::New();
  TicketContents c;
  c.cipher_suite = kAes128GcmSha256;
  c.psk = SecretBytes(Bytes(32, 9));
  c.alpn = "h3";
  c.app_data = {1, 2, 3};
  c.issued_ms = 12345;
  auto t = k1->Seal(c);
  ASSERT_TRUE(t);
  auto back = k1->Open(*t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->alpn, "h3");
  EXPECT_EQ(back->app_data, (Bytes{1, 2, 3}));
  EXPECT_EQ(back->issued_ms, 12345u);
  EXPECT_FALSE(k2->Open(*t));
  Bytes bad = *t;
  // Flips a single bit in the middle, which is enough to make authentication fail.
  bad[bad.size() / 2] ^= 1;
  EXPECT_FALSE(k1->Open(bad));
  // Far too short for a sealed ticket, so Open has to report failure rather than read past the
  // end.
  EXPECT_FALSE(k1->Open(Bytes(10, 0)));
  // Key material of a wrong length is refused when the keys are made, not later when a ticket is
  // sealed.
  EXPECT_FALSE(TicketKeys::New(Bytes(5, 0)));
}

}  // namespace
}  // namespace zelk::tls
