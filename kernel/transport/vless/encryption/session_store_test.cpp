/*
 * Checks three properties of the session store and its sessions. Tickets are filed under a minute,
 * and a sweep of that minute removes them together with those of earlier minutes. A session
 * accepts a given key once, even when eight threads offer it together. Adding, finding and
 * sweeping may overlap across threads. The helpers build tickets that differ by number and
 * sessions that start from the same zeroed bytes, so the ticket alone tells entries apart.
 */
#include "kernel/transport/vless/encryption/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelk::vless::encryption {
namespace {

// Bytes 2 and 3 hold the low 16 bits of i, so numbers up to 65535 give distinct tickets: 300
// becomes 0x2C, 0x01.
Ticket MakeTicket(int i) {
  Ticket t{};
  t[2] = std::byte(i), t[3] = std::byte(i >> 8), t[15] = std::byte(1);
  return t;
}

std::shared_ptr<ServerSession> NewSession() {
  std::array<std::byte, 64> pfs{};
  return std::make_shared<ServerSession>(pfs);
}

TEST(SessionStore, TicketIsFiledUnderItsMinuteAndSweptThenWithOlderOnes) {
  // (6000 + 600) / 60 is 110, and the expected minute lies two later. With 300 and 600 the larger
  // lifetime decides.
  EXPECT_EQ(SessionStore::DueMinute(6000, 600, 0), 112);
  EXPECT_EQ(SessionStore::DueMinute(6000, 300, 600), 112);
  SessionStore s;
  s.Add(MakeTicket(1), 110, NewSession());
  s.Add(MakeTicket(2), 112, NewSession());
  s.Add(MakeTicket(3), 112, NewSession());
  s.Add(MakeTicket(4), 113, NewSession());
  // Minute 110 is skipped: its entry goes with the sweep of minute 111 without a sweep.
  EXPECT_TRUE(s.Sweep(111 * 60 + 5));
  EXPECT_EQ(s.Size(), 4u);
  EXPECT_TRUE(s.Sweep(112 * 60 + 59));
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_EQ(s.Find(MakeTicket(3)), nullptr);
  EXPECT_NE(s.Find(MakeTicket(4)), nullptr);
  s.Close();
  EXPECT_FALSE(s.Sweep(113 * 60));
  EXPECT_NE(s.Find(MakeTicket(4)), nullptr);  // sessions stay after Close
}

TEST(SessionStore, SimultaneousReplaysAcceptExactlyOne) {
  auto session = NewSession();
  std::array<std::byte, 32> key{};
  key[0] = std::byte{9};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { accepted += session->AddNfsKey(key) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST(SessionStore, HandshakesAndSweepsRunConcurrently) {
  SessionStore s;
  constexpr int kPerThread = 300;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        // Writers get separate ranges (0-299, 300-599, 600-899), so no ticket is added twice.
        int id = w * kPerThread + i;
        s.Add(MakeTicket(id), 100 + i / 100, NewSession());
        // The sweeper may remove the ticket between Add and Find, so a null result is legitimate
        // here.
        if (auto found = s.Find(MakeTicket(id))) {
          std::array<std::byte, 32> key{};
          key[0] = std::byte(w);
          (void)found->AddNfsKey(key);
        }
      }
    });
  }
  std::thread sweeper([&] {
    int64_t minute = 100;
    while (!stop.load()) {
      (void)s.Sweep(minute * 60);
      minute = minute == 102 ? 100 : minute + 1;
    }
  });
  for (auto& t : writers) t.join();
  // Stopping after the writers have joined keeps sweeps running alongside the adds.
  stop = true;
  sweeper.join();
  // A last sweep of every minute empties the store.
  for (int64_t m = 100; m <= 103; ++m) (void)s.Sweep(m * 60);
  EXPECT_EQ(s.Size(), 0u);
}

}  // namespace
}  // namespace zelk::vless::encryption
