// The kernel's TLS engine side by side with OpenSSL's SSL_* in the same run, both ends of each
// connection in one thread over loopback TCP: full TLS 1.3 handshakes (X25519, ECDSA P-256,
// AES-128-GCM) per second, and bulk throughput of 32 MiB from client to server.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/ca/test_certs.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"

namespace {

namespace tls = zelk::tls;
using namespace boost::asio::experimental::awaitable_operators;
using zelk::netio::Task;

// 32 << 20 is 33,554,432 bytes, exactly 512 buffers of 64 KiB, so a sender that counts whole
// buffers stops on the same total the receiver waits for and nothing spills into the next
// iteration.
constexpr size_t kBulk = 32u << 20;

// Members are initialised in declaration order: ca has to stay above leaf, which is issued from
// it.
struct Keys {
  zelk::ca::testing::TestCert ca = zelk::ca::testing::MakeCA();
  zelk::ca::testing::TestCert leaf = zelk::ca::testing::MakeCert({.altNames = "DNS:example.test"}, &ca);
  std::shared_ptr<tls::ServerConfig> server = std::make_shared<tls::ServerConfig>();
  std::shared_ptr<zelk::ca::TLSConfig> client = std::make_shared<zelk::ca::TLSConfig>();
  SSL_CTX* ossl_server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* ossl_client = SSL_CTX_new(TLS_client_method());
  Keys() {
    // The engine gets the leaf as PEM and OpenSSL gets the same certificate and key as objects
    // below, so both servers present one identity.
    server->certificate = *zelk::ca::X509KeyPair(leaf.CertPEM(), leaf.KeyPEM());
    server->cipher_suites = {tls::kAes128GcmSha256};
    client->ServerName = "example.test";
    auto pool = std::make_shared<zelk::ca::CertPool>();
    pool->AddCert(ca.cert.get());
    client->RootCAs = pool;
    SSL_CTX_use_certificate(ossl_server, leaf.cert.get());
    SSL_CTX_use_PrivateKey(ossl_server, leaf.key.get());
    // Both contexts get the same single suite and group, so the client's first key share already
    // fits the server and no retry round trip is added.
    for (SSL_CTX* c : {ossl_server, ossl_client}) {
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
      SSL_CTX_set1_groups_list(c, "X25519");
      // An OpenSSL server sends session tickets after a TLS 1.3 handshake by default; zero keeps
      // that extra work out of the figures.
      SSL_CTX_set_num_tickets(c, 0);
    }
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ossl_client), ca.cert.get());
    // An OpenSSL client does not fail on a bad chain by default. With SSL_VERIFY_PEER it does, so
    // the chain check is part of the handshake being timed.
    SSL_CTX_set_verify(ossl_client, SSL_VERIFY_PEER, nullptr);
  }
};

Keys& K() {
  static Keys k;
  return k;
}

// Engine: a TCP pair, both handshakes on one strand.
Task<std::pair<std::shared_ptr<tls::Conn>, std::shared_ptr<tls::Conn>>> EnginePair() {
  auto [a, b] = co_await zelk::testing::TcpPair();
  std::shared_ptr<tls::Conn> c, s;
  // The coroutine reaches its captures through this closure, so the closure must stay a named
  // local that outlives the co_await below. A failed handshake leaves s null, which the handshake
  // benchmark tests for.
  auto serve = [&, b = b]() -> Task<void> {
    auto r = co_await tls::Server(b, K().server);
    if (r) s = *r;
  };
  auto shake = [&, a = a]() -> Task<void> {
    auto plan = tls::StandardClientHello(*K().client, {.tls12 = false});
    auto r = co_await tls::Client(a, K().client, std::move(*plan));
    if (r) c = *r;
  };
  // The two ends must run concurrently, since each waits for the other's messages; awaiting one
  // after the other would hang.
  co_await (serve() && shake());
  co_return std::pair{c, s};
}

void BM_EngineHandshake(benchmark::State& state) {
  zelk::testing::RunTask([&]() -> Task<void> {
    for (auto _ : state) {
      // An iteration covers the TCP connection and the close as well as the handshake, as the
      // OpenSSL counterpart does with its sockets.
      auto [c, s] = co_await EnginePair();
      if (!c || !s) {
        state.SkipWithError("handshake failed");
        break;
      }
      (void)c->Close();
      (void)s->Close();
    }
  });
  state.SetItemsProcessed(state.iterations());
}

void BM_EngineBulk(benchmark::State& state) {
  zelk::testing::RunTask([&]() -> Task<void> {
    // Connected before the loop, so the handshake stays out of the timing and one connection
    // carries all iterations.
    auto [c, s] = co_await EnginePair();
    std::vector<std::byte> out(64 * 1024), in(64 * 1024);
    for (auto _ : state) {
      auto send = [&]() -> Task<void> {
        for (size_t sent = 0; sent < kBulk; sent += out.size()) {
          if (!co_await c->Write(out)) break;
        }
      };
      auto recv = [&]() -> Task<void> {
        // A read may return less than the buffer holds, so progress is counted in bytes received,
        // not in reads.
        for (size_t got = 0; got < kBulk;) {
          auto n = co_await s->Read(in);
          if (!n) break;
          got += *n;
        }
      };
      // Reader and writer have to overlap: 32 MiB does not fit in the socket buffers, and a writer
      // running alone would stall.
      co_await (send() && recv());
    }
    (void)c->Close();
    (void)s->Close();
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// OpenSSL: non-blocking loopback sockets, both ends driven in turn by one thread.
std::pair<int, int> SocketPair() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the kernel pick a free one; getsockname writes it back into a for the
  // connect.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  // This blocking connect returns before accept is called because the kernel completes the
  // connection into the listen backlog, so one thread can play both ends.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  int one = 1;
  // Non-blocking mode comes after connect and accept, which rely on blocking. TCP_NODELAY keeps
  // small handshake messages from being held back.
  for (int fd : {c, s}) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return {c, s};
}

// Returns when either socket is readable or after one second; the caller does not tell these apart
// and simply tries again.
void WaitEither(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  ::poll(p, 2, 1000);
}

struct OsslPair {
  SSL* c = nullptr;
  SSL* s = nullptr;
  int cfd = -1, sfd = -1;
  bool ok = false;
  OsslPair() {
    std::tie(cfd, sfd) = SocketPair();
    c = SSL_new(K().ossl_client);
    s = SSL_new(K().ossl_server);
    SSL_set_fd(c, cfd);
    SSL_set_fd(s, sfd);
    // This call sends the name to the server; the next one makes the client check the certificate
    // against it.
    SSL_set_tlsext_host_name(c, "example.test");
    SSL_set1_host(c, "example.test");
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    bool cd = false, sd = false;
    // If bytes arrive at once, two rounds do: the first sends the ClientHello and the server's
    // flight, the second lets the client finish and then the server. A finished side is skipped,
    // and an error other than WANT_READ leaves ok false.
    for (int i = 0; i < 1000 && !(cd && sd); i++) {
      if (!cd) {
        int r = SSL_do_handshake(c);
        if (r == 1)
          cd = true;
        else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ)
          break;
      }
      if (!sd) {
        int r = SSL_do_handshake(s);
        if (r == 1)
          sd = true;
        else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ)
          break;
      }
      if (!(cd && sd)) WaitEither(cfd, sfd);
    }
    ok = cd && sd;
  }
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves the sockets open
  // and they are closed here.
  ~OsslPair() {
    SSL_free(c);
    SSL_free(s);
    ::close(cfd);
    ::close(sfd);
  }
};

void BM_OpenSSLHandshake(benchmark::State& state) {
  for (auto _ : state) {
    OsslPair p;
    if (!p.ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSSLBulk(benchmark::State& state) {
  OsslPair p;
  std::vector<char> out(64 * 1024), in(64 * 1024);
  for (auto _ : state) {
    size_t sent = 0, got = 0;
    while (got < kBulk) {
      // sent grows after a successful write; on WANT_WRITE it stays put and the next pass repeats
      // the same call.
      if (sent < kBulk) {
        size_t n = 0;
        // A retried SSL_write must repeat the same buffer and length.
        if (SSL_write_ex(p.c, out.data(), out.size(), &n) == 1)
          sent += n;
        else if (SSL_get_error(p.c, 0) != SSL_ERROR_WANT_WRITE)
          break;
      }
      size_t n = 0;
      bool any = false;
      // Drains until a read fails, because poll sees the socket but not bytes already held inside
      // the SSL object.
      while (SSL_read_ex(p.s, in.data(), in.size(), &n) == 1) {
        got += n;
        any = true;
      }
      if (!any) {
        // The client's socket is listed first to drop out: once all is sent it would be writable
        // all the time and turn the wait into a busy loop, so the count falls to 1.
        pollfd f[2] = {{p.sfd, POLLIN, 0}, {p.cfd, POLLOUT, 0}};
        ::poll(f, sent < kBulk ? 2 : 1, 1000);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

}  // namespace

// Rates are taken from wall-clock time, so waiting on the sockets counts too.
BENCHMARK(BM_EngineHandshake)->UseRealTime();
BENCHMARK(BM_OpenSSLHandshake)->UseRealTime();
BENCHMARK(BM_EngineBulk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLBulk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
