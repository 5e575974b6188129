// The server against real clients (`openssl s_client`, curl) and the engine's client against
// its own server for what the real peers do not exercise (bulk data, key export, retries).
#include "kernel/component/tls/engine/server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/test_pki.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawnp so that
// the child inherits the test's environment.
extern char** environ;

namespace zelk::tls {
namespace {

using zelk::testing::RunTask;

// A child process with stdin from a file and stdout+stderr into a file.
class Child {
 public:
  // argv is taken by value because the char* array borrows the strings' own buffers, which must
  // stay put until posix_spawnp returns. The null pointer ends the array, as exec requires.
  Child(std::vector<std::string> argv, const std::string& in, const std::string& out) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC matters because Serve reuses the same output path: without it, a shorter second run
    // would leave the tail of the first one in the file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the output file
    // when it is copied to 2. Both then share one file offset, and their output interleaves
    // instead of overwriting.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Reaps the child if nobody has waited for it yet, which blocks until the child exits.
  ~Child() { Wait(); }
  bool Started() const { return pid_ > 0; }
  // Returns the raw waitpid status, not the exit code. Clearing pid_ makes a second call harmless:
  // it returns -1 at once. The guard also keeps waitpid from being called with -1, which would
  // mean any child of the process.
  int Wait() {
    int status = -1;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// expectation in the caller.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool HaveBinary(const char* name) {
  return ::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

class ServerPeerTest : public ::testing::Test {
 protected:
  // Each call issues a leaf of the given key type and returns a separate config, so a test can
  // change ALPN or groups without affecting another case.
  std::shared_ptr<ServerConfig> Config(const std::string& key_type) {
    auto cfg = std::make_shared<ServerConfig>();
    cfg->certificate = pki_.Certificate(pki_.Leaf(key_type));
    return cfg;
  }

  // Serves one connection: reads until `until` is seen, answers `reply`, sends close_notify.
  // The client command gets the port in place of "{port}".
  std::string Serve(std::shared_ptr<ServerConfig> cfg, std::vector<std::string> argv, const std::string& input,
                    const std::string& until, const std::string& reply, ConnectionState* state) {
    // The input must be on disk before the child is spawned, since the child opens it read-only as
    // its stdin.
    std::string in = pki_.Write("stdin.txt", input);
    std::string out = (pki_.Dir() / "stdout.txt").string();
    // Declared outside the coroutine so that the blocking wait can happen after RunTask has
    // returned, when the server side no longer needs the thread.
    std::unique_ptr<Child> child;
    Result<void> served = RunTask([&]() -> netio::Task<Result<void>> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Port 0 lets the system pick a free port, so the number is known only after listening.
      // Listening also comes before the spawn, so an early connect is queued until Accept runs.
      auto ln = netio::ListenTCP(ex, netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0));
      if (!ln) co_return Fail(ln.error());
      std::string port = std::to_string((*ln)->LocalAddr().port);
      for (auto& a : argv) {
        if (auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, port);
      }
      child = std::make_unique<Child>(argv, in, out);
      auto acc = co_await (*ln)->Accept();
      if (!acc) co_return Fail(acc.error());
      // The accepted connection lives on its own strand.
      auto strand = acc->executor;
      // The outer coroutine stays suspended until this one ends, which keeps everything captured
      // by reference alive. Only the accepted connection is moved into the closure.
      co_return co_await boost::asio::co_spawn(
          strand,
          [&, acc = std::move(*acc)]() -> netio::Task<Result<void>> {
            (void)acc.conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
            auto conn = co_await Server(acc.conn, cfg);
            if (!conn) co_return Fail(conn.error());
            if (state) *state = (*conn)->State();
            std::string got;
            std::byte buf[4096];
            // A request may arrive in several reads, so the search runs over everything collected
            // so far: "pi" followed by "ng\n" still matches "ping\n". A read error before the
            // match ends the serving with that error.
            while (got.find(until) == std::string::npos) {
              auto n = co_await (*conn)->Read(buf);
              if (!n) co_return Fail(n.error());
              got.append(reinterpret_cast<const char*>(buf), *n);
            }
            if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(reply))); !w) co_return Fail(w.error());
            (void)co_await (*conn)->CloseNotify();
            (void)(*conn)->Close();
            co_return Result<void>{};
          },
          boost::asio::use_awaitable);
    });
    // The client's output is complete only once it has exited, so the wait comes before the file
    // is read.
    if (child) child->Wait();
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(served) << served.error().Message() << "\n" << ReadText(out);
    return ReadText(out);
  }

  testing::TestPki pki_;
};

TEST_F(ServerPeerTest, ServesOpensslClient) {
  struct Case {
    std::string key_type;
    std::vector<std::string> extra;
    std::string expect;
  };
  // Each case pairs another key type with another cipher suite. The last two also pin the client
  // to one group, while the first leaves the client's default groups in place.
  const Case cases[] = {
      {"P-256", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "Ciphersuite: TLS_AES_128_GCM_SHA256"},
      {"RSA", {"-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "P-384"}, "Ciphersuite: TLS_AES_256_GCM_SHA384"},
      {"ED25519",
       {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "P-256"},
       "Ciphersuite: TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    auto cfg = Config(c.key_type);
    // The server lists h2 first but the client offers only http/1.1, so the expected result shows
    // that the protocol is chosen from what both sides support.
    cfg->alpn = {"h2", "http/1.1"};
    // The -brief option prints the summary lines checked below. Without -ign_eof the client would
    // quit when its short stdin file ends, possibly before "pong" arrives. With
    // -verify_return_error a bad chain or host name aborts the handshake instead of just being
    // reported.
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:{port}",
                                     "-servername",
                                     "example.test",
                                     "-CAfile",
                                     (pki_.Dir() / "ca.pem").string(),
                                     "-verify_return_error",
                                     "-verify_hostname",
                                     "example.test",
                                     "-alpn",
                                     "http/1.1",
                                     "-brief",
                                     "-ign_eof"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    ConnectionState state;
    std::string out = Serve(cfg, argv, "ping\n", "ping\n", "pong\n", &state);
    EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
    EXPECT_EQ(state.server_name, "example.test");
    EXPECT_EQ(state.negotiated_protocol, "http/1.1");
  }
}

TEST_F(ServerPeerTest, ServesCurl) {
  if (!HaveBinary("curl")) GTEST_SKIP() << "curl is not installed";
  auto cfg = Config("P-256");
  cfg->alpn = {"http/1.1"};
  // --resolve maps the test name to the loopback address without DNS, so the URL, the server name
  // sent and the certificate can all agree on example.test.
  std::vector<std::string> argv = {"curl",
                                   "-sS",
                                   "--max-time",
                                   "5",
                                   "--cacert",
                                   (pki_.Dir() / "ca.pem").string(),
                                   "--resolve",
                                   "example.test:{port}:127.0.0.1",
                                   "https://example.test:{port}/x"};
  // This GET has no body, so the blank line ends the request. Content-Length is 12: "from engine"
  // has 11 characters and the newline is one more.
  std::string out = Serve(cfg, argv, "", "\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nfrom engine\n", nullptr);
  // Exact equality works because -s hides the progress meter. The file also captures stderr, so an
  // error message from curl would break the match.
  EXPECT_EQ(out, "from engine\n");
}

// Both halves of the engine: data in both directions, key export, a retry for the group.
TEST(EngineLoopback, BulkDataExportAndRetry) {
  using namespace boost::asio::experimental::awaitable_operators;
  testing::TestPki pki;
  auto scfg = std::make_shared<ServerConfig>();
  scfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  scfg->groups = {kGroupP384};  // the client's default share is X25519: a retry
  auto ccfg = pki.Config();
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    // Kept outside the handshake lambdas because the later steps go on using both connections.
    std::shared_ptr<Conn> server, conn;
    std::vector<std::byte> data(1 << 20);
    // The product alone would repeat every 256 bytes; the added i / 251 shifts the pattern as it
    // goes on. Byte 0 is 0 and byte 256 is 1792 + 1, which is 1 modulo 256, so a lost or swapped
    // block is visible.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::byte>(i * 7 + i / 251);

    // The lambdas are named locals because a coroutine reads its captures from the closure object,
    // not from its own frame. The closure has to outlive the coroutine.
    auto serve = [&, b = b]() -> netio::Task<void> {
      auto s = co_await Server(b, scfg);
      // gtest's ASSERT macros contain a plain return, which a coroutine does not allow, so the
      // failure is recorded and the coroutine left by hand.
      if (!s) {
        ADD_FAILURE() << s.error().Message();
        co_return;
      }
      server = *s;
    };
    // Counts bytes to know when to stop, since the connection stays open for the steps that follow
    // and no end of stream will come.
    auto echo = [&]() -> netio::Task<void> {
      std::vector<std::byte> buf(32 * 1024);
      for (size_t echoed = 0; echoed < data.size();) {
        auto n = co_await server->Read(buf);
        if (!n) break;
        if (!co_await server->Write(std::span(buf).first(*n))) break;
        echoed += *n;
      }
    };
    auto shake = [&, a = a]() -> netio::Task<void> {
      auto plan = StandardClientHello(*ccfg);
      auto c = co_await Client(a, ccfg, std::move(*plan));
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        co_return;
      }
      conn = *c;
    };
    // The operator runs both sides concurrently and waits for both. Awaiting them one after the
    // other would hang, because the server needs the client's hello and the client needs the
    // server's reply.
    co_await (serve() && shake());
    // The two lambdas only record a failed handshake, so this check is what stops the test before
    // it dereferences a null connection.
    CO_ASSERT_TRUE(conn != nullptr && server != nullptr);
    EXPECT_EQ(conn->State().group, kGroupP384);
    auto write = [&]() -> netio::Task<void> {
      auto w = co_await conn->Write(data);
      EXPECT_TRUE(w.has_value());
    };
    std::vector<std::byte> back;
    auto read = [&]() -> netio::Task<void> {
      std::vector<std::byte> buf(40000);
      while (back.size() < data.size()) {
        auto n = co_await conn->Read(buf);
        CO_ASSERT_TRUE(n.has_value());
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
    };
    // All three must run together. If nobody read the echo while 1 MiB was being written, the
    // socket buffers could fill in both directions and stall the writer and the echo alike.
    co_await (echo() && write() && read());
    EXPECT_TRUE(back == data);
    // An exporter depends on the connection's secrets, the label, the context and the length.
    // Equal inputs must therefore agree at both ends, and changing just the label must give
    // another value.
    auto ek1 = conn->ExportKeyingMaterial("EXPORTER-test", Bytes{1, 2}, 32);
    auto ek2 = server->ExportKeyingMaterial("EXPORTER-test", Bytes{1, 2}, 32);
    CO_ASSERT_TRUE(ek1 && ek2);
    EXPECT_EQ(*ek1, *ek2);
    EXPECT_NE(*ek1, *conn->ExportKeyingMaterial("EXPORTER-other", Bytes{1, 2}, 32));
    // Key updates both ways: the server asks, the client answers with its next write.
    std::string ping = "after update";
    auto update = [&]() -> netio::Task<void> {
      EXPECT_TRUE((co_await server->UpdateKeys(true)).has_value());
      EXPECT_TRUE((co_await server->Write(std::as_bytes(std::span(ping)))).has_value());
    };
    std::string seen;
    auto answer = [&]() -> netio::Task<void> {
      std::byte buf[64];
      // The read has to get past the key update message and return the 12 bytes sent under the
      // server's new keys.
      auto n = co_await conn->Read(buf);
      CO_ASSERT_TRUE(n.has_value());
      seen.assign(reinterpret_cast<const char*>(buf), *n);
      EXPECT_TRUE((co_await conn->Write(std::as_bytes(std::span(seen)))).has_value());
    };
    co_await (update() && answer());
    EXPECT_EQ(seen, ping);
    std::byte buf[64];
    // This read succeeds only if the server has followed the client to its new sending keys, which
    // completes the update in the second direction.
    auto n = co_await server->Read(buf);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), ping);
    (void)conn->Close();
    (void)server->Close();
  });
}

// Reserved GREASE values anywhere in a hello are skipped by the server.
TEST(EngineLoopback, ServerIgnoresGrease) {
  using namespace boost::asio::experimental::awaitable_operators;
  testing::TestPki pki;
  auto scfg = std::make_shared<ServerConfig>();
  scfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  auto ccfg = pki.Config();
  auto plan = StandardClientHello(*ccfg, {.tls12 = false});
  ASSERT_TRUE(plan);
  auto& h = plan->hello;
  // Reserved values go to the front of the lists, so a server that simply took the first entry
  // would fail the handshake.
  h.cipher_suites.insert(h.cipher_suites.begin(), GreaseValue(2));
  h.extensions.insert(h.extensions.begin(), {GreaseValue(4), {}});
  h.extensions.push_back({GreaseValue(6), {0}});
  // The same reserved group is used again in the key shares below, because every share must name a
  // group that is also listed here, in the same order.
  FindExtension(h.extensions, kExtSupportedGroups)->data = EncodeU16List({GreaseValue(8), kGroupX25519});
  FindExtension(h.extensions, kExtSupportedVersions)->data = EncodeSupportedVersions({GreaseValue(10), kVersionTLS13});
  // The shares are decoded and encoded again rather than made anew: the client's real public key
  // has to stay paired with the private half held in the plan.
  auto shares = *DecodeClientKeyShares(FindExtension(h.extensions, kExtKeyShare)->data);
  shares.insert(shares.begin(), {GreaseValue(8), {0}});
  FindExtension(h.extensions, kExtKeyShare)->data = EncodeClientKeyShares(shares);
  // Both start as false, so a side that does not finish its handshake fails the test.
  bool ok_server = false, ok_client = false;
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto serve = [&, b = b]() -> netio::Task<void> {
      auto s = co_await Server(b, scfg);
      ok_server = s.has_value();
      if (s) (void)(*s)->Close();
    };
    auto shake = [&, a = a]() -> netio::Task<void> {
      auto c = co_await Client(a, ccfg, std::move(*plan));
      ok_client = c.has_value();
      if (c) (void)(*c)->Close();
    };
    co_await (serve() && shake());
  });
  EXPECT_TRUE(ok_server);
  EXPECT_TRUE(ok_client);
}

// The inner-hello hook: a refused inner hello leaves the handshake as it was; an accepted one
// replaces the hello in the transcript (so a server that saw the outer one cannot finish).
TEST(EngineLoopback, InnerHelloDecidesTheTranscript) {
  using namespace boost::asio::experimental::awaitable_operators;
  testing::TestPki pki;
  auto scfg = std::make_shared<ServerConfig>();
  scfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  auto ccfg = pki.Config();
  struct Case {
    const char* name;
    bool accept;
    bool same_hello;
    std::string error;  // empty: success
  };
  // The refused case also carries a differing inner hello and must still succeed. In the last case
  // the client hashes the inner hello and the server the outer one, so their traffic keys differ
  // and the client cannot decrypt the server's first protected record.
  const Case cases[] = {
      {"refused", false, false, ""},
      {"accepted, same bytes", true, true, ""},
      {"accepted, other hello", true, false, "tls: bad record MAC"},
  };
  for (const auto& c : cases) {
    // Built anew for each case because the plan is moved into Client.
    auto plan = StandardClientHello(*ccfg, {.tls12 = false});
    ASSERT_TRUE(plan);
    ClientHello inner = plan->hello;
    // Flipping one bit of the random changes the transcript hash but leaves the key shares alone,
    // so a failure comes from the transcript and not from the key exchange.
    if (!c.same_hello) inner.random[0] ^= 1;
    plan->inner_hello = *MarshalClientHello(inner);
    int calls = 0;
    plan->inner_accepted = [&](const ServerHello&, ByteView) -> Result<bool> {
      calls++;
      return c.accept;
    };
    // Starts as a failure in each case, so a result left over from an earlier case cannot pass.
    Result<bool> client = Fail(Error("not run"));  // ech_accepted of the connection
    RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto serve = [&, b = b]() -> netio::Task<void> {
        auto s = co_await Server(b, scfg);
        if (s) (void)(*s)->Close();
        (void)b->Close();
      };
      // Closing the socket on either outcome matters: when the client gives up, a server still
      // waiting for its Finished gets an error instead of waiting on.
      auto shake = [&, a = a]() -> netio::Task<void> {
        auto conn = co_await Client(a, ccfg, std::move(*plan));
        if (conn)
          client = (*conn)->State().ech_accepted;
        else
          client = Fail(conn.error());
        (void)a->Close();
      };
      co_await (serve() && shake());
    });
    EXPECT_EQ(calls, 1) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
      EXPECT_EQ(*client, c.accept) << c.name;
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().Message(), c.error) << c.name;
    }
  }
}

// The hybrid X25519MLKEM768 share end to end, with a stand-in KEM (the secret is a hash of the
// ciphertext) in place of ML-KEM-768: the shares and secrets are joined the same way on both sides.
class FakeKem final : public KemDecapsulator {
 public:
  ByteView EncapsulationKey() const override { return key_; }
  // SHA-256 yields 32 bytes, the size of an ML-KEM shared secret. The formula must match the
  // server's encapsulation hook below, or the two sides would derive different keys.
  Result<SecretBytes> Decapsulate(ByteView ct) override { return SecretBytes(Hash(EVP_sha256(), ct)); }

 private:
  // Only the size matters: the hook below checks the length and does not use the contents.
  Bytes key_ = Bytes(kMlKem768EncapsulationKeySize, 0x5a);
};

TEST(EngineLoopback, HybridShareThroughTheKemInterface) {
  using namespace boost::asio::experimental::awaitable_operators;
  testing::TestPki pki;
  auto scfg = std::make_shared<ServerConfig>();
  scfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  int encapsulations = 0;
  scfg->mlkem768_encapsulate = [&](ByteView key) -> Result<std::pair<Bytes, SecretBytes>> {
    encapsulations++;
    EXPECT_EQ(key.size(), kMlKem768EncapsulationKeySize);
    Bytes ct(kMlKem768CiphertextSize);
    for (size_t i = 0; i < ct.size(); i++) ct[i] = static_cast<uint8_t>(i * 13);
    // The hash has to be taken before the ciphertext is moved into the result.
    SecretBytes ss(Hash(EVP_sha256(), ct));
    return std::pair<Bytes, SecretBytes>(std::move(ct), std::move(ss));
  };
  auto ccfg = pki.Config();
  // The plan starts with a plain X25519 share, which is then swapped for the hybrid one by hand,
  // since the hybrid has to wrap FakeKem.
  auto plan = StandardClientHello(
      *ccfg, {.tls12 = false, .groups = {kGroupX25519MLKEM768, kGroupX25519}, .share_groups = {kGroupX25519}});
  ASSERT_TRUE(plan);
  auto x = EcdheShare::New(kGroupX25519);
  ASSERT_TRUE(x);
  auto hybrid = NewHybridShare(std::make_unique<FakeKem>(), std::move(*x));
  ASSERT_TRUE(hybrid) << hybrid.error().Message();
  // Copied because the share itself is moved into the plan below, while the public bytes are still
  // needed for the extension.
  Bytes pub((*hybrid)->Public().begin(), (*hybrid)->Public().end());
  // The ML-KEM-768 key has 1184 bytes and the X25519 key 32, so the joined share has 1216.
  EXPECT_EQ(pub.size(), kMlKem768EncapsulationKeySize + 32);
  FindExtension(plan->hello.extensions, kExtKeyShare)->data = EncodeClientKeyShares({{kGroupX25519MLKEM768, pub}});
  // The plan's private shares must match the extension just written, so the old X25519 share goes
  // before the hybrid is added.
  plan->shares.clear();
  plan->shares.push_back(std::move(*hybrid));
  uint16_t server_group = 0, client_group = 0;
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto serve = [&, b = b]() -> netio::Task<void> {
      auto s = co_await Server(b, scfg);
      if (s) server_group = (*s)->State().group;
      (void)b->Close();
    };
    auto shake = [&, a = a]() -> netio::Task<void> {
      auto c = co_await Client(a, ccfg, std::move(*plan));
      if (c)
        client_group = (*c)->State().group;
      else
        ADD_FAILURE() << c.error().Message();
      (void)a->Close();
    };
    co_await (serve() && shake());
  });
  // Exactly one call shows that the server took the offered share directly, without a second key
  // exchange.
  EXPECT_EQ(encapsulations, 1);
  EXPECT_EQ(server_group, kGroupX25519MLKEM768);
  EXPECT_EQ(client_group, kGroupX25519MLKEM768);
}

}  // namespace
}  // namespace zelk::tls
