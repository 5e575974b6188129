// The event-stream reader over the realm's stream as it comes off the wire: events cut at any
// byte, CR LF and LF ends, comments, unnamed and multi-line events, and a stream that never
// ends its line.
#include <gtest/gtest.h>

#include "kernel/transport/hysteria2/event_stream.h"

namespace zelk::hysteria2 {
namespace {

std::vector<StreamEvent> ReadAll(EventStreamParser& p) {
  std::vector<StreamEvent> out;
  StreamEvent e;
  while (p.Next(e)) out.push_back(e);
  return out;
}

TEST(RealmEventStream, YieldsEventsHoweverTheStreamIsCut) {
  const std::string stream =
      "event: punch\ndata: {\"addresses\":[\"1.2.3.4:5\"],\"nonce\":\"aa\",\"obfs\":\"bb\"}\n\n"
      ": a comment\r\n"
      "event: heartbeat_ack\r\ndata: {\"ttl\":60}\r\n\r\n"
      "data: one\ndata: two\nid: 7\n\n"
      "event: empty\n\n";
  for (size_t cut = 1; cut <= stream.size(); ++cut) {
    EventStreamParser p;
    std::vector<StreamEvent> got;
    for (size_t at = 0; at < stream.size(); at += cut) {
      ASSERT_TRUE(p.Feed(std::string_view(stream).substr(at, cut)));
      for (auto& e : ReadAll(p)) got.push_back(e);
    }
    ASSERT_EQ(got.size(), 3u) << "cut " << cut;
    EXPECT_EQ(got[0].name, "punch");
    EXPECT_EQ(got[0].data, "{\"addresses\":[\"1.2.3.4:5\"],\"nonce\":\"aa\",\"obfs\":\"bb\"}");
    EXPECT_EQ(got[1].name, "heartbeat_ack");
    EXPECT_EQ(got[1].data, "{\"ttl\":60}");
    EXPECT_EQ(got[2].name, "message");
    EXPECT_EQ(got[2].data, "one\ntwo");
  }
}

TEST(RealmEventStream, FailsALineThatNeverEnds) {
  EventStreamParser p;
  const std::string big(EventStreamParser::kMaxEventSize / 4, 'x');
  ASSERT_TRUE(p.Feed("data: "));
  Result<void> r;
  for (int i = 0; i < 5 && r; ++i) r = p.Feed(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "realm: event too large");
}

}  // namespace
}  // namespace zelk::hysteria2
