// The reliable control channel over a scripted link: binding by the server's reset, in-order
// delivery inside the window of 12, acknowledgements (new first, recent repeated, 4 per
// message, 8 per ACK with a cryptor), retransmission, the soft-reset wait and the deadlines
// of reads and writes.
#include "kernel/transport/openvpn/control.h"

#include <deque>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/timer.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/openvpn/control_crypt.h"

namespace zelk::transport::openvpn {
namespace {

using testing::RunTask;

// Hands out the queued packets, then fails with "script ended"; records every write.
class ScriptIO final : public ControlIO {
 public:
  std::deque<Bytes> in;
  std::vector<Bytes> out;
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  Task<Result<Bytes>> ReadPacket(Context) override {
    // Failing instead of waiting ends a read that wants more packets than the script holds, so a
    // wrong expectation cannot hang the test.
    if (in.empty()) co_return Fail(Error("script ended"));
    Bytes b = std::move(in.front());
    in.pop_front();
    co_return b;
  }
  Task<Result<void>> WritePacket(Context, Bytes p) override {
    out.push_back(std::move(p));
    co_return Result<void>{};
  }
  // Both kinds of write end up in out, so the tests see one sequence whichever way the channel
  // chooses.
  Task<Result<void>> WritePacketAllowActiveStop(Context c, Bytes p) override { return WritePacket(c, std::move(p)); }
};

// Reads wait for a packet handed in with Push, or for their context to end.
class WaitingIO final : public ControlIO {
 public:
  std::vector<Bytes> out;
  void Push(Bytes b) {
    std::lock_guard l(mu_);
    in_.push_back(std::move(b));
    // The reader put its waker here under the same lock. Index 0 means that a packet may be there;
    // index 1 is kept for the end of the context.
    if (waiter_) waiter_->Wake(0);
  }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  Task<Result<Bytes>> ReadPacket(Context ctx) override {
    for (;;) {
      // Each round takes a fresh waker, since the previous one has already been woken.
      auto w = notify::Waker::Make();
      {
        // The queue check and the registration share one lock, so a Push either leaves its packet
        // for this check or finds the waker. With two separate locks a packet could arrive in
        // between and wake nobody.
        std::lock_guard l(mu_);
        if (!in_.empty()) {
          Bytes b = std::move(in_.front());
          in_.pop_front();
          co_return b;
        }
        waiter_ = w;
      }
      // Without this a read with no packet coming would never notice a deadline or cancellation.
      // The callback holds its own reference to the waker.
      auto stop = ctx.AfterFunc([w] { w->Wake(1); });
      const int i = co_await w->Wait();
      (void)stop();
      // After index 0 the loop goes round and takes the packet from the queue.
      if (i != 0) co_return Fail(ctx.Err().value_or(ErrCanceled()));
    }
  }
  Task<Result<void>> WritePacket(Context, Bytes p) override {
    out.push_back(std::move(p));
    co_return Result<void>{};
  }
  Task<Result<void>> WritePacketAllowActiveStop(Context c, Bytes p) override { return WritePacket(c, std::move(p)); }

 private:
  std::mutex mu_;
  std::deque<Bytes> in_;
  std::shared_ptr<notify::Waker> waiter_;
};

const SessionID kClient{1, 1, 1, 1, 1, 1, 1, 1}, kServer{2, 2, 2, 2, 2, 2, 2, 2};

// Builds a server packet addressed to kClient. Its payload is the low byte of the message id, so a
// test can tell from the payload which message it got.
Bytes FromServer(Opcode op, uint32_t id, uint8_t key = 0, std::vector<uint32_t> acks = {}, SessionID from = kServer,
                 ControlCryptor* c = nullptr, uint32_t pid = 0) {
  ControlPacket p{op, key, from, std::move(acks), kClient, id, {static_cast<uint8_t>(id)}};
  // Shared by all calls, so protected packets get rising packet ids from 1 unless pid is given,
  // and the replay check sees each as new. Plain packets carry neither packet id nor net time.
  static uint32_t next = 0;
  return *Encode(p, c, c ? (pid ? pid : ++next) : 0, c ? 1000 : 0);
}

// For packets that must decode; the result is used without a check.
ControlPacket Sent(const Bytes& b, ControlCryptor* c = nullptr) { return DecodeControlPacket(c, b)->packet; }

TEST(OpenVPNControl, BindsDeliversInOrderAndAcknowledges) {
  auto io = std::make_shared<ScriptIO>();
  ControlChannel ch(io, nullptr, kClient);
  // Once the reset with id 0 is delivered, the next message r is 1, so the window takes ids 1 to
  // 12. The order of arrival is shuffled on purpose to exercise buffering.
  io->in = {FromServer(Opcode::P_CONTROL_V1, 0),                       // before the binding: dropped
            FromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 1),     // id 1 does not bind
            FromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0, 1),  // another key id does not bind
            FromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0),     // binds
            FromServer(Opcode::P_CONTROL_V1, 2),
            FromServer(Opcode::P_CONTROL_V1, 13),  // r + 12: dropped unacknowledged
            FromServer(Opcode::P_CONTROL_V1, 12),  // r + 11: buffered
            FromServer(Opcode::P_CONTROL_V1, 1),
            FromServer(Opcode::P_CONTROL_V1, 0, 0, {}, SessionID{9})};  // another session
  const auto got = RunTask([&]() -> Task<std::vector<uint32_t>> {
    std::vector<uint32_t> ids;
    // The second read has to go past 2, 13 and 12 before 1 arrives; the third then gets the
    // buffered 2.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await ch.Read(Context());
      if (!r) break;
      ids.push_back(r->packet.messageID);
    }
    co_return ids;
  });
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(ch.RemoteSessionID(), kServer);
  // A buffered message is acknowledged on arrival, before it can be delivered, so 12 counts
  // although 3 to 11 never came. A dropped one such as 13 must not be, or the server would stop
  // resending it.
  EXPECT_EQ(ch.PendingACKs(), 4u);  // 0, 2, 12, 1; never 13
  RunTask([&]() -> Task<void> { (void)co_await ch.SendAck(Context()); });
  ASSERT_EQ(io->out.size(), 1u);
  // Acknowledgements leave in order of arrival, not sorted by id.
  EXPECT_EQ(Sent(io->out[0]).ackIDs, (std::vector<uint32_t>{0, 2, 12, 1}));
  const auto all = ch.ReadAll();  // nothing in order after 2: 12 waits
  EXPECT_TRUE(all.empty());
}

TEST(OpenVPNControl, AcknowledgementCountsAndRetransmission) {
  // Both halves of this key are equal, so the test says nothing about directions; the tests of the
  // cryptors cover those.
  auto key = Bytes(256, 7);
  auto crypt = *TLSCrypt::New(key, true);
  auto server = *TLSCrypt::New(key, false);
  auto io = std::make_shared<ScriptIO>();
  // The clock stands still at 5,000,000,000 ns, which must go out as a net time of 5 seconds.
  ControlChannel ch(io, crypt, kClient, [] { return int64_t{5'000'000'000}; });
  io->in.push_back(FromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0, 0, {}, kServer, server.get()));
  for (uint32_t i = 1; i <= 10; ++i)
    io->in.push_back(FromServer(Opcode::P_CONTROL_V1, i, 0, {}, kServer, server.get()));
  RunTask([&]() -> Task<void> {
    // Eleven messages, ids 0 to 10, leave eleven acknowledgements waiting. The reset takes 4 of
    // them, and the ACK takes the other 7 and repeats a recent one to reach 8.
    for (int i = 0; i < 11; ++i) (void)co_await ch.Read(Context());
    (void)co_await ch.SendReset(Context());
    (void)co_await ch.SendAck(Context());
    (void)co_await ch.RetransmitPending(Context());
  });
  ASSERT_EQ(io->out.size(), 3u);
  auto reset = DecodeControlPacket(server.get(), io->out[0]);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->packetID, 1u);
  EXPECT_EQ(reset->netTime, 5u);
  EXPECT_EQ(reset->packet.ackIDs.size(), 4u);                                          // a message carries 4
  EXPECT_EQ(DecodeControlPacket(server.get(), io->out[1])->packet.ackIDs.size(), 8u);  // an ACK 8 with a cryptor
  // 11 - 4 - 7 = 0: a repeated acknowledgement does not count as waiting.
  EXPECT_EQ(ch.PendingACKs(), 0u);
  const auto again = DecodeControlPacket(server.get(), io->out[2]);
  // The resent reset keeps its message id, by which the server recognises it, but is sealed again
  // under a new packet id, as the old one would look like a replay.
  EXPECT_EQ(again->packet.messageID, 0u);
  EXPECT_EQ(again->packetID, 3u);
  // None of the scripted packets carries an acknowledgement, so the reset stays pending even after
  // being resent.
  EXPECT_EQ(ch.PendingMessages(), 1u);  // never acknowledged
  // Puts the counter at its largest 32-bit value. The next protected write must fail rather than
  // wrap round and use packet ids a second time.
  ch.SetSendPacketID(0xFFFFFFFF);
  auto exhausted = RunTask([&]() -> Task<Result<void>> { co_return co_await ch.SendAck(Context()); });
  EXPECT_TRUE(exhausted);  // nothing was waiting
  auto send = RunTask(
      [&]() -> Task<Result<uint32_t>> { co_return co_await ch.Send(Context(), Opcode::P_CONTROL_V1, Bytes{1}); });
  EXPECT_EQ(send.error().Message(), "openvpn control packet id exhausted; new session required");
}

TEST(OpenVPNControl, SoftResetWaitStoresAndParks) {
  auto io = std::make_shared<ScriptIO>();
  ControlChannel ch(io, nullptr, kClient);
  // The session is on key 0, so only a soft reset for key 1 is the next one; the one for key 3
  // must be ignored. Read hands out neither and goes on to message 1.
  io->in = {FromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0), FromServer(Opcode::P_CONTROL_SOFT_RESET_V1, 0, 3),
            FromServer(Opcode::P_CONTROL_SOFT_RESET_V1, 0, 1), FromServer(Opcode::P_CONTROL_V1, 1)};
  RunTask([&]() -> Task<void> {
    (void)co_await ch.Read(Context());  // the reset
    (void)co_await ch.Read(Context());  // stores the soft reset for key 1, drops the one for 3
  });
  // The script is empty by now, so this can succeed only with the soft reset stored during the
  // earlier read.
  auto soft = RunTask([&]() -> Task<Result<ReceivedControl>> { co_return co_await ch.waitForSoftReset(Context()); });
  ASSERT_TRUE(soft);
  EXPECT_EQ(soft->packet.keyID, 1);
  // TLS data of the current key that arrives in place of the soft reset ends the wait with an
  // error but is not lost.
  io->in = {FromServer(Opcode::P_CONTROL_V1, 2)};
  auto parked = RunTask([&]() -> Task<Result<ReceivedControl>> { co_return co_await ch.waitForSoftReset(Context()); });
  EXPECT_EQ(parked.error(), ErrParkedTLSControlPayload());
  const auto all = ch.ReadAll();
  ASSERT_EQ(all.size(), 1u);
  // The parked payload comes back from ReadAll, recognisable by its id byte 2.
  EXPECT_EQ(all[0].payload, Bytes{2});
  // (7 + 1) mod 8 is 0, which is left to the first session, so the sequence goes on at 1.
  EXPECT_EQ(NextKeyID(7), 1);
}

// A read deadline ends a waiting read with "context deadline exceeded"; one moved while a
// read waits applies at once, whether it comes sooner (in the past) or is removed.
TEST(OpenVPNControl, ReadDeadlinesEndOrReleaseAWaitingRead) {
  using namespace std::chrono_literals;
  // This link waits instead of failing, so with no packet pushed only the read deadline can end a
  // read.
  auto io = std::make_shared<WaitingIO>();
  ControlChannel ch(io, nullptr, kClient);
  // Runs one read to its end and also returns how long it took.
  auto read = [&] {
    const auto start = Clock::now();
    auto r = RunTask([&]() -> Task<Result<ReceivedControl>> { co_return co_await ch.Read(Context()); });
    return std::pair(std::move(r), Clock::now() - start);
  };
  ch.SetReadDeadline(Clock::now() + 100ms);
  auto [expired, waited] = read();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "context deadline exceeded");
  EXPECT_GE(waited, 100ms);

  ch.SetReadDeadline(Clock::now() + 1h);
  // Moves the deadline into the past while the read already waits. A read that looked at the
  // deadline only at its start would stay for the full hour.
  auto pull = AfterFunc(50ms, [&] { ch.SetReadDeadline(Clock::now() - 1s); });
  auto [pulled, pulledAfter] = read();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Message(), "context deadline exceeded");
  EXPECT_LT(pulledAfter, 1h);

  // The deadline at 100 ms is removed at 10 ms and the packet comes at 400 ms. If the old deadline
  // were still in force, the read would fail long before the packet.
  ch.SetReadDeadline(Clock::now() + 100ms);
  auto lift = AfterFunc(10ms, [&] { ch.SetReadDeadline({}); });
  auto deliver = AfterFunc(400ms, [&] { io->Push(FromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0)); });
  auto [got, gotAfter] = read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->packet.opcode, Opcode::P_CONTROL_HARD_RESET_SERVER_V2);
  EXPECT_GE(gotAfter, 400ms);
}

// A passed write deadline fails a control write before it reaches the link; the zero time
// removes it.
TEST(OpenVPNControl, PassedWriteDeadlineFailsTheWrite) {
  auto io = std::make_shared<WaitingIO>();
  ControlChannel ch(io, nullptr, kClient);
  ch.SetWriteDeadline(Clock::now() - std::chrono::seconds(1));
  // The context passed in has no deadline of its own, so the error can come only from the
  // channel's write deadline.
  auto late = RunTask(
      [&]() -> Task<Result<uint32_t>> { co_return co_await ch.Send(Context(), Opcode::P_CONTROL_V1, Bytes{1}); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  // The refusal comes before the link is touched.
  EXPECT_TRUE(io->out.empty());
  // SetDeadline covers reads and writes, so the zero time also clears what SetWriteDeadline set.
  ch.SetDeadline({});
  auto sent = RunTask(
      [&]() -> Task<Result<uint32_t>> { co_return co_await ch.Send(Context(), Opcode::P_CONTROL_V1, Bytes{2}); });
  // A write that failed on its deadline leaves the channel usable: the next one gets through the
  // gate and reaches the link.
  EXPECT_TRUE(sent);
  EXPECT_EQ(io->out.size(), 1u);
}

}  // namespace
}  // namespace zelk::transport::openvpn
