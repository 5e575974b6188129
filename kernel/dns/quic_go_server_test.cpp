// DNS over QUIC and DNS over HTTPS over HTTP/3 against an independent server: the Go QUIC
// library from Debian and its HTTP/3 (testdata/quic_go_dns_server.go, built offline here),
// forwarding to dnsmasq. The core's resolver answers through each; a certificate that does not
// verify fails the query before anything reaches the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "kernel/common/testing/tree_paths.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/doh.h"
#include "kernel/dns/doq.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/dns/testing_io_thread.h"
#include "kernel/dns/testing_pki.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::dns {
namespace {

namespace qt = quic::testing;
using testing::Question;

// The Go server with a certificate of `pki`, forwarding to `upstream`.
class QuicGoDnsServer {
 public:
  QuicGoDnsServer(const std::filesystem::path& binary, tls::testing::TestPki& pki, const std::string& upstream) {
    const auto leaf = pki.Files(pki.Leaf("P-256"), "quic-go-dns");
    log_ = (pki.Dir() / ("quic-go-dns-" + std::to_string(++instances_) + ".log")).string();
    program_ = std::make_unique<qt::PeerProgram>(
        std::vector<std::string>{binary.string(), leaf.first, leaf.second, upstream}, log_);
    doq_port_ = qt::AnnouncedPort(log_, "doq port");
    doh3_port_ = qt::AnnouncedPort(log_, "doh3 port");
  }
  bool Running() const { return doq_port_ != 0 && doh3_port_ != 0; }
  std::string DoQAddr() const { return "127.0.0.1:" + std::to_string(doq_port_); }
  std::string DoH3URL() const { return "https://127.0.0.1:" + std::to_string(doh3_port_) + "/dns-query"; }
  std::string Log() const {
    const auto b = qt::ReadFileBytes(log_);
    return std::string(b.begin(), b.end());
  }
  // Queries the server forwarded, of one kind ("doq" or "doh3").
  int Queries(const std::string& kind) const {
    const std::string log = Log(), line = kind + " query\n";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

 private:
  static inline int instances_ = 0;
  std::string log_;
  std::unique_ptr<qt::PeerProgram> program_;
  uint16_t doq_port_ = 0, doh3_port_ = 0;
};

class QuicGoDnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns::testing::InstallDirectUpstreams(); }
  void SetUp() override {
    if (!testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
    if (!qt::HaveQuicGo())
      GTEST_SKIP()
          << "the Go QUIC library is not installed (packages golang-go, golang-github-lucas-clemente-quic-go-dev)";
    dnsmasq_ = std::make_unique<testing::Dnsmasq>(std::vector<std::string>{"--address=/example.test/10.1.2.3"});
    ASSERT_TRUE(dnsmasq_->Running());
    binary_ = pki_.Dir() / "quic_go_dns_server";
    if (!std::filesystem::exists(binary_)) {
      const auto build = qt::BuildGoProgram(::zelk::testing::SourcePath("kernel/dns/testdata/quic_go_dns_server.go"),
                                            binary_, (pki_.Dir() / "go-build.log").string());
      ASSERT_TRUE(build.exited_ok) << build.log;
    }
  }

  std::unique_ptr<testing::Dnsmasq> dnsmasq_;
  std::filesystem::path binary_;
  tls::testing::TestPki& pki_ = testing::TrustedTestPki();
  testing::IoThread io_;  // outlives the clients and servers of each test
};

TEST_F(QuicGoDnsTest, TheResolverAnswersOverDoQAndDoH3) {
  QuicGoDnsServer server(binary_, pki_, dnsmasq_->Addr());
  ASSERT_TRUE(server.Running()) << server.Log();
  struct Case {
    std::string kind;
    NameServer upstream;
  } cases[] = {
      {"doq", NameServer{.Net = "quic", .Addr = server.DoQAddr()}},
      {"doh3", NameServer{.Net = "https", .Addr = server.DoH3URL(), .Params = {{"h3", "true"}}}},
  };
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto resolvers = NewResolver(Config{.Main = {c.upstream}});
    auto ips = io_.Run([&] { return resolvers->Main->LookupIP(Context(), "www.example.test"); });
    ASSERT_TRUE(ips) << ips.error().Message() << "\n" << server.Log();
    ASSERT_EQ(ips->size(), 1u);
    EXPECT_EQ(ips->at(0).to_string(), "10.1.2.3");
    // A client of its own: the ID comes back as asked, and queries at once share the connection.
    auto clients = transform({c.upstream}, nullptr);
    ASSERT_EQ(clients.size(), 1u);
    auto one = io_.Ask(clients[0], Question("www.example.test.", message::type::A, 4242));
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(one->header.id, 4242);
    ASSERT_EQ(msgToIP(*one).size(), 1u);
    EXPECT_EQ(io_.Run([&] { return testing::Parallel(clients[0], 8); }), 8);
    EXPECT_GE(server.Queries(c.kind), 10) << server.Log();
    asked += server.Queries(c.kind);
  }
  // Every query the server forwarded reached dnsmasq.
  EXPECT_EQ(dnsmasq_->Queries("www.example.test"), asked);
}

TEST_F(QuicGoDnsTest, ACertificateThatDoesNotVerifyFailsCleanly) {
  tls::testing::TestPki untrusted("Untrusted Root");
  QuicGoDnsServer stranger(binary_, untrusted, dnsmasq_->Addr());
  ASSERT_TRUE(stranger.Running()) << stranger.Log();
  auto doq = newDoQ(stranger.DoQAddr(), nullptr, {}, nullptr, "");
  auto got = io_.Ask(doq, Question("www.example.test."));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("opening quic connection to " + stranger.DoQAddr() + ": "), std::string::npos)
      << got.error().Message();
  EXPECT_NE(got.error().Message().find("x509: "), std::string::npos) << got.error().Message();

  auto doh3 = newDoHClient(stranger.DoH3URL(), nullptr, false, {{"h3", "true"}}, nullptr, "");
  ASSERT_TRUE(doh3);
  auto got3 = io_.Ask(*doh3, Question("www.example.test."));
  ASSERT_FALSE(got3);
  EXPECT_NE(got3.error().Message().find("x509: "), std::string::npos) << got3.error().Message();
  EXPECT_EQ(stranger.Queries("doq") + stranger.Queries("doh3"), 0);
  EXPECT_EQ(dnsmasq_->Queries("www.example.test"), 0);

  // Told to skip verification, the same server answers.
  auto skipped = io_.Ask(newDoQ(stranger.DoQAddr(), nullptr, {{"skip-cert-verify", "true"}}, nullptr, ""),
                         Question("www.example.test."));
  EXPECT_TRUE(skipped) << skipped.error().Message();
}

}  // namespace
}  // namespace zelk::dns
