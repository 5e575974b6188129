// The demultiplexer over a scripted link: packets sorted by opcode, a full queue that stops
// the reading, the after-close reads with and without draining, the gate's order, and which
// write failures end the link.
#include "kernel/transport/openvpn/mux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"

namespace zelk::transport::openvpn {
namespace {

// Key id stays 0, so P_DATA_V2 (9) with tag 1 becomes the bytes 72, 1. The tag is how the tests
// tell packets of one opcode apart.
Bytes Packet(Opcode op, uint8_t tag) { return Bytes{static_cast<uint8_t>(static_cast<uint8_t>(op) << 3), tag}; }

// A link whose reads come from a script and whose writes are recorded; a write may be held
// until the test lets it go, and may fail with a chosen error.
class ScriptedLink final : public PacketIO {
 public:
  // A failure is queued like a packet, so the reader meets it only after everything fed before it.
  void Feed(Result<Bytes> r) {
    std::lock_guard l(mu_);
    reads_.push_back(std::move(r));
    readers_.WakeAll();
  }
  Result<void> Close() override {
    closed_->Close();
    return {};
  }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  Task<Result<Bytes>> ReadPacket() override {
    for (;;) {
      // A fresh waker for each turn: after a wake the loop goes back and looks at the script again
      // instead of assuming that a packet is there.
      auto w = notify::Waker::Make();
      {
        std::lock_guard l(mu_);
        if (!reads_.empty()) {
          auto r = std::move(reads_.front());
          reads_.pop_front();
          co_return r;
        }
        // Registered under the same lock as the emptiness check; otherwise a Feed() between the
        // two would wake nobody and the reader would sleep with a packet waiting.
        readers_.Add(w, 0);
      }
      closed_->Subscribe(w, 1);
      const int i = co_await w->Wait();
      closed_->Unsubscribe(w.get());
      std::lock_guard l(mu_);
      readers_.Remove(w.get());
      // Index 1 is the link's close. Entries still in the script win over it, because the loop
      // takes from reads_ before it waits.
      if (i != 0) co_return Fail(ErrNetClosing());
    }
  }
  Task<Result<void>> WritePacket(std::span<const uint8_t> p) override {
    // Copied before the write can suspend, so the record does not depend on the caller's buffer
    // while the write is held.
    Bytes copy(p.begin(), p.end());
    if (hold) {
      // Until Let() or the link's close.
      auto w = notify::Waker::Make();
      let_->Subscribe(w, 0);
      closed_->Subscribe(w, 1);
      const int i = co_await w->Wait();
      let_->Unsubscribe(w.get());
      closed_->Unsubscribe(w.get());
      if (i == 1) co_return Fail(ErrNetClosing());
    }
    std::lock_guard l(mu_);
    // A write that fails with failWith is still recorded; one ended by the link's close while held
    // is not.
    written.push_back(copy);
    if (failWith) co_return Fail(*failWith);
    co_return Result<void>{};
  }
  void Let() { let_->Close(); }
  bool Closed() const { return closed_->Closed(); }

  // Looked at when a write starts. The tests set it once and leave it on: a single Let() also lets
  // through the writes that arrive later.
  bool hold = false;
  std::optional<Error> failWith;
  std::vector<Bytes> written;

 private:
  std::mutex mu_;
  std::deque<Result<Bytes>> reads_;
  notify::WaitList readers_;
  std::shared_ptr<notify::Signal> closed_ = notify::Signal::Make(), let_ = notify::Signal::Make();
};

// Lets tasks spawned on this executor run until `done` holds (a few thousand turns at most).
Task<void> Settle(std::function<bool()> done) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Each post puts this task behind the work already queued, so ready tasks advance between two
  // checks. A predicate that stays false uses up all 5000 turns, which the tests use to bring
  // other tasks to their waiting points. Returning does not prove that done() holds, so callers
  // check the outcome themselves.
  for (int i = 0; i < 5000 && !done(); ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

TEST(OpenVPNMux, SortsByOpcodeDrainsAfterALinkErrorAndNotAfterClose) {
  testing::RunTask([]() -> Task<void> {
    auto link = std::make_shared<ScriptedLink>();
    auto mux = PacketMux::New(link);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, mux->Run(), boost::asio::detached);
    link->Feed(Packet(Opcode::P_DATA_V2, 1));
    link->Feed(Bytes{});  // skipped
    for (uint8_t i = 0; i < 3; ++i) link->Feed(Packet(Opcode::P_CONTROL_V1, i));
    link->Feed(Packet(static_cast<Opcode>(20), 2));  // unknown: data
    link->Feed(Fail(ErrEOF()));
    // The data packet was fed first, but control packets would be readable just as well at this
    // point: the two queues do not wait for each other's readers.
    auto d1 = co_await mux->ReadDataPacket(Context::Background());
    EXPECT_TRUE(d1 && (*d1)[1] == 1);
    for (uint8_t i = 0; i < 3; ++i) {
      auto c = co_await mux->ReadPacket(Context::Background());
      EXPECT_TRUE(c && (*c)[1] == i) << int(i);
    }
    // The three control packets are used up, so this fourth read gets the error that closed the
    // mux.
    auto end = co_await mux->ReadPacket(Context::Background());
    EXPECT_FALSE(end);
    if (!end) EXPECT_EQ(end.error().Message(), "EOF");
    // Each queue drains on its own: the control side has already reported the end, yet the data
    // packet queued before it is still delivered.
    auto d2 = co_await mux->ReadDataPacket(Context::Background());
    EXPECT_TRUE(d2 && (*d2)[1] == 2);
    EXPECT_TRUE(link->Closed());
    auto w = co_await mux->WritePacket(Context::Background(), Bytes{1});
    EXPECT_FALSE(w);
    if (!w) EXPECT_EQ(w.error().Message(), "EOF");

    // Close drops what is queued.
    auto link2 = std::make_shared<ScriptedLink>();
    auto mux2 = PacketMux::New(link2);
    boost::asio::co_spawn(ex, mux2->Run(), boost::asio::detached);
    link2->Feed(Packet(Opcode::P_ACK_V1, 5));
    // Spends all its turns so that the reader task has moved the packet into the control queue;
    // without that the close would have nothing to drop.
    co_await Settle([&] { return false; });
    EXPECT_TRUE(mux2->Close());
    mux2->closeWithErrorMode(Error("later"), true);  // the first close stays
    // Neither the second call's error nor its drain flag takes effect: the queued packet is not
    // returned and the message is that of Close().
    auto r = co_await mux2->ReadPacket(Context::Background());
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().Message(), "use of closed network connection");
    EXPECT_EQ(mux2->terminalError().Message(), "use of closed network connection");
  });
}

TEST(OpenVPNMux, AFullQueueStopsTheReading) {
  testing::RunTask([]() -> Task<void> {
    auto link = std::make_shared<ScriptedLink>();
    // Room for 4 control and 2 data packets. Of the three data packets two fill the queue and the
    // third keeps the reader task waiting, so the control packet behind them stays in the link.
    auto mux = PacketMux::New(link, 4, 2);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, mux->Run(), boost::asio::detached);
    for (uint8_t i = 0; i < 3; ++i) link->Feed(Packet(Opcode::P_DATA_V1, i));
    link->Feed(Packet(Opcode::P_CONTROL_V1, 9));
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool got = false;
    boost::asio::co_spawn(
        ex,
        [&, ctx = ctx]() -> Task<void> {
          auto c = co_await mux->ReadPacket(ctx);
          got = c.has_value();
        },
        boost::asio::detached);
    co_await Settle([&] { return got; });
    EXPECT_FALSE(got) << "the control packet behind a full data queue was read";
    // Taking one packet makes room for the third, after which the reader task can go on to the
    // control packet.
    auto d = co_await mux->ReadDataPacket(Context::Background());
    EXPECT_TRUE(d);
    co_await Settle([&] { return got; });
    EXPECT_TRUE(got);
    cancel();
    (void)mux->Close();
  });
}

TEST(OpenVPNMux, ControlWritersGoFirstAndCloseReachesWaiters) {
  testing::RunTask([]() -> Task<void> {
    auto link = std::make_shared<ScriptedLink>();
    link->hold = true;
    auto mux = PacketMux::New(link);
    auto ex = co_await boost::asio::this_coro::executor;
    int finished = 0;
    auto spawnWrite = [&](bool control, uint8_t tag) {
      boost::asio::co_spawn(
          ex,
          [&, control, tag]() -> Task<void> {
            const Bytes p{tag};
            (void)(control ? co_await mux->WritePacket(Context::Background(), p)
                           : co_await mux->WriteDataPacket(Context::Background(), p));
            ++finished;
          },
          boost::asio::detached);
    };
    spawnWrite(false, 1);  // holds the gate, blocked in the link
    // The pauses fix the order of arrival: write 1 is inside the link, then 2 waits at the gate,
    // then 3. Without them the recorded order would say nothing about priority.
    co_await Settle([] { return false; });
    spawnWrite(false, 2);
    co_await Settle([] { return false; });
    spawnWrite(true, 3);
    co_await Settle([] { return false; });
    link->Let();
    co_await Settle([&] { return finished == 3; });
    // Control write 3 overtakes data write 2, although it came later, but does not interrupt write
    // 1, which already had the gate.
    EXPECT_EQ(link->written, (std::vector<Bytes>{{1}, {3}, {2}}));

    // A writer waiting at the gate when the mux closes.
    auto link2 = std::make_shared<ScriptedLink>();
    link2->hold = true;
    auto mux2 = PacketMux::New(link2);
    std::optional<Result<void>> waiting;
    boost::asio::co_spawn(
        ex, [&]() -> Task<void> { (void)co_await mux2->WriteDataPacket(Context::Background(), {1}); },
        boost::asio::detached);
    co_await Settle([] { return false; });
    boost::asio::co_spawn(
        ex, [&]() -> Task<void> { waiting = co_await mux2->WritePacket(Context::Background(), {2}); },
        boost::asio::detached);
    co_await Settle([] { return false; });
    (void)mux2->Close();
    // link2 is never let go, so only the close can have ended this wait.
    co_await Settle([&] { return waiting.has_value(); });
    EXPECT_TRUE(waiting && !*waiting);
    if (waiting && !*waiting) EXPECT_EQ(waiting->error().Message(), "use of closed network connection");
  });
}

TEST(OpenVPNMux, WhichWriteFailuresEndTheLink) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // An unreachable network before the server answered ends the link; afterwards it is one
    // lost datagram.
    for (const bool answered : {false, true}) {
      auto link = std::make_shared<ScriptedLink>();
      link->failWith = PacketDropped(Error("sendto: network is unreachable"));
      auto mux = PacketMux::New(link);
      if (answered) mux->markInitialPacketReceived();
      auto w = co_await mux->WritePacket(Context::Background(), {1});
      EXPECT_FALSE(w);
      if (w) continue;
      // Before the answer the error comes back without its dropped-packet mark and the link is
      // closed; afterwards the mark is kept, which tells the caller that only this datagram was
      // lost.
      EXPECT_EQ(IsPacketDropped(w.error()), answered);
      EXPECT_EQ(link->Closed(), !answered);
      if (!answered) EXPECT_EQ(mux->terminalError().Message(), "sendto: network is unreachable");
    }
    // Any other write error ends it.
    auto broken = std::make_shared<ScriptedLink>();
    broken->failWith = Error("broken pipe");
    auto mux = PacketMux::New(broken);
    EXPECT_FALSE(co_await mux->WriteDataPacket(Context::Background(), {1}));
    EXPECT_TRUE(broken->Closed());

    // A control write cancelled while in the link closes the mux with the cause, unless the
    // cause is the retransmitter's stop and the write allows it.
    for (const bool allow : {false, true}) {
      auto link = std::make_shared<ScriptedLink>();
      link->hold = true;
      auto m = PacketMux::New(link);
      auto [ctx, cancel] = WithCancelCause(Context::Background());
      std::optional<Result<void>> out;
      boost::asio::co_spawn(
          ex,
          [&, ctx = ctx]() -> Task<void> {
            out = allow ? co_await m->WritePacketAllowActiveStop(ctx, {1}) : co_await m->WritePacket(ctx, {1});
          },
          boost::asio::detached);
      // The write must be inside the link before the cancel, since that is the case under test.
      co_await Settle([] { return false; });
      // The stop error is wrapped in another one, so the mux has to recognise it inside the cause
      // and not by comparing the whole message.
      cancel(Errorf("stopping: {}", ErrRetransmitterStopped()));
      // With the link left open, the held write needs Let() to finish; in the other case the mux's
      // close ends the hold.
      if (allow) link->Let();
      co_await Settle([&] { return out.has_value(); });
      EXPECT_EQ(link->Closed(), !allow);
      if (!allow) EXPECT_EQ(m->terminalError().Message(), "stopping: openvpn control retransmitter stopped");
      (void)m->Close();
    }
  });
}

}  // namespace
}  // namespace zelk::transport::openvpn
