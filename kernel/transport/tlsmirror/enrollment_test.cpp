/*
 * These tests cover enrollment from the wire format up to a full client and server exchange. The
 * codec tests feed hand-written bytes to the marshal and unmarshal functions, and the processor
 * test drives add, verify and the removal action directly. The last three run over connections:
 * one posts raw questions to a control server, and two let a client verify through a dialer that
 * records its marks. Processors found by key live for the whole process, so registrations made
 * through them are shared state between tests.
 */
#include "kernel/transport/tlsmirror/enrollment.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/transport/http/h2_server.h"
#include "kernel/transport/tlsmirror/labels.h"
#include "kernel/transport/tlsmirror/test_support.h"
#include "kernel/transport/tlsmirror/traffic.h"

namespace zelk::tlsmirror {
namespace {

using testing::MirrorPair;
using testing::RandomOf;
using zelk::testing::RunTask;

// Takes ints so that bytes above 0x7F can be written in a list without narrowing errors.
std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

// The same seed gives the same random as RandomOf, so a question built from text can match a
// registration made from the array.
std::string RandomText(uint8_t seed) {
  auto r = RandomOf(seed);
  return std::string(r.begin(), r.end());
}

TEST(TlsMirrorEnrollmentTest, RequestsEncodeOnlyTheirNonEmptyFieldsInOrder) {
  const std::string id(16, 'i');
  enrollmentConfirmationReq req{id, RandomText(1), RandomText(2), {}, {}};
  const std::string wire = marshalEnrollmentConfirmationReq(req);
  // The identifier takes 16 bytes and each random 32, all below 128, so every length is a single
  // byte.
  EXPECT_EQ(wire, S({0x0A, 16}) + id + S({0x12, 32}) + RandomText(1) + S({0x1A, 32}) + RandomText(2));
  EXPECT_EQ(marshalEnrollmentConfirmationReq({}), "");
  // A field of 300 bytes has a two-byte length.
  EXPECT_EQ(marshalEnrollmentConfirmationReq({{}, {}, {}, std::string(300, 'x'), {}}).substr(0, 3),
            S({0x22, 0xAC, 0x02}));

  auto back = unmarshalEnrollmentConfirmationReq(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serverIdentifier, id);
  EXPECT_EQ(back->clientRandom, RandomText(1));
  EXPECT_EQ(back->serverRandom, RandomText(2));
}

TEST(TlsMirrorEnrollmentTest, RequestDecodingSkipsWhatItDoesNotKnowAndRefusesWhatIsBroken) {
  // The last occurrence wins; unknown numbers and other wire types are passed over.
  auto req =
      unmarshalEnrollmentConfirmationReq(S({0x12, 1, 'a', 0x38, 0x96, 0x01, 0x12, 2, 'b',  'c', 0x41, 1,    2, 3,  4, 5,
                                            6,    7, 8,   0x4D, 1,    2,    3,    4, 0x7A, 1,   'z',  0x22, 1, 'q'}));
  // The input holds field 2 twice, field 7 as varint 150, field 8 as eight bytes, field 9 as four,
  // field 15 as a one-byte string and at last field 4. Reaching "q" proves that each skip consumed
  // exactly its value.
  ASSERT_TRUE(req);
  EXPECT_EQ(req->clientRandom, "bc");
  EXPECT_EQ(req->field4, "q");
  // A group of field 6 closed by its own end: as if it were not there.
  const std::string plain = S({0x12, 1, 'a'});
  // 0x33 opens group 6, 0x08 0x01 is a varint inside it, 0x3B and 0x3C open and close group 7
  // within, and 0x34 closes group 6.
  auto grouped = unmarshalEnrollmentConfirmationReq(S({0x33, 0x08, 0x01, 0x3B, 0x3C, 0x34}) + plain);
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->clientRandom, "a");

  // For inputs that must fail only: it reads error() without checking for a result.
  auto err = [](std::string data) { return unmarshalEnrollmentConfirmationReq(data).error().Message(); };
  // Group 6 is closed by 0x3C, the end key of group 7.
  EXPECT_EQ(err(S({0x33, 0x08, 0x01, 0x3C}) + plain), "tlsmirror: mismatched protobuf end group");
  // The bad key 0x02, number 0 with type 2, sits inside the group, so the error has to travel out
  // through Skip.
  EXPECT_EQ(err(S({0x33, 0x02, 0x34})), "tlsmirror: invalid protobuf field number");
  EXPECT_EQ(err(S({0x07, 0x00})), "tlsmirror: invalid protobuf field number");
  EXPECT_EQ(err(S({0x34})), "tlsmirror: unexpected protobuf end group");
  // 0x36 is 6 * 8 + 6, field 6 with wire type 6; the next line does the same for type 7.
  EXPECT_EQ(err(S({0x36, 0x00})), "tlsmirror: unsupported enrollment protobuf wire type 6");
  EXPECT_EQ(err(S({0x37, 0x00})), "tlsmirror: unsupported enrollment protobuf wire type 7");
  // From here on the input ends too early, each time at another place: in the bytes of a string,
  // before its length, within the length, in a fixed value of 8 or 4 bytes, and inside an open
  // group.
  EXPECT_EQ(err(S({0x12, 5, 'a', 'b'})), "unexpected EOF");
  EXPECT_EQ(err(S({0x12})), "unexpected EOF");
  EXPECT_EQ(err(S({0x12, 0x80})), "unexpected EOF");
  EXPECT_EQ(err(S({0x39, 1, 2, 3})), "unexpected EOF");
  EXPECT_EQ(err(S({0x35, 1, 2, 3})), "unexpected EOF");
  EXPECT_EQ(err(S({0x33, 0x08})), "unexpected EOF");
  // Ten bytes with the continuation bit set: the tenth is refused without looking at the 0x01
  // behind it.
  EXPECT_EQ(err(S({0x38, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})),
            "tlsmirror: invalid protobuf varint");
  // Ten bytes is the most a varint takes; the bits beyond 64 are dropped.
  EXPECT_TRUE(
      unmarshalEnrollmentConfirmationReq(S({0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})));
  // Groups nested far deeper than any sender would: an error, not a stack overflow.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += S({0x33});
  // The error comes at the 65th start key; the remaining ones are never read.
  EXPECT_EQ(err(deep), "tlsmirror: protobuf groups nested too deeply");
}

TEST(TlsMirrorEnrollmentTest, ResponsesConfirmWithANonZeroFieldOne) {
  EXPECT_TRUE(*unmarshalEnrollmentConfirmationResp(S({0x08, 0x01})));
  EXPECT_TRUE(*unmarshalEnrollmentConfirmationResp(S({0x08, 0x02})));
  // Field 2 is skipped, so the answer keeps its initial false.
  EXPECT_FALSE(*unmarshalEnrollmentConfirmationResp(S({0x10, 0x01})));
  EXPECT_FALSE(*unmarshalEnrollmentConfirmationResp(""));
  // The second field 1 is zero and overrides the first.
  EXPECT_FALSE(*unmarshalEnrollmentConfirmationResp(S({0x08, 0x01, 0x08, 0x00})));
  // Field 1 as a string is passed over by its length, and the varint after it still counts.
  EXPECT_TRUE(*unmarshalEnrollmentConfirmationResp(S({0x0A, 1, 'x', 0x08, 0x01})));
  EXPECT_EQ(unmarshalEnrollmentConfirmationResp(S({0x08})).error().Message(), "unexpected EOF");

  // The 0xFF behind the two-byte varint must not be counted. The other cases also carry a spare
  // byte where the size is fixed or length-prefixed, except the exact four bytes of type 5.
  EXPECT_EQ(*skipProtoValue(S({0x96, 0x01, 0xFF}), 1, 0), 2u);
  EXPECT_EQ(*skipProtoValue(std::string(9, 'x'), 1, 1), 8u);
  EXPECT_EQ(*skipProtoValue(S({3, 'a', 'b', 'c', 'd'}), 1, 2), 4u);
  // A group body counts with its end key: 0x08 0x05 is a field inside, 0x0C ends group 1, three
  // bytes in all.
  EXPECT_EQ(*skipProtoValue(S({0x08, 0x05, 0x0C}), 1, 3), 3u);
  EXPECT_EQ(*skipProtoValue(std::string(4, 'x'), 1, 5), 4u);
  EXPECT_EQ(skipProtoValue("", 1, 4).error().Message(), "tlsmirror: unexpected protobuf end group");
}

TEST(TlsMirrorEnrollmentTest, TheControlHostIsTheBase32HexOfTheServerIdentifier) {
  // RFC 4648's base32hex test vectors, in lower case and without padding.
  auto b32 = [](std::string_view s) {
    return encodeBase32Hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(b32(""), "");
  EXPECT_EQ(b32("f"), "co");
  // The 16 bits split into 01100, 11001, 10111 and a last 1 padded to 10000: 12, 25, 23 and 16,
  // which are c, p, n and g.
  EXPECT_EQ(b32("fo"), "cpng");
  EXPECT_EQ(b32("foo"), "cpnmu");
  EXPECT_EQ(b32("foob"), "cpnmuog");
  EXPECT_EQ(b32("fooba"), "cpnmuoj1");
  EXPECT_EQ(b32("foobar"), "cpnmuoj1e8");

  auto key = DecodePrimaryKey(testing::kKey);
  auto other = DecodePrimaryKey(testing::kOtherKey);
  auto host = ServerIdentifierHost(*key);
  ASSERT_TRUE(host);
  // The 16-byte secondary key has 128 bits: 25 full groups of five and one of three, so 26
  // characters. The suffix adds 39.
  EXPECT_EQ(host->size(), 26u + 39u);
  EXPECT_EQ(host->substr(26), kControlHostSuffix);
  EXPECT_EQ(host->substr(0, 26), encodeBase32Hex(*deriveSecondaryKey(*key, kServerIdentifierInfo)));
  EXPECT_EQ(*ServerIdentifierHost(*key), *host);
  EXPECT_NE(*ServerIdentifierHost(*other), *host);
  // A failed key derivation must come back as an error and not as a host made of the suffix alone.
  EXPECT_FALSE(ServerIdentifierHost(Bytes(16, 0)));
}

// A hidden connection of a mirror that never starts, for the processor's bookkeeping.
netio::Task<std::shared_ptr<Conn>> IdleConn(Config config) {
  // The two ends of one TCP pair serve as both sides of the mirror. No handshake passes through
  // it, so the tests supply the randoms themselves.
  auto [a, b] = co_await zelk::testing::TcpPair();
  auto m = mirrorConn::New(Context::Background(), a, b, nullptr, nullptr, config);
  co_return *Conn::newHiddenConn(Context::Background(), m, *DecodePrimaryKey(config.PrimaryKey), true, config);
}

TEST(TlsMirrorEnrollmentTest, AProcessorKeepsTheFirstOfTwoConnectionsWithTheSameRandoms) {
  RunTask([]() -> netio::Task<void> {
    auto key = DecodePrimaryKey(testing::kKey);
    // A processor of its own, not the shared one, so no other test can have filled its map. It
    // outlives the removal action, which points back to it.
    enrollmentProcessor p(*key);
    auto first = co_await IdleConn(testing::ConfigWith());
    auto second = co_await IdleConn(testing::ConfigWith());
    auto remove = p.add(first, RandomOf(50), RandomOf(60));
    CO_ASSERT_TRUE(remove);
    // Another connection object with the same randoms still collides, since the map key comes from
    // the randoms and not from the connection.
    auto dup = p.add(second, RandomOf(50), RandomOf(60));
    CO_ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().Message(), "tlsmirror: enrollment connection already exists");
    const enrollmentConfirmationReq asked{{}, RandomText(50), RandomText(60), {}, {}};
    EXPECT_TRUE(*p.verify(asked));
    // Swapped randoms derive another key, so client and server random are not interchangeable.
    EXPECT_FALSE(*p.verify({{}, RandomText(60), RandomText(50), {}, {}}));
    (*remove)();
    // The removal took away the first registration; the refused second one left nothing behind
    // that could still answer yes.
    EXPECT_FALSE(*p.verify(asked));
    // One random of 31 bytes, then one left out: both are errors, unlike an unknown pair of full
    // length, which is a plain false.
    EXPECT_EQ(p.verify({{}, RandomText(50).substr(1), RandomText(60), {}, {}}).error().Message(),
              "tlsmirror: enrollment request is missing handshake random");
    EXPECT_EQ(p.verify({{}, RandomText(50), {}, {}, {}}).error().Message(),
              "tlsmirror: enrollment request is missing handshake random");
    // One processor per key, for the whole process.
    EXPECT_EQ(enrollmentProcessorFor(*key), enrollmentProcessorFor(*key));
    EXPECT_NE(enrollmentProcessorFor(*key), enrollmentProcessorFor(*DecodePrimaryKey(testing::kOtherKey)));
    (void)first->Close();
    (void)second->Close();
  });
}

struct Answer {
  int status = 0;
  std::string body;
};

// Borrows the transport by reference, so it must stay alive until the awaited call ends. Transport
// failures come back as errors, while HTTP statuses, also 400 and 500, are ordinary answers.
netio::Task<Result<Answer>> Post(trafficHTTPTransport& t, std::string body) {
  trafficRequest req{"POST", "http", "control", "/", {}, std::move(body)};
  auto resp = co_await t.RoundTrip(Context::Background(), std::move(req));
  if (!resp) co_return Fail(resp.error());
  Answer a{resp->Status, {}};
  std::array<std::byte, 256> buf;
  for (;;) {
    auto n = co_await resp->Body->Read(buf);
    // Ends at whatever error Read gives, end of file included; a body cut short would show up in
    // the callers' comparisons.
    if (!n) break;
    a.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)resp->Body->Close();
  co_return a;
}

// All the questions share one transport, so each refusal also has to leave the connection usable
// for the next question.
TEST(TlsMirrorEnrollmentTest, TheControlServerAnswersEveryQuestionOnOneConnection) {
  RunTask([]() -> netio::Task<void> {
    auto key = DecodePrimaryKey(testing::kKey);
    auto registered = co_await IdleConn(testing::ConfigWith());
    // Registered with the processor found by key, because the control server is given only the key
    // text and looks up the same instance.
    auto remove = enrollmentProcessorFor(*key)->add(registered, RandomOf(70), RandomOf(80));
    CO_ASSERT_TRUE(remove);

    auto [client, server] = co_await zelk::testing::TcpPair();
    // Empty while the server runs and filled with its result at the end. Shared ownership keeps it
    // valid for the detached coroutine.
    auto served = std::make_shared<std::optional<Result<void>>>();
    // The connection and the result are passed as arguments, not captured: arguments are stored in
    // the coroutine frame, while the lambda object is gone after this statement.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](netio::ConnPtr c, std::shared_ptr<std::optional<Result<void>>> out) -> netio::Task<void> {
          *out = co_await ServeEnrollmentControlConnection(Context::Background(), c, testing::kKey);
        }(server, served),
        boost::asio::detached);
    auto transport = co_await newTrafficHTTPTransport(Context::Background(), client, "h2");
    CO_ASSERT_TRUE(transport);

    // The identifier "id" matches no key, yet the answer is yes, as verify reads only the two
    // randoms.
    auto yes =
        co_await Post(**transport, marshalEnrollmentConfirmationReq({"id", RandomText(70), RandomText(80), {}, {}}));
    CO_ASSERT_TRUE(yes);
    EXPECT_EQ(yes->status, 200);
    EXPECT_EQ(yes->body, S({0x08, 0x01}));
    // Only the client random differs, seed 71 for 70. Not being registered is a normal answer: 200
    // with no body.
    auto no =
        co_await Post(**transport, marshalEnrollmentConfirmationReq({{}, RandomText(71), RandomText(80), {}, {}}));
    CO_ASSERT_TRUE(no);
    EXPECT_EQ(no->status, 200);
    EXPECT_EQ(no->body, "");
    // The body decodes, as absent fields are allowed there; verify then misses the server random,
    // hence 500 and not 400.
    auto missing = co_await Post(**transport, marshalEnrollmentConfirmationReq({{}, RandomText(70), {}, {}, {}}));
    CO_ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
    EXPECT_EQ(missing->body,
              "failed to verify connection enrollment: tlsmirror: enrollment request is missing handshake random\n");
    auto garbage = co_await Post(**transport, S({0x07, 0x99, 0x42}));
    CO_ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 400);
    EXPECT_EQ(garbage->body, "failed to unmarshal request: tlsmirror: invalid protobuf field number\n");
    // A mismatched group is refused too, and the connection still answers afterwards.
    auto mismatched = co_await Post(
        **transport, S({0x33, 0x3C}) + marshalEnrollmentConfirmationReq({{}, RandomText(70), RandomText(80), {}, {}}));
    // 0x33 opens group 6 and 0x3C closes group 7. The valid question behind it does not rescue the
    // body, since decoding stops at the first error.
    CO_ASSERT_TRUE(mismatched);
    EXPECT_EQ(mismatched->status, 400);
    (*remove)();
    // The same randoms that got a yes at the start now get an empty answer, so each question looks
    // at the live map.
    auto closedNow =
        co_await Post(**transport, marshalEnrollmentConfirmationReq({{}, RandomText(70), RandomText(80), {}, {}}));
    CO_ASSERT_TRUE(closedNow);
    EXPECT_EQ(closedNow->body, "");

    *transport = nullptr;
    (void)client->Close();
    while (!served->has_value()) co_await testing::Yield();
    // The client's hanging up counts as a regular end of serving, not as an error.
    EXPECT_TRUE(**served) << (*served)->error().Message();
    (void)registered->Close();

    // A bad key closes the connection at once.
    auto [c2, s2] = co_await zelk::testing::TcpPair();
    auto bad = co_await ServeEnrollmentControlConnection(Context::Background(), s2, "not a key");
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "tlsmirror primary key must be standard base64 and decode to 32 bytes");
    std::array<std::byte, 1> one;
    // The read ends with an error because the server side closed its end; had it stayed open, this
    // would wait.
    EXPECT_FALSE(co_await c2->Read(one));
    (void)c2->Close();
  });
}

TEST(TlsMirrorEnrollmentTest, AClientAsksTheServerThatRelaysItsCarrier) {
  RunTask([]() -> netio::Task<void> {
    Config enrolled = testing::ConfigWith();
    enrolled.ConnectionEnrolment = ConnectionEnrolment{};
    auto made = co_await MirrorPair::Make(enrolled, enrolled);
    CO_ASSERT_TRUE(made);
    auto p = *made;
    // The handshake has to run first: registration waits for both randoms, and the client's
    // question is built from them.
    CO_ASSERT_TRUE(co_await p->Handshake(testing::kTls13Suite));

    auto dialer = std::make_shared<testing::LocalEnrollmentDialer>();
    auto ok = co_await verifyConnectionEnrollment(p->client, Context::Background(), dialer);
    CO_ASSERT_TRUE(ok);
    // One check makes exactly one dial, and the recorded entry holds what
    // verifyConnectionEnrollment passed.
    CO_ASSERT_EQ(dialer->dials.size(), 1u);
    auto [marks, network, address] = dialer->dials[0];
    auto key = DecodePrimaryKey(testing::kKey);
    auto secondary = deriveSecondaryKey(*key, kServerIdentifierInfo);
    EXPECT_TRUE(marks.EnrollmentBypass);
    CO_ASSERT_TRUE(marks.LoopbackPrevention.has_value());
    EXPECT_EQ(marks.LoopbackPrevention->first, std::string(secondary->begin(), secondary->end()));
    // PrimaryEgressOutbound is empty in this configuration, so the flag is false though the
    // secondary key is still handed over.
    EXPECT_FALSE(marks.LoopbackPrevention->second);
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, *ServerIdentifierHost(*key) + ":80");

    // A server that answers otherwise, and one that does not know the carrier.
    dialer->notFound = true;
    // The status is judged before the body, so a 404 gives its own error and not a failed
    // confirmation.
    auto notFound = co_await verifyConnectionEnrollment(p->client, Context::Background(), dialer);
    CO_ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error().Message(), "tlsmirror: unexpected enrollment response status 404");
    dialer->notFound = false;
    p->served.mirror->Close();  // the server's registration goes with its mirror
    // Closing only starts the shutdown. Without waiting, the next question could still find the
    // old registration.
    co_await p->served.mirror->Done()->Wait();
    // The client still knows its randoms and the control server still answers 200, but with an
    // empty body, which becomes the enrollment error.
    auto unknown = co_await verifyConnectionEnrollment(p->client, Context::Background(), dialer);
    CO_ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "tlsmirror: connection enrollment failed");
    // The missing dialer is reported first, before the state of the carrier is looked at.
    auto none = co_await verifyConnectionEnrollment(p->client, Context::Background(), nullptr);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "tlsmirror: connection enrolment requires an enrollment dialer");
    p->Close();
  });
}

TEST(TlsMirrorEnrollmentTest, AnEgressOutboundMarksTheControlDialAgainstLoopback) {
  RunTask([]() -> netio::Task<void> {
    Config enrolled = testing::ConfigWith();
    // The non-empty second value turns the loopback flag on, the opposite of the test above, where
    // it is empty.
    enrolled.ConnectionEnrolment = ConnectionEnrolment{"", "egress"};
    auto made = co_await MirrorPair::Make(enrolled, enrolled);
    CO_ASSERT_TRUE(made);
    auto p = *made;
    CO_ASSERT_TRUE(co_await p->Handshake(testing::kTls13Suite));
    auto dialer = std::make_shared<testing::LocalEnrollmentDialer>();
    CO_ASSERT_TRUE(co_await verifyConnectionEnrollment(p->client, Context::Background(), dialer));
    CO_ASSERT_EQ(dialer->dials.size(), 1u);
    // With the flag true, a dial whose own secondary key equals the marked one must refuse, which
    // stops the control connection from going back through the same mirror.
    EXPECT_TRUE(std::get<0>(dialer->dials[0]).LoopbackPrevention->second);
    p->Close();
  });
}

}  // namespace
}  // namespace zelk::tlsmirror
