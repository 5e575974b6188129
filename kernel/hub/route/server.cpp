// The three control servers on Asio sockets with Beast's request parser: listeners, the
// per-connection request loop, the response writer and the server slots. The only file of the
// package that instantiates sockets, TLS streams and Beast.
#include "kernel/hub/route/server.h"
#include "kernel/hub/web/middleware.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kernel/api/path.h"
#include "kernel/common/context/context.h"
#include "kernel/common/log/log.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/sockopt/sockopt.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/component/ech/keys.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::route {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using tls_stream = asio::ssl::stream<tcp::socket>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Request heads and bodies the interface accepts (a whole configuration fits a PUT).
constexpr size_t kMaxHeader = 1 << 20;
constexpr uint64_t kMaxBody = 64ull << 20;

std::atomic<int64_t> requestTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

// Asio opens and accepts sockets without close-on-exec: a program the core starts would keep
// them (a listener: its port) open after the server closed them.
void SetCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A listening socket is made close-on-exec from the start: a program started by another
// thread between socket() and fcntl() would hold the port after the server closed it.
template <class Acceptor, class Protocol>
void OpenCloexec(Acceptor& acc, const Protocol& protocol, boost::system::error_code& ec) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  acc.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// ---- one server: its route tree, its listener and its open connections --------------------

class ServerCore {
 public:
  explicit ServerCore(web::Router r) : router_(std::move(r)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }

  const web::Router& router() const { return router_; }
  const Context& ctx() const { return ctx_; }
  std::string addr;

  void SetAcceptorCloser(std::function<void()> f) {
    std::lock_guard lock(mu_);
    close_acceptor_ = std::move(f);
  }
  // Registers a connection's closer; 0 (and the connection closed) once the server is closed.
  uint64_t Track(std::function<void()> closer) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      closer();
      return 0;
    }
    uint64_t id = ++next_;
    conns_.emplace(id, std::move(closer));
    return id;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Close() {
    std::map<uint64_t, std::function<void()>> conns;
    std::function<void()> acceptor;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      conns.swap(conns_);
      acceptor.swap(close_acceptor_);
    }
    if (acceptor) acceptor();
    for (auto& [id, close] : conns) close();
    cancel_();
  }

 private:
  web::Router router_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> conns_;
  std::function<void()> close_acceptor_;
};
using CorePtr = std::shared_ptr<ServerCore>;

template <class Stream>
auto& Lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tls_stream>) {
    return s.next_layer();
  } else {
    return s;
  }
}

// ---- the response writer ------------------------------------------------------------------

std::string Reason(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r.empty() ? std::string("status code ") + std::to_string(status) : std::string(r);
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

template <class Stream>
class Writer final : public web::ResponseWriter {
 public:
  Writer(Stream& s, bool http11) : s_(s), http11_(http11) {}

  web::Task<Result<void>> Flush() override {
    if (hijacked_) co_return Fail(Error("http: connection has been hijacked"));
    std::string out;
    if (!committed_) {
      committed_ = true;
      out = Head(http11_ ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n");
    }
    if (!body_.empty() && BodyAllowed(Status())) {
      if (http11_) {
        out += fmt::format("{:x}\r\n", body_.size());
        out += body_;
        out += "\r\n";
      } else {
        out += body_;
      }
    }
    body_.clear();
    co_return co_await Send(out);
  }

  web::Task<Result<void>> Hijack() override {
    if (committed_) co_return Fail(Error("http: response already written"));
    committed_ = hijacked_ = true;
    co_return Result<void>{};
  }

  web::Task<Result<void>> WriteRaw(std::span<const std::byte> bytes) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), kAwait);
    if (ec) co_return Fail(Error(ec.message()));
    co_return Result<void>{};
  }

  // Ends the reply; true when the connection may carry another request.
  web::Task<bool> Finish(bool keepAlive) {
    if (hijacked_) co_return false;
    if (!committed_) {
      committed_ = true;
      std::string extra;
      if (BodyAllowed(Status())) extra = fmt::format("Content-Length: {}\r\n", body_.size());
      if (!keepAlive) extra += "Connection: close\r\n";
      std::string out = Head(extra);
      if (BodyAllowed(Status())) out += body_;
      auto sent = co_await Send(out);
      co_return sent&& keepAlive;
    }
    if (!http11_) co_return false;
    auto sent = co_await Send("0\r\n\r\n");
    co_return sent&& keepAlive;
  }

 private:
  std::string Head(std::string_view extra) const {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", Status(), Reason(Status()));
    for (const auto& [k, v] : header_.All()) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += extra;
    out += "\r\n";
    return out;
  }

  web::Task<Result<void>> Send(std::string_view text) {
    if (text.empty()) co_return Result<void>{};
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(text.data(), text.size()), kAwait);
    if (ec) co_return Fail(Error(ec.message()));
    co_return Result<void>{};
  }

  Stream& s_;
  bool http11_;
};

// ---- the request loop of one connection ---------------------------------------------------

web::Request MakeRequest(const bhttp::request<bhttp::string_body>& msg, std::string remote) {
  web::Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.versionMajor = static_cast<int>(msg.version() / 10);
  r.versionMinor = static_cast<int>(msg.version() % 10);
  for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  r.remoteAddr = std::move(remote);
  return r;
}

// Closes the connection when its TLS handshake or its next request is not complete within the
// request timeout of arming: a silent client would hold a descriptor and a task for ever. Used
// on the connection's strand only; a firing that lost its race with Disarm does nothing.
class RequestDeadline {
 public:
  RequestDeadline(const asio::any_io_executor& ex, std::function<void()> close)
      : timer_(ex), close_(std::move(close)), generation_(std::make_shared<uint64_t>(0)) {}
  ~RequestDeadline() { Disarm(); }
  void Arm() {
    const uint64_t mine = ++*generation_;
    timer_.expires_after(std::chrono::nanoseconds(requestTimeoutNs.load()));
    timer_.async_wait([generation = generation_, mine, close = close_](boost::system::error_code ec) {
      if (!ec && *generation == mine) close();
    });
  }
  void Disarm() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::function<void()> close_;
  std::shared_ptr<uint64_t> generation_;
};

template <class Stream>
web::Task<void> RequestLoop(CorePtr core, Stream& stream, std::string remote, RequestDeadline& deadline) {
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    deadline.Arm();
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, kAwait);
    if (!ec && !parser.is_done()) {
      // A client that waits for leave to send its body (curl, for larger bodies) gets it.
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kAwait);
      }
      if (!ec) std::tie(ec, n) = co_await bhttp::async_read(stream, buf, parser, kAwait);
    }
    if (ec) {
      // A malformed or oversized request gets its answer; a closed or cut-off one none.
      if (ec.category() == make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message) {
        std::string_view reply =
            ec == bhttp::error::body_limit
                ? "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
                : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
        co_await asio::async_write(stream, asio::buffer(reply.data(), reply.size()), kAwait);
      }
      co_return;
    }
    deadline.Disarm();
    auto& msg = parser.get();
    auto ex = std::make_shared<web::Exchange>();
    ex->req = MakeRequest(msg, remote);
    ex->ctx = core->ctx();
    Writer<Stream> w(stream, msg.version() >= 11);
    ex->w = &w;
    bool keepAlive = msg.keep_alive();
    try {
      co_await core->router().Serve(ex);
    } catch (const std::exception& e) {
      log::Errorln("[Runtime] control request {} {} failed: {}", ex->req.method, ex->req.path, e.what());
      if (!w.Committed()) {
        w.Body().clear();
        web::RenderPlain(w, 500, "Internal Server Error");
      }
      keepAlive = false;
    }
    if (!co_await w.Finish(keepAlive)) co_return;
  }
}

template <class Stream>
web::Task<void> ServeConn(CorePtr core, std::shared_ptr<Stream> stream, std::string remote,
                          std::shared_ptr<void> keep) {
  std::weak_ptr<Stream> weak = stream;
  auto closeOnStrand = [weak, ex = Lowest(*stream).get_executor()] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        Lowest(*s).close(ignored);
      }
    });
  };
  uint64_t id = core->Track(closeOnStrand);
  if (id == 0) co_return;
  RequestDeadline deadline(Lowest(*stream).get_executor(), closeOnStrand);
  if constexpr (std::is_same_v<Stream, tls_stream>) {
    deadline.Arm();
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kAwait);
    if (!ec) co_await RequestLoop(core, *stream, remote, deadline);
  } else {
    co_await RequestLoop(core, *stream, remote, deadline);
  }
  core->Untrack(id);
  boost::system::error_code ignored;
  Lowest(*stream).close(ignored);
  (void)keep;
}

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Out of descriptors or kernel memory: accepting can only succeed once some are released.
bool OutOfRoom(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Accepts until the listener is closed; the end's reason, "" when the server was closed.
template <class Acceptor, class MakeStream>
web::Task<std::string> AcceptLoop(CorePtr core, std::shared_ptr<Acceptor> acceptor, MakeStream make) {
  auto ex = acceptor->get_executor();
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(NewStrandOf(ex), kAwait);
    if (ec) {
      if (core->Closed()) co_return std::string("http: Server closed");
      if (ec == asio::error::connection_aborted) continue;
      if (OutOfRoom(ec)) {
        // The client stays in the backlog: retrying at once would only spin until a
        // descriptor is free again.
        asio::steady_timer pause(ex, kAcceptPause);
        co_await pause.async_wait(kAwait);
        continue;
      }
      co_return ec.message();
    }
    SetCloexec(sock.native_handle());
    std::string remote;
    boost::system::error_code rec;
    auto ep = sock.remote_endpoint(rec);
    if constexpr (std::is_same_v<std::decay_t<decltype(ep)>, tcp::endpoint>) {
      if (!rec) remote = netio::JoinHostPort(ep.address().to_string(), ep.port());
    } else {
      remote = "@";
    }
    auto connEx = sock.get_executor();
    auto [stream, keep] = make(std::move(sock));
    asio::co_spawn(connEx, ServeConn(core, std::move(stream), std::move(remote), std::move(keep)), asio::detached);
  }
}

template <class Acceptor>
void InstallAcceptor(const CorePtr& core, const std::shared_ptr<Acceptor>& acceptor) {
  std::weak_ptr<Acceptor> weak = acceptor;
  // Called on the kind's strand, which the acceptor lives on: the listener is closed before
  // the caller goes on to bind its successor.
  core->SetAcceptorCloser([weak] {
    if (auto a = weak.lock()) {
      boost::system::error_code ignored;
      a->close(ignored);
    }
  });
}

// ---- listening -----------------------------------------------------------------------------

// With onlyLoopback (a server without a secret) an address that other hosts can reach is
// refused: nothing would stand between the network and the whole configuration.
Result<std::shared_ptr<tcp::acceptor>> ListenTCP(const asio::any_io_executor& ex, const std::string& address,
                                                 int32_t mark, bool onlyLoopback) {
  auto resolved = listener::inbound::preResolve("tcp", address);
  if (!resolved) return Fail(resolved.error());
  auto hp = netio::SplitHostPort(*resolved);
  if (!hp) return Failf("listen tcp {}: address {}: missing port in address", address, address);
  uint16_t port = 0;
  try {
    int p = std::stoi(hp->second);
    if (p < 0 || p > 65535) throw std::out_of_range("port");
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    return Failf("listen tcp {}: address {}: invalid port", address, hp->second);
  }
  tcp::endpoint ep(asio::ip::address_v6::any(), port);
  if (!hp->first.empty()) {
    auto ip = netio::ParseIP(hp->first);
    if (!ip) return Failf("listen tcp {}: invalid address", address);
    ep = tcp::endpoint(*ip, port);
  }
  if (onlyLoopback && !web::IsLoopbackAddress(ep.address())) {
    return Failf(
        "listen tcp {}: an empty secret allows only a loopback address (127.0.0.1, ::1); "
        "set a secret to listen on {}",
        address, address);
  }
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  auto fail = [&](std::string_view what) { return Failf("listen tcp {}: {}: {}", *resolved, what, ec.message()); };
  if (OpenCloexec(*acc, ep.protocol(), ec); ec) return fail("socket");
  if (ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (mark != 0) {
    if (auto m = sockopt::RawConnMark(acc->native_handle(), mark); !m) return Fail(m.error());
  }
  if (acc->bind(ep, ec); ec) return fail("bind");
  if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return acc;
}

std::string BoundAddr(const tcp::acceptor& acc) {
  boost::system::error_code ec;
  auto ep = acc.local_endpoint(ec);
  if (ec) return "";
  return netio::JoinHostPort(ep.address().to_string(), ep.port());
}

Result<void> MkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Failf("mkdir {}: not a directory", dir.string());
  }
  if (auto up = MkdirAll(dir.parent_path()); !up) return up;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", dir.string(), std::strerror(errno));
  }
  return {};
}

Result<std::shared_ptr<unix_socket::acceptor>> ListenUnix(const asio::any_io_executor& ex, const std::string& path) {
  if (auto d = MkdirAll(std::filesystem::path(path).parent_path()); !d) return Fail(d.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  auto acc = std::make_shared<unix_socket::acceptor>(ex);
  boost::system::error_code ec;
  OpenCloexec(*acc, unix_socket(), ec);
  if (!ec) acc->bind(unix_socket::endpoint(path), ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen unix {}: {}", path, ec.message());
  if (::chmod(path.c_str(), 0666) != 0) {
    return Failf("chmod {}: {}", path, std::strerror(errno));
  }
  return acc;
}

// ---- TLS ----------------------------------------------------------------------------------

// What the TLS server's handshakes use; kept alive by every connection.
struct TlsState {
  ca::KeyPairLoader loader;
  std::shared_ptr<ca::CertPool> clientCAs;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

int SelectCertificate(SSL* ssl, void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  auto cert = st->loader();
  if (!cert) return 0;
  return ca::UseCertificate(ssl, *cert) ? 1 : 0;
}

// HTTP/1.1 is the one protocol this server speaks; a client offering only h2 gets no ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int AcceptAnyCert(int, X509_STORE_CTX*) { return 1; }

// The client-certificate policy: a client CA without a policy named requires and verifies.
ca::ClientAuthType ClientAuthPolicy(const Config& cfg) {
  auto policy = ca::ClientAuthTypeFromString(cfg.ClientAuthType);
  if (policy == ca::ClientAuthType::kNoClientCert && !cfg.ClientAuthCert.empty()) {
    policy = ca::ClientAuthType::kRequireAndVerifyClientCert;
  }
  return policy;
}

bool VerifiesClients(ca::ClientAuthType policy) {
  return policy == ca::ClientAuthType::kVerifyClientCertIfGiven ||
         policy == ca::ClientAuthType::kRequireAndVerifyClientCert;
}

// What the TLS server takes from files, read together on the blocking pool: the key pair (PEM
// text or two files, then watched) and, when the policy verifies clients, their CA pool. A file
// may take any time to give its bytes (a slow disk, a network file system, a FIFO).
struct TlsFiles {
  std::optional<Result<ca::KeyPairLoader>> loader;
  std::optional<Result<std::shared_ptr<ca::CertPool>>> clientCAs;  // only when verifying
};

TlsFiles ReadTlsFiles(const Config& cfg) {
  TlsFiles f;
  f.loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (*f.loader && VerifiesClients(ClientAuthPolicy(cfg))) f.clientCAs = ca::LoadCertificates(cfg.ClientAuthCert);
  return f;
}

// The client-certificate policy; fails when the client CA pool could not be loaded.
Result<void> ApplyClientAuth(TlsState& st, const Config& cfg, TlsFiles& files) {
  const auto policy = ClientAuthPolicy(cfg);
  SSL_CTX* c = st.ctx.native_handle();
  switch (policy) {
    case ca::ClientAuthType::kNoClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      return {};
    case ca::ClientAuthType::kRequestClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, AcceptAnyCert);
      return {};
    case ca::ClientAuthType::kRequireAnyClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCert);
      return {};
    case ca::ClientAuthType::kVerifyClientCertIfGiven:
    case ca::ClientAuthType::kRequireAndVerifyClientCert:
      break;
  }
  auto& pool = *files.clientCAs;
  if (!pool) return Fail(pool.error());
  st.clientCAs = *pool;
  SSL_CTX_set1_verify_cert_store(c, st.clientCAs->Store());
  int mode = SSL_VERIFY_PEER;
  if (policy == ca::ClientAuthType::kRequireAndVerifyClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(c, mode, nullptr);
  return {};
}

// ---- the report of a re-creation -----------------------------------------------------------

}  // namespace

struct ServersBound::State {
  std::mutex mu;
  int left = 3;
  std::optional<Error> first;
  Context all;  // ends with the last report
  CancelFunc end;
};

asio::awaitable<std::optional<Error>> ServersBound::Wait() const {
  co_await s_->all.Wait();
  std::lock_guard lock(s_->mu);
  co_return s_->first;
}

namespace {

// The latest TLS start of `ticket` has its outcome: the starts it superseded answer with it.
void SettleTls(uint64_t ticket, const std::optional<Error>& failure);

// One start's report to its re-creation, made once: a failure as the start logs it, or
// nothing when it listens or has no address. A start that ends without a word (nothing to
// listen on, or its task dropped unrun) reports nothing wrong. A TLS start's report carries
// its ticket, so that its outcome also answers the starts it superseded.
class BindReport {
 public:
  explicit BindReport(std::shared_ptr<ServersBound::State> s, uint64_t tlsTicket = 0)
      : s_(std::move(s)), tls_ticket_(tlsTicket) {}
  BindReport(BindReport&& o) noexcept : s_(std::move(o.s_)), tls_ticket_(std::exchange(o.tls_ticket_, 0)) {}
  BindReport(const BindReport&) = delete;
  BindReport& operator=(const BindReport&) = delete;
  ~BindReport() { Report(std::nullopt); }

  // A superseded start's report, which answers with another start's outcome.
  void ForgetTicket() { tls_ticket_ = 0; }

  void Report(std::optional<Error> failure) {
    if (const uint64_t ticket = std::exchange(tls_ticket_, 0)) SettleTls(ticket, failure);
    auto s = std::move(s_);
    if (!s) return;
    bool last = false;
    {
      std::lock_guard lock(s->mu);
      if (failure && !s->first) s->first = std::move(failure);
      last = --s->left == 0;
    }
    if (last) s->end();
  }
  // Logs the failure at error level and reports it.
  void Fail(std::string text) {
    log::Errorln("{}", text);
    Report(Error(std::move(text)));
  }

 private:
  std::shared_ptr<ServersBound::State> s_;
  uint64_t tls_ticket_ = 0;
};

// ---- the slots ----------------------------------------------------------------------------

// Each kind's starts, closes and listener run on one strand of its own, so re-creations take
// effect in call order and a listener is closed before its successor binds the same address.
struct Slots {
  std::mutex mu;
  CorePtr server[3];
  // Each kind's latest start (or close): a start that waited for its files while a later one
  // was made gives way to it.
  uint64_t latest[3] = {};
  // The outcome of the TLS start (or close) of `ticket`, once it has one, and the superseded
  // starts that wait for the latest one's.
  struct TlsOutcome {
    uint64_t ticket = 0;
    std::optional<Error> failure;
  };
  std::optional<TlsOutcome> tlsOutcome;
  std::vector<BindReport> tlsFollowers;
  std::optional<asio::any_io_executor> strand[3];
  asio::execution_context* context[3] = {};
  std::string uiPath;
};

Slots& State() {
  static Slots s;
  return s;
}

asio::any_io_executor KindStrand(ServerKind kind, const asio::any_io_executor& ex) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  int i = static_cast<int>(kind);
  auto* ctx = &asio::query(ex, asio::execution::context);
  if (!s.strand[i] || s.context[i] != ctx) {
    s.strand[i] = NewStrandOf(ex);
    s.context[i] = ctx;
  }
  return *s.strand[i];
}

// Closes and empties the slot.
void ResetSlot(ServerKind kind) {
  CorePtr old;
  {
    auto& s = State();
    std::lock_guard lock(s.mu);
    old = std::move(s.server[static_cast<int>(kind)]);
  }
  if (old) old->Close();
}

// A new start of the kind (or its close): the ticket a start checks with Latest.
uint64_t NextStart(ServerKind kind) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return ++s.latest[static_cast<int>(kind)];
}

bool Latest(ServerKind kind, uint64_t ticket) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.latest[static_cast<int>(kind)] == ticket;
}

// Answers the followers outside the lock: a report ends a re-creation's wait.
void AnswerFollowers(std::vector<BindReport> followers, const std::optional<Error>& failure) {
  for (auto& f : followers) f.Report(failure);
}

void SettleTls(uint64_t ticket, const std::optional<Error>& failure) {
  std::vector<BindReport> followers;
  {
    auto& s = State();
    std::lock_guard lock(s.mu);
    if (s.latest[static_cast<int>(ServerKind::kTLS)] != ticket) return;
    s.tlsOutcome = Slots::TlsOutcome{ticket, failure};
    followers.swap(s.tlsFollowers);
  }
  AnswerFollowers(std::move(followers), failure);
}

// A start that a later one superseded answers as the latest one does: what its re-creation
// asked for is what that start does now (or did).
void FollowLatestTls(BindReport report) {
  report.ForgetTicket();
  std::optional<Error> failure;
  {
    auto& s = State();
    std::lock_guard lock(s.mu);
    const uint64_t latest = s.latest[static_cast<int>(ServerKind::kTLS)];
    if (!s.tlsOutcome || s.tlsOutcome->ticket != latest) {
      s.tlsFollowers.push_back(std::move(report));
      return;
    }
    failure = s.tlsOutcome->failure;
  }
  report.Report(std::move(failure));
}

void Install(ServerKind kind, const CorePtr& core) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.server[static_cast<int>(kind)] = core;
}

CorePtr NewCore(const Config& cfg, ServerKind kind) {
  return std::make_shared<ServerCore>(
      router(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors, kind != ServerKind::kUnix));
}

web::Task<void> start(Config cfg, BindReport report) {
  ResetSlot(ServerKind::kPlain);
  if (cfg.Addr.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto acc = ListenTCP(ex, cfg.Addr, cfg.RoutingMark, cfg.Secret.empty());
  if (!acc) {
    report.Fail(fmt::format("External controller listen error: {}", acc.error().Message()));
    co_return;
  }
  auto core = NewCore(cfg, ServerKind::kPlain);
  core->addr = BoundAddr(**acc);
  log::Infoln("RESTful API listening at: {}", core->addr);
  InstallAcceptor(core, *acc);
  Install(ServerKind::kPlain, core);
  report.Report(std::nullopt);
  co_await AcceptLoop(core, *acc, [](tcp::socket s) {
    return std::pair(std::make_shared<tcp::socket>(std::move(s)), std::shared_ptr<void>());
  });
}

web::Task<void> startTLS(Config cfg, BindReport report, uint64_t ticket) {
  ResetSlot(ServerKind::kTLS);
  if (cfg.TLSAddr.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // The files are read off the strand: its I/O thread serves other work meanwhile, and the
  // re-creation's answer waits for them as it did.
  auto files = co_await RunBlocking([&cfg] { return ReadTlsFiles(cfg); });
  // A later start (or the close) came while the files were read: it has closed the slot, and
  // this one must not open a server behind it (nor report its own files).
  if (!Latest(ServerKind::kTLS, ticket)) {
    FollowLatestTls(std::move(report));
    co_return;
  }
  auto st = std::make_shared<TlsState>();
  auto& loader = *files.loader;
  if (!loader) {
    report.Fail(fmt::format("External controller tls listen error: {}", loader.error().Message()));
    co_return;
  }
  st->loader = std::move(*loader);
  auto acc = ListenTCP(ex, cfg.TLSAddr, cfg.RoutingMark, cfg.Secret.empty());
  if (!acc) {
    report.Fail(fmt::format("External controller tls listen error: {}", acc.error().Message()));
    co_return;
  }
  auto core = NewCore(cfg, ServerKind::kTLS);
  core->addr = BoundAddr(**acc);
  log::Infoln("RESTful API tls listening at: {}", core->addr);
  SSL_CTX* c = st->ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(c, SelectCertificate, st.get());
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  if (auto a = ApplyClientAuth(*st, cfg, files); !a) {
    report.Fail(fmt::format("External controller tls listen error: {}", a.error().Message()));
    co_return;  // the acceptor closes with its last reference
  }
  if (!cfg.EchKey.empty()) {
    if (auto keys = ech::loadECHKey(cfg.EchKey); !keys) {
      report.Fail(fmt::format("External controller tls serve error: {}", keys.error().Message()));
      co_return;
    }
    log::Warnln("External controller tls: ECH is not offered by this server's TLS stack");
  }
  InstallAcceptor(core, *acc);
  Install(ServerKind::kTLS, core);
  report.Report(std::nullopt);
  auto reason = co_await AcceptLoop(core, *acc, [st](tcp::socket s) {
    return std::pair(std::make_shared<tls_stream>(std::move(s), st->ctx), std::shared_ptr<void>(st));
  });
  log::Errorln("External controller tls serve error: {}", reason);
}

web::Task<void> startUnix(Config cfg, BindReport report) {
  ResetSlot(ServerKind::kUnix);
  if (cfg.UnixAddr.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto path = api::Path().Resolve(cfg.UnixAddr);
  auto acc = ListenUnix(ex, path);
  if (!acc) {
    report.Fail(fmt::format("External controller unix listen error: {}", acc.error().Message()));
    co_return;
  }
  log::Infoln("RESTful API unix listening at: {}", path);
  auto core = NewCore(cfg, ServerKind::kUnix);
  core->addr = path;
  InstallAcceptor(core, *acc);
  Install(ServerKind::kUnix, core);
  report.Report(std::nullopt);
  auto reason = co_await AcceptLoop(core, *acc, [](unix_socket::socket s) {
    return std::pair(std::make_shared<unix_socket::socket>(std::move(s)), std::shared_ptr<void>());
  });
  log::Errorln("External controller unix serve error: {}", reason);
}

}  // namespace

ServersBound ReCreateServer(Config cfg, asio::any_io_executor ex) {
  auto bound = std::make_shared<ServersBound::State>();
  std::tie(bound->all, bound->end) = WithCancel(Context::Background());
  asio::co_spawn(KindStrand(ServerKind::kPlain, ex), start(cfg, BindReport(bound)), asio::detached);
  const uint64_t tlsTicket = NextStart(ServerKind::kTLS);
  asio::co_spawn(KindStrand(ServerKind::kTLS, ex), startTLS(cfg, BindReport(bound, tlsTicket), tlsTicket),
                 asio::detached);
  asio::co_spawn(KindStrand(ServerKind::kUnix, ex), startUnix(std::move(cfg), BindReport(bound)), asio::detached);
  return ServersBound(std::move(bound));
}

void CloseServers() {
  // Each kind is closed on its strand; the strands belong to the runtime that is about to end,
  // so a later start makes new ones.
  auto& s = State();
  std::vector<BindReport> followers;
  std::lock_guard lock(s.mu);
  // The TLS starts that wait for the latest one's outcome have theirs: nothing runs now.
  followers.swap(s.tlsFollowers);
  for (int i = 0; i < 3; ++i) {
    ++s.latest[i];
    if (s.strand[i]) {
      asio::post(*s.strand[i], [kind = static_cast<ServerKind>(i)] { ResetSlot(kind); });
    }
    s.strand[i].reset();
    s.context[i] = nullptr;
  }
  s.tlsOutcome = Slots::TlsOutcome{s.latest[static_cast<int>(ServerKind::kTLS)], std::nullopt};
}

std::string ListenAddr(ServerKind kind) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  const auto& server = s.server[static_cast<int>(kind)];
  return server ? server->addr : std::string();
}

void SetRequestTimeout(std::chrono::nanoseconds d) { requestTimeoutNs.store(d.count()); }

void SetUIPath(std::string path) {
  auto resolved = path.empty() ? std::string() : api::Path().Resolve(path);
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.uiPath = std::move(resolved);
}

std::string UIPath() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.uiPath;
}

}  // namespace zelk::route
