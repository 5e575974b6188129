// The VMess outbound with TLSMirror, end to end: its carrier is a genuine TLS session with
// nginx, relayed by our TLSMirror server entry, whose hidden connections go on to a VMess
// server (v2ray's inbound, or the codec's server where the test routes the destinations
// itself, as the enrollment check needs).
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/tlsmirror/enrollment.h"
#include "kernel/transport/tlsmirror/test_peers.h"
#include "kernel/transport/vmess/codec/server.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace zelk::outbound {
namespace {

using trojantest::MetadataTo;

// The port is that of the TLSMirror entry, not of a VMess server, which the client never addresses
// directly. The extra keys go inside the braces and must be empty or begin with a comma.
Result<std::shared_ptr<Vmess>> MirrorVmess(uint16_t entryPort, const std::string& extra) {
  auto v = structure::ParseYaml("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(entryPort) +
                                ", uuid: " + vmess::codec::testing::kUserID +
                                ", alterId: 0, cipher: aes-128-gcm, tls: true, servername: example.test, udp: true" +
                                extra + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  VmessOption option;
  if (auto r = structure::ProxyDecoder().Decode(v->AsMap(), &option); !r) return Fail(std::move(r.error()));
  return NewVmess(std::move(option));
}

// Additional options land inside the tlsmirror-opts map, after the key, and so need a leading
// comma too. The key is the one the server side of these tests uses; a test for another key has to
// write the map itself.
std::string MirrorOpts(const std::string& more = "") {
  return std::string(", tlsmirror-opts: {primary-key: '") + tlsmirror::testing::kKey + "'" + more + "}";
}

// A stream of 300 kB written while the echo comes back.
netio::Task<void> ExpectTcpEchoThrough(std::shared_ptr<Vmess> v) {
  auto target = co_await trojantest::StartEchoTarget();
  auto conn = co_await v->DialContext(Context::Background(), MetadataTo(target->LocalAddr(), api::NetWork::TCP));
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    co_return;
  }
  const auto data = tlsmirror::testing::Pattern(300000, 5);
  netio::ConnPtr c = *conn;
  // The lambda takes its data as parameters and captures nothing. It is called on the spot and
  // destroyed at the end of this statement, while the coroutine runs on; parameters are copied
  // into the coroutine's frame, but captures would be gone.
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      [](netio::ConnPtr c, tlsmirror::Bytes d) -> netio::Task<void> {
        (void)co_await c->Write(std::as_bytes(std::span(d)));
      }(c, data),
      boost::asio::detached);
  auto back = co_await tlsmirror::testing::ReadN(c, data.size());
  if (!back) ADD_FAILURE() << back.error().Message();
  // The check on the result comes first, so a failed read is not dereferenced.
  EXPECT_TRUE(back && *back == data);
  (void)c->Close();
  (void)target->Close();
}

// Sends three datagrams in turn over one packet connection, each after the echo of the last, and
// compares both length and content.
netio::Task<void> ExpectUdpEchoThrough(std::shared_ptr<Vmess> v) {
  auto target = co_await trojantest::StartUdpEchoTarget();
  auto pc = co_await v->ListenPacketContext(Context::Background(), MetadataTo(target->LocalAddr(), api::NetWork::UDP));
  if (!pc) {
    ADD_FAILURE() << pc.error().Message();
    co_return;
  }
  for (size_t size : {1u, 600u, 1400u}) {
    // The fill is the low byte of the size: 0x01 for 1, 0x58 for 600 and 0x78 for 1400. An echo of
    // another round's datagram therefore differs in content as well as in length.
    std::vector<std::byte> dgram(size, std::byte(size & 0xff));
    CO_ASSERT_TRUE(co_await (*pc)->WriteTo(dgram, target->LocalAddr()));
    std::vector<std::byte> buf(65536);
    auto in = co_await (*pc)->ReadFrom(buf);
    if (!in) {
      ADD_FAILURE() << in.error().Message();
      co_return;
    }
    EXPECT_EQ(in->n, size);
    EXPECT_TRUE(std::equal(dgram.begin(), dgram.end(), buf.begin()));
  }
  (void)(*pc)->Close();
  (void)target->Close();
}

// Gives each test an nginx of its own as the genuine TLS site behind the mirror entry.
class VmessTlsMirrorTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the bodies can use the site
  // without checking it.
  void SetUp() override {
    if (!zelk::testing::HaveProgram(tlsmirror::testing::kNginx)) GTEST_SKIP() << "nginx is not installed";
    site_.emplace();
    if (!site_->Ready()) GTEST_SKIP() << "nginx did not start";
  }
  // Optional so that nginx is started only after the program has been found; it then lives until
  // the fixture is destroyed.
  std::optional<tlsmirror::testing::NginxSite> site_;
};

TEST_F(VmessTlsMirrorTest, TcpAndXudpReachV2rayBehindTheEntry) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  const int v2rayPort = zelk::testing::FreeLoopbackPort();
  vmess::codec::testing::V2rayPeer v2ray(R"({"log":{"loglevel":"none"},"inbounds":[)" +
                                             vmess::codec::testing::V2rayVmessInbound(v2rayPort, 0) +
                                             R"(],"outbounds":[{"protocol":"freedom"}]})",
                                         {v2rayPort});
  ASSERT_TRUE(v2ray.Ready());
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2 carrier" : "http/1.1 carrier");
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      // Passes the hidden connection's bytes to v2ray as they are. The VMess handshake is thus
      // between our outbound and v2ray, and the entry takes no part in it.
      auto toV2ray = [v2rayPort](netio::ConnPtr hidden) -> netio::Task<void> {
        auto up = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(v2rayPort)));
        if (!up) {
          (void)hidden->Close();
          co_return;
        }
        co_await tlsmirror::testing::Join(hidden, *up);
      };
      // The entry relays the carrier to the nginx port that matches the HTTP version of this
      // round; the client's alpn below has to follow the same choice.
      auto entry = co_await tlsmirror::testing::ServerEntry::Start(h2 ? site_->H2Port() : site_->H1Port(),
                                                                   tlsmirror::testing::ConfigWith(), toV2ray);
      CO_ASSERT_TRUE(entry);
      auto v = MirrorVmess(entry->Port(), std::string(h2 ? ", alpn: [h2]" : "") + ", xudp: true" + MirrorOpts());
      if (!v) {
        ADD_FAILURE() << v.error().Message();
        co_return;
      }
      co_await ExpectTcpEchoThrough(*v);
      co_await ExpectUdpEchoThrough(*v);
      (void)(*v)->Close();
      // The two echoes used one connection each, so two outcomes are expected. The loop below
      // waits for them for at most 100 times 10 ms, about one second, because a session may still
      // be ending after Stop.
      entry->Stop();
      // Every connection the entry handed over was a hidden one.
      for (int i = 0; i < 100 && entry->Finished() < 2; ++i)
        co_await tlsmirror::testing::Sleep(std::chrono::milliseconds(10));
      for (const auto& o : entry->Outcomes()) EXPECT_TRUE(o.hidden) << o.error;
    });
  }
  // In TLS this alert means that a record failed its integrity check. Its absence from the log
  // shows that nginx was not handed records it could not authenticate, such as ones belonging to
  // the hidden connection.
  const std::string errors = site_->ErrorLog();
  EXPECT_EQ(errors.find("bad record mac"), std::string::npos) << errors;
}

// The VMess server side of the enrollment test: the codec's server on each hidden connection,
// the control host served by the enrollment server, any other destination dialled.
struct RoutingVmessServer {
  std::string controlHost;
  // Shared with the handlers, which may run after this object is gone; the test reads the same
  // counter through its own copy.
  std::shared_ptr<int> controls = std::make_shared<int>(0);

  // The lambda copies the host and the counter pointer instead of capturing this, so the handler
  // does not depend on the object's lifetime.
  tlsmirror::testing::ServerEntry::HiddenHandler Handler() const {
    return [host = controlHost, controls = controls](netio::ConnPtr hidden) -> netio::Task<void> {
      vmess::codec::Server server({vmess::codec::NewUser(utils::UUIDMap(vmess::codec::testing::kUserID), 0)}, false);
      auto accepted = co_await server.Accept(hidden);
      if (!accepted) {
        (void)hidden->Close();
        co_return;
      }
      const auto& dst = (*accepted)->Header().dst;
      // Both host and port must match. The control host is answered here and not dialled; all
      // other destinations take the path below.
      if (dst.Host() == host && dst.port == 80) {
        // Counted before it is served, so an attempt that then fails still shows in the total.
        ++*controls;
        (void)co_await tlsmirror::ServeEnrollmentControlConnection(Context::Background(), *accepted,
                                                                   tlsmirror::testing::kKey);
        co_return;
      }
      auto up = co_await netio::DialTCP(dst);
      if (!up) {
        (void)(*accepted)->Close();
        co_return;
      }
      co_await tlsmirror::testing::Join(*accepted, *up);
    };
  }
};

TEST_F(VmessTlsMirrorTest, EnrollmentTravelsThroughTheOutboundItself) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // The host is derived from the same primary key the client is given, so both ends arrive at
    // the same name without exchanging it.
    RoutingVmessServer routing{
        *tlsmirror::ServerIdentifierHost(*tlsmirror::DecodePrimaryKey(tlsmirror::testing::kKey))};
    tlsmirror::Config server = tlsmirror::testing::ConfigWith();
    // An engaged but default-constructed value is enough to turn enrollment on at the server.
    server.ConnectionEnrolment = tlsmirror::ConnectionEnrolment{};
    auto entry = co_await tlsmirror::testing::ServerEntry::Start(site_->H1Port(), server, routing.Handler());
    CO_ASSERT_TRUE(entry);

    auto v = MirrorVmess(entry->Port(), MirrorOpts(", connection-enrolment: {primary-ingress-outbound: in}"));
    CO_ASSERT_TRUE(v);
    co_await ExpectTcpEchoThrough(*v);
    // The check ran once, over a connection of its own through the same outbound.
    EXPECT_EQ(*routing.controls, 1);
    // A second dial through the same adapter raises the count from 1 to 2: the confirmation is not
    // remembered between dials.
    co_await ExpectTcpEchoThrough(*v);
    EXPECT_EQ(*routing.controls, 2);
    (void)(*v)->Close();

    // With an egress outbound the control dial must not come back to this server.
    auto egress = MirrorVmess(entry->Port(), MirrorOpts(", connection-enrolment: {primary-egress-outbound: out}"));
    CO_ASSERT_TRUE(egress);
    auto target = co_await trojantest::StartEchoTarget();
    auto refused =
        co_await (*egress)->DialContext(Context::Background(), MetadataTo(target->LocalAddr(), api::NetWork::TCP));
    CO_ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("tlsmirror: loopback protection refused dialing to self"),
              std::string::npos)
        << refused.error().Message();
    // The count has not moved, so the refusal came before any control connection reached the
    // server.
    EXPECT_EQ(*routing.controls, 2);
    (void)(*egress)->Close();
    (void)target->Close();

    // An entry without enrollment does not confirm: the dial fails.
    auto plainEntry = co_await tlsmirror::testing::ServerEntry::Start(site_->H1Port(), tlsmirror::testing::ConfigWith(),
                                                                      routing.Handler());
    // The same routing handler stands behind this entry, and only its configuration lacks
    // enrollment. The failure is therefore due to the entry and not to a missing control host.
    auto unconfirmed =
        MirrorVmess(plainEntry->Port(), MirrorOpts(", connection-enrolment: {primary-ingress-outbound: in}"));
    CO_ASSERT_TRUE(unconfirmed);
    auto target2 = co_await trojantest::StartEchoTarget();
    auto failed = co_await (*unconfirmed)
                      ->DialContext(Context::Background(), MetadataTo(target2->LocalAddr(), api::NetWork::TCP));
    CO_ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Message().find("tlsmirror: connection enrollment failed"), std::string::npos)
        << failed.error().Message();
    (void)(*unconfirmed)->Close();
    (void)target2->Close();
    entry->Stop();
    plainEntry->Stop();
  });
}

// The adapter is built even with an unusable key; the error appears only when a connection is
// dialled.
TEST_F(VmessTlsMirrorTest, ABadKeyFailsTheDialWithTheKeysError) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // A live entry is used so that a refused TCP connection cannot be the cause of the failure.
    auto entry = co_await tlsmirror::testing::ServerEntry::Start(site_->H1Port(), tlsmirror::testing::ConfigWith(),
                                                                 [](netio::ConnPtr c) -> netio::Task<void> {
                                                                   (void)c->Close();
                                                                   // Makes the lambda a coroutine. Without it the body
                                                                   // would be a plain function that returns no task.
                                                                   co_return;
                                                                 });
    CO_ASSERT_TRUE(entry);
    auto v = MirrorVmess(entry->Port(), ", tlsmirror-opts: {primary-key: not-base64}");
    CO_ASSERT_TRUE(v);
    auto c = co_await (*v)->DialContext(Context::Background(),
                                        MetadataTo(*netio::ParseAddrPort("tcp", "127.0.0.1:9"), api::NetWork::TCP));
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "127.0.0.1:" + std::to_string(entry->Port()) +
                  " connect error: tlsmirror primary key must be standard base64 and decode to 32 bytes");
    (void)(*v)->Close();
    entry->Stop();
  });
}

}  // namespace
}  // namespace zelk::outbound
